// Stand-in for the platform's log component, for hosts that run off the
// device. The threshold comes from VEMRA_LOG_LEVEL (debug, info, warning,
// error or 0 to 3; default warning), read once.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/line_format.h"

namespace {

constexpr int kDefaultThreshold = 2;
const char *const kLevelNames[] = {"DEBUG", "INFO", "WARNING", "ERROR"};

int ParseThreshold(const char *text) {
  if (text == nullptr) return kDefaultThreshold;
  static const char *const kNames[] = {"debug", "info", "warning", "error"};
  for (int level = 0; level < 4; ++level) {
    if (std::strcmp(text, kNames[level]) == 0) return level;
  }
  if (text[0] >= '0' && text[0] <= '3' && text[1] == '\0') return text[0] - '0';
  return kDefaultThreshold;
}

int Threshold() {
  static const int threshold = ParseThreshold(std::getenv("VEMRA_LOG_LEVEL"));
  return threshold;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int CheckLogLevel(int /*moduleId*/,
                                                                    int logLevel) {
  return logLevel >= Threshold() ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) void DlogRecord(int /*moduleId*/, int level,
                                                                  const char *fmt, ...) {
  const char *name = level >= 0 && level <= 3 ? kLevelNames[level] : "LOG";
  std::string line = std::string("[") + name + "] ";
  va_list args;
  va_start(args, fmt);
  const bool formatted = vemra::platform::AppendFormattedLine(&line, fmt, args);
  va_end(args);
  // One write per record keeps lines whole.
  if (formatted) std::fwrite(line.data(), 1, line.size(), stderr);
}
