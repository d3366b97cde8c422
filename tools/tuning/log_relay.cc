#include "tools/tuning/log_relay.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/line_format.h"

namespace {

using CheckLogLevelFn = int (*)(int, int);
using DlogRecordFn = void (*)(int, int, const char *, ...);

constexpr int kLogError = 3;

int g_mute_depth = 0;

struct HeldLine {
  int moduleId;
  int level;
  std::string line;
};
std::vector<HeldLine> *g_held = nullptr;

// The next definitions after this executable's own, looked up once.
struct NextComponent {
  CheckLogLevelFn check = reinterpret_cast<CheckLogLevelFn>(dlsym(RTLD_NEXT, "CheckLogLevel"));
  DlogRecordFn record = reinterpret_cast<DlogRecordFn>(dlsym(RTLD_NEXT, "DlogRecord"));
};

const NextComponent &Next() {
  static const NextComponent next;
  return next;
}

// A whole line, without its line end.
void PassOn(int moduleId, int level, const std::string &line) {
  const NextComponent &next = Next();
  if (next.record != nullptr) {
    next.record(moduleId, level, "%s", line.c_str());
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace

namespace vemra {
namespace tools {

LogMute::LogMute() { ++g_mute_depth; }
LogMute::~LogMute() { --g_mute_depth; }

LogHold::LogHold() { g_held = new std::vector<HeldLine>; }

LogHold::~LogHold() {
  delete g_held;
  g_held = nullptr;
}

void LogHold::Release() {
  std::vector<HeldLine> lines;
  lines.swap(*g_held);
  for (const HeldLine &held : lines) PassOn(held.moduleId, held.level, held.line);
}

}  // namespace tools
}  // namespace vemra

extern "C" __attribute__((visibility("default"))) int CheckLogLevel(int moduleId, int logLevel) {
  if (g_mute_depth > 0) return 0;
  const NextComponent &next = Next();
  return next.check != nullptr ? next.check(moduleId, logLevel) : logLevel >= kLogError;
}

extern "C" __attribute__((visibility("default"), format(printf, 3, 4))) void DlogRecord(
    int moduleId, int level, const char *fmt, ...) {
  if (g_mute_depth > 0) return;
  std::string line;
  va_list args;
  va_start(args, fmt);
  const bool formatted = vemra::platform::AppendFormattedLine(&line, fmt, args);
  va_end(args);
  if (!formatted) return;
  line.pop_back();  // the next component ends the line itself
  if (g_held != nullptr) {
    g_held->push_back({moduleId, level, std::move(line)});
    return;
  }
  PassOn(moduleId, level, line);
}
