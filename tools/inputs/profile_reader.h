// Reader of profiling dumps: a CSV file with a header line naming the columns
// loop, model_name, op_name, op_type, task_start_time and task_end_time in any
// order (other columns are ignored). Fields may be quoted as in RFC 4180; a
// carriage return before a line feed ends the line. Tasks are grouped by loop
// number; the loops come out in increasing loop order, the tasks of one loop
// in file order.
//
// Repeated texts share one string buffer: every task of a model points at the
// same copy-on-write buffer, and so do equal op names and op types. Memory
// then grows by about one ProfilingMetric per task.
#ifndef VEMRA_TOOLS_PROFILE_READER_H_
#define VEMRA_TOOLS_PROFILE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vemra/gradient_split_tune.h"

namespace vemra {
namespace tools {

using LoopList = std::vector<std::vector<ProfilingMetric>>;

// A profile as the tool hands it on: the loops in increasing loop order and,
// beside them, the loop value of each (loopNumbers[i] belongs to loops[i]).
struct Profile {
  LoopList loops;
  std::vector<uint64_t> loopNumbers;
  // True once the stamps were converted to nanoseconds (a time unit was
  // given, or the profile is a trace); false: the stamps as the file has them.
  bool nanoseconds = false;
  // Trace events that were not tasks (no loop field).
  uint64_t skippedEvents = 0;
};

// Why a profile could not be read. line and column count from 1 (the column
// in bytes); both are 0 when the fault has no place in the text, such as a
// file that cannot be opened.
struct ProfileError {
  std::string source;
  uint64_t line = 0;
  uint64_t column = 0;
  std::string what;
  // For a trace: the event's index in its array and the byte offset of the
  // event in the file. Set instead of line and column.
  bool inEvent = false;
  uint64_t event = 0;
  uint64_t offset = 0;

  // "source:line:column: what", "source: event N at byte B: what", or
  // "source: what" without a place.
  std::string Message() const;
};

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
