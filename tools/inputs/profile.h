// A profile as the readers hand it on: the loops of tasks, their loop
// values, how the stamps were read, and what was left out; and why a profile
// could not be read.
#ifndef VEMRA_TOOLS_INPUTS_PROFILE_H_
#define VEMRA_TOOLS_INPUTS_PROFILE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/base/units.h"
#include "vemra/gradient_split_tune.h"

namespace vemra {
namespace tools {

using LoopList = std::vector<std::vector<ProfilingMetric>>;
struct PytorchRun;

// Trace events that gave no task, by why.
struct SkippedEvents {
  uint64_t noLoop = 0;        // X events and B/E pairs without the loop field
  uint64_t outsideSpans = 0;  // events that start in no loop span of their pid
  uint64_t unmatchedEnd = 0;  // E events without their B
  uint64_t noDuration = 0;    // X events without "dur", B events that never end
  uint64_t filteredOut = 0;   // events that the filters left out
  // Counted by the run that wrote a rank summary, which keeps the total only.
  uint64_t inRankSummary = 0;
  uint64_t Total() const {
    return noLoop + outsideSpans + unmatchedEnd + noDuration + filteredOut + inRankSummary;
  }

  // Each reason with its name in the JSON report and in words.
  struct Reason {
    const char *key;
    const char *words;
    uint64_t count;
  };
  std::vector<Reason> Reasons() const {
    return {{"no_loop", "no loop", noLoop},
            {"outside_spans", "outside every loop span", outsideSpans},
            {"unmatched_end", "end without its begin", unmatchedEnd},
            {"no_duration", "no duration", noDuration},
            {"filtered_out", "filtered out", filteredOut},
            {"in_rank_summary", "counted in a rank summary", inRankSummary}};
  }
};

// A profile as the tool hands it on: the loops in increasing loop order and,
// beside them, the loop value of each (loopNumbers[i] belongs to loops[i]).
struct Profile {
  LoopList loops;
  std::vector<uint64_t> loopNumbers;
  // The unit the stamps were written in, once they were converted to
  // nanoseconds (a time unit was given, or the profile is a trace); none:
  // the stamps as the file has them.
  std::optional<TimeUnit> writtenIn;
  bool fromTrace = false;  // read from a trace (its op names are event names)
  // The unit the stamps are held in: nanoseconds once converted; none:
  // stamp units.
  std::optional<TimeUnit> HeldIn() const {
    return writtenIn ? std::optional<TimeUnit>(TimeUnit::kNanosecond) : std::nullopt;
  }
  // Trace events that were not tasks, by reason.
  SkippedEvents skipped;
  // One line each about how the profile was taken, such as a trace whose
  // event array was never closed.
  std::vector<std::string> notes;
  // True when only the tasks of one op type were kept (CsvOptions::onlyOpType,
  // TraceOptions::onlyOpType): loops then hold those, in order, and
  // taskCounts[i] is the number of tasks loop i has in the profile.
  bool kept = false;
  std::vector<uint64_t> taskCounts;
  // A trace read as a PyTorch profiler export: what it gave beyond the
  // tasks (tools/inputs/pytorch_trace.h); null for any other profile.
  std::shared_ptr<PytorchRun> pytorch;
};

// Why a profile could not be read. line and column count from 1 (the column
// in bytes); both are 0 when the fault has no place in the text, such as a
// file that cannot be opened.
struct ProfileError {
  std::string source;
  uint64_t line = 0;
  uint64_t column = 0;
  std::string what;
  // What to do, naming the option that mends it; empty when none does.
  std::string hint = std::string();
  // For a trace: the event's index in its array and the byte offset of the
  // event in the file. Set instead of line and column.
  bool inEvent = false;
  uint64_t event = 0;
  uint64_t offset = 0;
  // How the run names the fault: a bad profile, options that do not fit the
  // profile's format (a usage error), or a stream beyond the size it may
  // hold.
  enum class Kind { kBadProfile, kUsage, kTooLarge };
  Kind kind = Kind::kBadProfile;

  // "source:line:column: what", "source: event N at byte B: what", or
  // "source: what" without a place.
  std::string Message() const;
};

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_PROFILE_H_
