// The library's only view of the platform: the log component, the
// environment service and the platform-info service. The log component and
// the environment service belong to the host process and are bound weakly:
// they may be absent, so every use tests for them first.
#ifndef VEMRA_PLATFORM_PLATFORM_H_
#define VEMRA_PLATFORM_PLATFORM_H_

#include <string>

#include "platform/log_levels.h"

extern "C" {
// Log component: 1 means that the level is enabled for the module.
int CheckLogLevel(int moduleId, int logLevel) __attribute__((weak));
void DlogRecord(int moduleId, int level, const char *fmt, ...)
    __attribute__((weak, format(printf, 3, 4)));
}

namespace vemra {
namespace platform {

// True only when the log component is present and answers 1 for the level.
inline bool LogLevelEnabled(int level) {
  return CheckLogLevel != nullptr && CheckLogLevel(kLogModule, level) == 1;
}

// Where error lines go when the process has no log component.
void WriteToStderr(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Identifiers of the environment service.
constexpr int kEnvHome = 8000;
constexpr int kEnvTuneBankPath = 12000;

// The value of one variable: from the environment service when the process
// provides it and it has a value, else from getenv(name). Null when unset.
const char *GetEnv(int envId, const char *name);

// Asks the platform-info service for the SoC version with default records.
// On status 0 the version replaces *socVersion; otherwise *socVersion is
// untouched. The status is returned as the service gave it.
int QuerySocVersion(std::string *socVersion);

}  // namespace platform
}  // namespace vemra

// Writes one line through the log component with the format and arguments as
// given, or, without a component, error lines to standard error.
#define VEMRA_PLATFORM_LOG(level, ...)                                 \
  do {                                                                 \
    if (DlogRecord != nullptr) {                                       \
      DlogRecord(::vemra::platform::kLogModule, (level), __VA_ARGS__); \
    } else if ((level) == ::vemra::platform::kLogError) {              \
      ::vemra::platform::WriteToStderr(__VA_ARGS__);                   \
    }                                                                  \
  } while (0)

#endif  // VEMRA_PLATFORM_PLATFORM_H_
