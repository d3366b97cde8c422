/*
 * Reaches the host's services for the library, falling back to standard error for log lines and
 * getenv() for variables; the SoC version query has no fallback.
 */
#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/line_format.h"
#include "platform/platform_info.h"

// Weak, so a process without this function still loads; its address is then null.
extern "C" const char *mmSysGetEnv(int envId) __attribute__((weak));

namespace vemra {
namespace platform {

void WriteToStderr(const char *format, ...) {
  std::string line;
  va_list args;
  va_start(args, format);
  // When the format cannot be expanded, nothing is written.
  const bool formatted = AppendFormattedLine(&line, format, args);
  va_end(args);
  // One write per line keeps lines whole.
  if (formatted) std::fwrite(line.data(), 1, line.size(), stderr);
}

const char *GetEnv(int envId, const char *name) {
  if (mmSysGetEnv != nullptr) {
    // An empty string counts as a value; only null falls through to getenv().
    if (const char *value = mmSysGetEnv(envId)) return value;
  }
  return std::getenv(name);
}

int QuerySocVersion(std::string *socVersion) {
  fe::PlatformInfoManager &manager = fe::PlatformInfoManager::Instance();
  fe::tag_platform_info platformInfo;
  fe::tag_optional_info optionalInfo;
  const int status = manager.GetPlatformInfoWithOutSocVersion(platformInfo, optionalInfo);
  if (status == 0) *socVersion = optionalInfo.soc_version;
  return status;
}

}  // namespace platform
}  // namespace vemra
