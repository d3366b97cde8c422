// The levels of the log component's lines, for the library and for a log
// component of the process alike (without the weak bindings of platform.h).
#ifndef VEMRA_PLATFORM_LOG_LEVELS_H_
#define VEMRA_PLATFORM_LOG_LEVELS_H_

namespace vemra {
namespace platform {

constexpr int kLogModule = 3;

enum LogLevel : int { kLogDebug = 0, kLogInfo = 1, kLogWarning = 2, kLogError = 3 };

}  // namespace platform
}  // namespace vemra

#endif  // VEMRA_PLATFORM_LOG_LEVELS_H_
