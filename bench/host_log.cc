/*
 * Defines two exported C log functions and the tallies behind HostLogLines() and
 * HostLogQuestions(). CheckLogLevel() counts each question and answers 1 from level 2 upward;
 * DlogRecord() does not apply that threshold itself.
 */
#include "bench/host_log.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr int kThreshold = 2;  // warning
constexpr int kLevels = 4;

uint64_t g_lines[kLevels] = {};
uint64_t g_questions = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) int CheckLogLevel(int /*moduleId*/,
                                                                    int logLevel) {
  ++g_questions;
  return logLevel >= kThreshold ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) void DlogRecord(int /*moduleId*/, int level,
                                                                  const char *fmt, ...) {
  char line[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  // Levels outside 0 to 3 are formatted but not counted, which keeps the index inside g_lines.
  if (level >= 0 && level < kLevels) ++g_lines[level];
}

namespace vemra_bench {

uint64_t HostLogLines(int level) { return level >= 0 && level < kLevels ? g_lines[level] : 0; }
uint64_t HostLogQuestions() { return g_questions; }

}  // namespace vemra_bench
