// The grammar of the command line's quantities and selections on arbitrary
// text: times, rates and sizes of the bucket plan, sizes and fractions of
// the other options, the --max-input size, the --loops ranges and the member paths of --field and
// --where. Beyond not crashing: a refused text leaves the result as it was and says why; an
// accepted one reads back the same from its plainest form (the value in the
// base unit, the ranges written out, the path's keys escaped again); and the
// command line takes --max-input and --loops as the grammar does.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/base/units.h"
#include "tools/cli/command_line.h"
#include "tools/inputs/loop_selection.h"
#include "tools/inputs/trace_parts.h"

namespace {

using Parser = bool (*)(const std::string &, uint64_t *, std::string *);

// Parses `text`; an accepted value is parsed again as `value + base`.
void CheckQuantity(const char *what, Parser parse, const std::string &text, const char *base,
                   bool zero_allowed) {
  constexpr uint64_t kUntouched = 0x5eed5eed5eed5eedull;
  uint64_t value = kUntouched;
  std::string error;
  if (!parse(text, &value, &error)) {
    if (value != kUntouched) vemra_fuzz::Fail("%s: a refused text changed the result", what);
    if (error.empty()) vemra_fuzz::Fail("%s: refused without a reason", what);
    return;
  }
  if (value == 0 && !zero_allowed) vemra_fuzz::Fail("%s: zero accepted", what);
  const std::string plain = std::to_string(value) + base;
  uint64_t again = 0;
  if (!parse(plain, &again, &error) || again != value) {
    vemra_fuzz::Fail("%s: \"%s\" gave %llu, \"%s\" does not read back (%s)", what, text.c_str(),
                     static_cast<unsigned long long>(value), plain.c_str(), error.c_str());
  }
}

// A fraction: a refused text leaves it as it was; an accepted one is a
// finite share of at least 0, its percentage a hundred times it.
void CheckFraction(const std::string &text) {
  double fraction = -7, percent = -7;
  std::string error;
  if (!vemra::tools::ParseFraction(text, &fraction, &error, "a cv", &percent)) {
    if (fraction != -7 || percent != -7) vemra_fuzz::Fail("a refused fraction changed the result");
    if (error.empty()) vemra_fuzz::Fail("a fraction refused without a reason");
    return;
  }
  if (!std::isfinite(fraction) || fraction < 0 || !std::isfinite(percent) ||
      std::fabs(percent - 100 * fraction) > 1e-9 * std::max(1.0, percent)) {
    vemra_fuzz::Fail("\"%s\" read as %g (%g %%)", text.c_str(), fraction, percent);
  }
}

void CheckLoops(const std::string &text) {
  vemra::tools::LoopSelection selection;
  selection.ranges = {{7, 9}};
  std::string why;
  if (!vemra::tools::ParseLoopSelection(text, &selection, &why)) {
    if (selection.ranges.size() != 1 || selection.ranges[0].first != 7) {
      vemra_fuzz::Fail("--loops: a refused text changed the selection");
    }
    if (why.empty()) vemra_fuzz::Fail("--loops: refused without a reason");
    return;
  }
  if (selection.empty()) vemra_fuzz::Fail("--loops: an accepted text selects nothing");
  std::string plain;
  for (const auto &range : selection.ranges) {
    if (range.first > range.second) vemra_fuzz::Fail("--loops: a range that ends before it starts");
    if (!selection.Contains(range.first) || !selection.Contains(range.second)) {
      vemra_fuzz::Fail("--loops: a range's ends are not in the selection");
    }
    if (!plain.empty()) plain += ',';
    plain += std::to_string(range.first) + "-";
    if (range.second != std::numeric_limits<uint64_t>::max()) plain += std::to_string(range.second);
  }
  vemra::tools::LoopSelection again;
  if (!vemra::tools::ParseLoopSelection(plain, &again, &why) || again.ranges != selection.ranges) {
    vemra_fuzz::Fail("--loops: \"%s\" does not read back as \"%s\"", plain.c_str(), text.c_str());
  }
}

// --max-input and --loops through the command line itself, as the tool
// parses them: what the command line takes, the grammar takes alike.
void CheckCommandLine(const std::string &text) {
  const auto parse = [](const char *option, const std::string &value) {
    return vemra::tools::ParseCommandLine(
        {"--profile", "p.csv", "--estimate-only", std::string(option) + "=" + value});
  };
  using Outcome = vemra::tools::CommandLine::Outcome;
  const vemra::tools::CommandLine max_input = parse("--max-input", text);
  if (max_input.outcome == Outcome::kRun) {
    const uint64_t bytes = max_input.options.input.maxInput;
    if (bytes == 0) vemra_fuzz::Fail("--max-input: zero accepted");
    const vemra::tools::CommandLine again = parse("--max-input", std::to_string(bytes) + "B");
    if (again.outcome != Outcome::kRun || again.options.input.maxInput != bytes) {
      vemra_fuzz::Fail("--max-input: \"%s\" gave %llu, which does not read back", text.c_str(),
                       static_cast<unsigned long long>(bytes));
    }
  } else if (max_input.diagnosis.message.empty()) {
    vemra_fuzz::Fail("--max-input: refused without a reason");
  }
  vemra::tools::LoopSelection selection;
  std::string why;
  const bool grammar = vemra::tools::ParseLoopSelection(text, &selection, &why);
  const vemra::tools::CommandLine loops = parse("--loops", text);
  if (grammar != (loops.outcome == Outcome::kRun)) {
    vemra_fuzz::Fail("--loops: the command line and the grammar disagree on \"%s\"", text.c_str());
  }
  if (grammar && loops.options.input.loops.ranges != selection.ranges) {
    vemra_fuzz::Fail("--loops: the command line read other ranges");
  }
}

// The keys from the event down to the node that holds `slot`, or false.
bool KeysTo(const vemra::tools::trace::Mapping &mapping, int node, int slot,
            std::vector<std::string> *keys) {
  if (mapping.nodes[node].slot == slot) return true;
  for (const auto &child : mapping.nodes[node].children) {
    keys->push_back(child.key);
    if (KeysTo(mapping, child.node, slot, keys)) return true;
    keys->pop_back();
  }
  return false;
}

// A member path as --field and --where take it.
void CheckPath(const std::string &path) {
  vemra::tools::TraceOptions options;
  options.fields = {{"loop", path}};
  options.filters = {{path, "1"}};
  vemra::tools::trace::Mapping mapping;
  std::string why;
  if (!vemra::tools::trace::BuildMapping(options, &mapping, &why)) {
    if (why.empty()) vemra_fuzz::Fail("a path refused without a reason");
    return;
  }
  // The loop field and the filter read the same member: one slot.
  const int slot = mapping.fields[vemra::tools::trace::kLoop].front();
  if (mapping.filters.size() != 1 || mapping.filters[0].slot != slot) {
    vemra_fuzz::Fail("--field and --where read one path into two slots");
  }
  std::vector<std::string> keys;
  if (!KeysTo(mapping, 0, slot, &keys) || keys.empty()) {
    vemra_fuzz::Fail("the slot of a path is not in the tree of keys");
  }
  std::string escaped;
  for (const std::string &key : keys) {
    if (key.empty()) vemra_fuzz::Fail("an empty key was accepted");
    if (!escaped.empty()) escaped += '.';
    for (const char c : key) {
      if (c == '.' || c == '\\') escaped += '\\';
      escaped += c;
    }
  }
  if (mapping.Slot(escaped) != slot) {
    vemra_fuzz::Fail("the path \"%s\" written again as \"%s\" names another member", path.c_str(),
                     escaped.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  CheckQuantity("a time", vemra::tools::ParseLatency, text, "ns", true);
  CheckQuantity("a rate", vemra::tools::ParseBandwidth, text, "B/s", false);
  CheckQuantity("a size", vemra::tools::ParseBucketCap, text, "B", false);
  CheckQuantity(
      "a limit",
      [](const std::string &value, uint64_t *bytes, std::string *error) {
        return vemra::tools::ParseSize(value, bytes, error, "is no limit");
      },
      text, "B", false);
  CheckFraction(text);
  CheckLoops(text);
  CheckCommandLine(text);
  CheckPath(text);
  return 0;
}
