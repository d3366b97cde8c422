// The library's log lines. Every format starts with the prefix
// "[%s:%d]%s(%d) : ", filled with the source file's base name, the line, the
// function name and the line again. Debug, info and warning lines ask the log
// component at every occurrence and are written only when it answers 1;
// error lines are written at once. Outside text is always passed as an
// argument, never as part of a format.
#ifndef VEMRA_SRC_LOG_H_
#define VEMRA_SRC_LOG_H_

#include "platform/platform.h"

namespace vemra {
namespace log_internal {

constexpr const char *BaseName(const char *path) {
  const char *base = path;
  for (const char *p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

}  // namespace log_internal
}  // namespace vemra

#define VEMRA_LOG_FILE (::vemra::log_internal::BaseName(__FILE__))

// Writes one line at `level` under the function name `function`.
#define VEMRA_LOG_AS(level, function, fmt, ...)                                                   \
  VEMRA_PLATFORM_LOG(level, "[%s:%d]%s(%d) : " fmt, VEMRA_LOG_FILE, __LINE__, function, __LINE__, \
                     ##__VA_ARGS__)

// Asks the log component first, then writes.
#define VEMRA_LOG_IF_ENABLED(level, function, fmt, ...)  \
  do {                                                   \
    if (::vemra::platform::LogLevelEnabled(level)) {     \
      VEMRA_LOG_AS(level, function, fmt, ##__VA_ARGS__); \
    }                                                    \
  } while (0)

#define VEMRA_LOGD(fmt, ...) \
  VEMRA_LOG_IF_ENABLED(::vemra::platform::kLogDebug, __func__, fmt, ##__VA_ARGS__)
#define VEMRA_LOGI(fmt, ...) \
  VEMRA_LOG_IF_ENABLED(::vemra::platform::kLogInfo, __func__, fmt, ##__VA_ARGS__)
#define VEMRA_LOGW(fmt, ...) \
  VEMRA_LOG_IF_ENABLED(::vemra::platform::kLogWarning, __func__, fmt, ##__VA_ARGS__)
#define VEMRA_LOGE(fmt, ...) \
  VEMRA_LOG_AS(::vemra::platform::kLogError, __func__, fmt, ##__VA_ARGS__)

#endif  // VEMRA_SRC_LOG_H_
