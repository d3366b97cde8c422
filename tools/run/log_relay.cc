#include "tools/run/log_relay.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/line_format.h"
#include "src/input_rules.h"

namespace {

using CheckLogLevelFn = int (*)(int, int);
using DlogRecordFn = void (*)(int, int, const char *, ...);

constexpr int kLogInfo = 1;
constexpr int kLogWarning = 2;
constexpr int kLogError = 3;

int g_mute_depth = 0;

struct HeldLine {
  int moduleId;
  int level;
  std::string line;
};
std::vector<HeldLine> *g_held = nullptr;

// A stability warning of the library, held back.
struct StabilityWarning {
  int module = 0;
  std::string line;
  std::string opName;
  long long deviation = 0;
};

std::vector<StabilityWarning> &Warnings() {
  static std::vector<StabilityWarning> held;
  return held;
}

// The text after `key` up to the next space.
std::string After(const std::string &line, const char *key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + std::strlen(key);
  return line.substr(start, line.find(' ', start) - start);
}

// The op name of a stability warning: everything between "opName:" and the
// last " standard deviation:", so that a name may hold spaces.
std::string OpNameOf(const std::string &line) {
  constexpr char kKey[] = "opName:";
  const size_t at = line.find(kKey);
  const size_t end = line.rfind(" standard deviation:");
  if (at == std::string::npos || end == std::string::npos || end < at) return "";
  const size_t start = at + sizeof kKey - 1;
  return line.substr(start, end - start);
}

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

void RelayHeldLines(const std::string &unit) {
  std::vector<StabilityWarning> held;
  held.swap(Warnings());
  if (held.size() <= kRelayedWarnings) {
    for (const StabilityWarning &line : held) PassOn(line.module, kLogWarning, line.line);
    return;
  }
  std::stable_sort(held.begin(), held.end(),
                   [](const StabilityWarning &a, const StabilityWarning &b) {
                     return a.deviation > b.deviation;
                   });
  char limit[32];
  std::snprintf(limit, sizeof limit, "%g", rules::kDeviationWarnLimit);
  std::string text = std::to_string(held.size()) +
                     " gradients drew the library's stability warning (a standard deviation "
                     "above its absolute limit of " +
                     limit + (unit.empty() ? std::string(" stamp units") : " " + unit) +
                     "); the largest deviations:";
  for (size_t k = 0; k < kRelayedWarnings; ++k) {
    text += (k == 0 ? " " : ", ") + held[k].opName + " (" + std::to_string(held[k].deviation) + ")";
  }
  text += "; --log-level info shows every line";
  PassOn(held[0].module, kLogWarning, "vemra-tune: " + text);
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
  // The stability check writes one warning per gradient: held back, unless
  // info lines are shown too.
  if (level == kLogWarning && std::strstr(fmt, "standard deviation:%") != nullptr &&
      !CheckLogLevel(moduleId, kLogInfo)) {
    StabilityWarning held;
    held.module = moduleId;
    held.line = line;
    held.opName = OpNameOf(line);
    held.deviation = std::atoll(After(line, "standard deviation:").c_str());
    Warnings().push_back(std::move(held));
    return;
  }
  // An error after the stability check comes after its warnings, as the
  // library writes them.
  if (level >= kLogError && !Warnings().empty()) vemra::tools::RelayHeldLines();
  PassOn(moduleId, level, line);
}
