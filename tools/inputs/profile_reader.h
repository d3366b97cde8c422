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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/base/units.h"
#include "tools/inputs/input_file.h"
#include "tools/inputs/profile.h"

namespace vemra {
namespace tools {

// The six fields of a task, in the order of a task's record: a CSV profile's
// columns, and what --column, --field and --set name.
inline constexpr const char *kTaskFieldNames[] = {"loop",    "model_name",      "op_name",
                                                  "op_type", "task_start_time", "task_end_time"};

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
