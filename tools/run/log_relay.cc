#include "tools/run/log_relay.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/line_format.h"
#include "platform/log_levels.h"
#include "src/input_rules.h"
#include "src/profiling_analysis.h"

namespace {

using CheckLogLevelFn = int (*)(int, int);
using DlogRecordFn = void (*)(int, int, const char *, ...);

using vemra::platform::kLogError;
using vemra::platform::kLogInfo;
using vemra::platform::kLogWarning;

// The stability warning's format, and its texts before the op name and
// before the deviation: " opName:" and " standard deviation:".
constexpr std::string_view kWarningFormat = VEMRA_DEVIATION_WARNING;

// The text of the format between its conversion number `n` (from 0) and the
// next one.
std::string_view FormatPiece(size_t n) {
  size_t start = 0;
  for (size_t k = 0; k <= n; ++k) start = kWarningFormat.find('%', start) + 2;
  return kWarningFormat.substr(start, kWarningFormat.find('%', start) - start);
}

bool IsStabilityWarning(const char *fmt) {
  const std::string_view format(fmt);
  return format.size() >= kWarningFormat.size() &&
         format.substr(format.size() - kWarningFormat.size()) == kWarningFormat;
}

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

// The op name of a stability warning: everything between its key and the
// last key of the deviation, so that a name may hold spaces; and the
// deviation.
std::string OpNameOf(const std::string &line) {
  const std::string_view name_key = FormatPiece(0), deviation_key = FormatPiece(1);
  const size_t at = line.find(name_key);
  const size_t end = line.rfind(deviation_key);
  if (at == std::string::npos || end == std::string::npos || end < at + name_key.size()) return "";
  return line.substr(at + name_key.size(), end - at - name_key.size());
}

long long DeviationOf(const std::string &line) {
  const std::string_view deviation_key = FormatPiece(1);
  const size_t at = line.rfind(deviation_key);
  return at == std::string::npos ? 0 : std::atoll(line.c_str() + at + deviation_key.size());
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

void DropHeldLines() { Warnings().clear(); }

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
  if (level == kLogWarning && IsStabilityWarning(fmt) && !CheckLogLevel(moduleId, kLogInfo)) {
    StabilityWarning held;
    held.module = moduleId;
    held.line = line;
    held.opName = OpNameOf(line);
    held.deviation = DeviationOf(line);
    Warnings().push_back(std::move(held));
    return;
  }
  // An error after the stability check comes after its warnings, as the
  // library writes them.
  if (level >= kLogError && !Warnings().empty()) vemra::tools::RelayHeldLines();
  PassOn(moduleId, level, line);
}
