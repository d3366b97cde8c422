// Reader of profiling dumps: a CSV file with a header line naming the columns
// loop, model_name, op_name, op_type, task_start_time and task_end_time in any
// order (other columns are ignored). The separator is a comma, a tab or a
// semicolon, detected from the header line; a UTF-8 byte order mark is
// skipped. Fields may be quoted as in RFC 4180; a carriage return before a
// line feed ends the line. White space around a number cell is ignored.
// Tasks are grouped by loop number; the loops come out in increasing loop
// order, the tasks of one loop in file order.
//
// Repeated texts share one string buffer: every task of a model points at the
// same copy-on-write buffer, and so do equal op names and op types. Memory
// then grows by about one ProfilingMetric per task.
#ifndef VEMRA_TOOLS_PROFILE_READER_H_
#define VEMRA_TOOLS_PROFILE_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/inputs/input_file.h"
#include "tools/inputs/time_unit.h"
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
  // True once the stamps were converted to nanoseconds (a time unit was
  // given, or the profile is a trace); false: the stamps as the file has them.
  bool nanoseconds = false;
  // The unit the stamps were written in, when they were converted.
  TimeUnit unit = TimeUnit::kNanosecond;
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

// How a CSV profile is written.
struct CsvOptions {
  char delimiter = 0;  // 0: a comma, tab or semicolon, whichever the header line has most of
  // FIELD=HEADER: one of the six fields read from the column of that name.
  std::vector<std::pair<std::string, std::string>> columns;
  // Without a unit the stamps are unsigned integers taken as they are; with
  // one they are decimal numbers in it, converted to nanoseconds.
  std::optional<TimeUnit> timeUnit;
  // When set, only the tasks of this op type are stored: every other row is
  // read, checked and counted in its loop, no more. That holds only when
  // every task is of one model and every loop has a task of this type;
  // otherwise a text held in memory is read again with every task stored,
  // and a stream is read with every task stored from the start.
  std::string onlyOpType;
};

// Parses a whole profile held in memory, on the calling thread.
bool ParseProfile(const char *data, size_t size, const std::string &source,
                  const CsvOptions &options, Profile *profile, ProfileError *error);

// Parses a whole profile held in memory with up to `threads` threads: the
// rows are split into chunks of about chunk_size bytes (0: chosen from the
// size and the threads), each parsed on its own and joined in file order.
// The tasks, their order and the first error are exactly ParseProfile's.
// release_pages: the text is a read-only file mapping whose pages may be
// dropped once parsed (they are read again from the file if needed).
bool ParseProfileParallel(const char *data, size_t size, const std::string &source,
                          const CsvOptions &options, unsigned threads, size_t chunk_size,
                          bool release_pages, Profile *profile, ProfileError *error);

// The longest line a stream may hand over: a stream that never ends a line
// (such as /dev/zero) is refused once it passes this, instead of being read
// until memory runs out.
constexpr size_t kStreamLineLimit = size_t{16} << 20;

// Reads a profile from a stream of bytes in large blocks, never held whole.
// A line longer than kStreamLineLimit is a bad profile.
bool ReadProfileStream(const ByteReader &read, const std::string &source, const CsvOptions &options,
                       Profile *profile, ProfileError *error);

// Parses a whole profile held in memory. source names it in errors. On
// failure *loops is left empty.
bool ParseProfile(const char *data, size_t size, const std::string &source, LoopList *loops,
                  ProfileError *error);

// Reads the profile from the file at path, or from standard input when path
// is "-". The file is read in large blocks, never held whole.
bool ReadProfile(const std::string &path, LoopList *loops, ProfileError *error);

// Reads the profile from an open descriptor until its end.
bool ReadProfileFd(int fd, const std::string &source, LoopList *loops, ProfileError *error);

// The same with the loop values; loop_numbers may be null.
bool ReadProfile(const std::string &path, LoopList *loops, std::vector<uint64_t> *loop_numbers,
                 ProfileError *error);
bool ReadProfile(const std::string &path, Profile *profile, ProfileError *error);
bool ReadProfileFd(int fd, const std::string &source, LoopList *loops,
                   std::vector<uint64_t> *loop_numbers, ProfileError *error);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_PROFILE_READER_H_
