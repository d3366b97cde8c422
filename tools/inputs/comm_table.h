// Reader of a table of measured all-reduce times (--comm-table FILE): a CSV
// file whose header names the column "bytes" and one time column,
// "time_us" (microseconds, as collective benchmarks print them), "time_ns"
// or "time_ms"; one row per message size. Cells are separated by commas,
// white space around a cell is ignored, and so are blank lines, lines that
// start with '#', a UTF-8 byte order mark and the carriage return of a CRLF
// line end. Other columns are ignored.
#ifndef VEMRA_TOOLS_INPUTS_COMM_TABLE_H_
#define VEMRA_TOOLS_INPUTS_COMM_TABLE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vemra {
namespace tools {

// One measured all-reduce: its message size and time.
struct CommSample {
  uint64_t bytes = 0;
  uint64_t nanoseconds = 0;  // exact, rounded to the nearest ns
};

// The table needs at least this many rows: two points make a line.
constexpr size_t kCommTableMinRows = 2;

// Parses the table's text; `source` names it in messages, which give the
// line ("comm.csv:4: ..."). On failure *samples is left empty.
bool ParseCommTable(std::string_view text, const std::string &source,
                    std::vector<CommSample> *samples, std::string *error);

// Reads and parses the file.
bool ReadCommTable(const std::string &path, std::vector<CommSample> *samples, std::string *error);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_COMM_TABLE_H_
