#include "tools/inputs/comm_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/base/quote.h"
#include "tools/base/units.h"
#include "tools/inputs/number.h"

namespace vemra {
namespace tools {
namespace {

constexpr char kBytesColumn[] = "bytes";
// A table holds one row per message size; a file beyond this is no table
// (and /dev/zero is not read to its end).
constexpr size_t kMaxTableBytes = 16u << 20;

// Ties a header name to the unit its cells are read in, so a new time column needs one more entry
// in the table below as well as its name in the error texts.
struct TimeColumn {
  const char *name;
  TimeUnit unit;
};
constexpr TimeColumn kTimeColumns[] = {{"time_us", TimeUnit::kMicrosecond},
                                       {"time_ns", TimeUnit::kNanosecond},
                                       {"time_ms", TimeUnit::kMillisecond}};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A carriage return is stripped at the back alone, where a CRLF line end leaves it.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Each comma separates, as quotes have no special meaning. Empty cells are kept so that positions
// stay in step with the header: "8, 12," gives "8", "12" and an empty cell.
std::vector<std::string_view> Cells(std::string_view line) {
  std::vector<std::string_view> cells;
  size_t start = 0;
  while (true) {
    const size_t comma = line.find(',', start);
    cells.push_back(
        Trim(line.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) return cells;
    start = comma + 1;
  }
}

std::string HeaderText(const std::vector<std::string_view> &header) {
  std::string text;
  for (const std::string_view cell : header) {
    if (!text.empty()) text += ", ";
    text += Quote(cell);
  }
  return text;
}

}  // namespace

bool ParseCommTable(std::string_view text, const std::string &source,
                    std::vector<CommSample> *samples, std::string *error) {
  samples->clear();
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t bytes_at = 0;
  size_t time_at = 0;
  const TimeColumn *time = nullptr;
  bool have_header = false;
  size_t needed = 0;  // cells a row must have
  size_t line_number = 0;
  // Captures by reference, so the message carries the line being read at the time of the call.
  // Clearing here keeps rows parsed before the fault from reaching the caller.
  const auto fail = [&](const std::string &what) {
    samples->clear();
    *error = source + ":" + std::to_string(line_number) + ": " + what;
    return false;
  };
  size_t start = 0;
  while (start < text.size()) {
    // Without a further line feed, find returns npos, and the minimum turns that into the end of
    // the text. The last line is thus read whether or not it is terminated.
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    ++line_number;
    // Skipped lines have already been counted, so the numbers in messages match the file.
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> cells = Cells(line);
    if (!have_header) {
      have_header = true;
      bool have_bytes = false;
      // The whole header is scanned, even once both columns are found, so that a duplicate is
      // refused instead of silently ignored. Names must match exactly, letter case included.
      for (size_t c = 0; c < cells.size(); ++c) {
        if (cells[c] == kBytesColumn) {
          if (have_bytes) return fail("the header names \"bytes\" twice");
          have_bytes = true;
          bytes_at = c;
        }
        for (const TimeColumn &column : kTimeColumns) {
          if (cells[c] != column.name) continue;
          if (time != nullptr) {
            return fail(std::string("the header names both ") + Quote(time->name) + " and " +
                        Quote(column.name) + ": keep one time column");
          }
          time = &column;
          time_at = c;
        }
      }
      if (!have_bytes) {
        return fail("no column \"bytes\" (header: " + HeaderText(cells) + ")");
      }
      if (time == nullptr) {
        return fail("no time column \"time_us\", \"time_ns\" or \"time_ms\" (header: " +
                    HeaderText(cells) + ")");
      }
      // Only the cells up to the rightmost used column are required. For the header
      // "time_us,note,bytes" the positions are 0 and 2, so a row needs 3 cells; further ones are
      // ignored.
      needed = std::max(bytes_at, time_at) + 1;
      continue;
    }
    if (cells.size() < needed) {
      return fail(std::to_string(cells.size()) + " cells where the header has at least " +
                  std::to_string(needed));
    }
    CommSample sample;
    const std::string_view bytes = cells[bytes_at];
    const NumberStatus number = ParseUnsigned(bytes, &sample.bytes);
    if (number != NumberStatus::kOk) {
      return fail("bytes " + Quote(bytes) + " " + NumberStatusText(number));
    }
    const std::string_view value = cells[time_at];
    // The cell is a view without a terminating null, so both of its ends are passed. The header's
    // unit decides the scale: 3 under time_us is 3000 nanoseconds.
    const StampError stamp =
        ParseStamp(value.data(), value.data() + value.size(), time->unit, &sample.nanoseconds);
    if (stamp != StampError::kNone) {
      return fail(std::string(time->name) + " " + Quote(value) + " " + StampErrorText(stamp));
    }
    samples->push_back(sample);
  }
  // Reached when the text is empty or holds nothing but blank lines and comments. No single line
  // is to blame, so the message names just the source.
  if (!have_header) {
    *error = source + ": no header line: it needs the columns \"bytes\" and \"time_us\"";
    return false;
  }
  if (samples->size() < kCommTableMinRows) {
    // The count is taken before the samples are cleared, since the message needs it.
    const size_t rows = samples->size();
    samples->clear();
    *error = source + ": " + std::to_string(rows) + (rows == 1 ? " row" : " rows") +
             " of times; the fit needs at least " + std::to_string(kCommTableMinRows);
    return false;
  }
  return true;
}

bool ReadCommTable(const std::string &path, std::vector<CommSample> *samples, std::string *error) {
  const auto fail = [&](int error_number) {
    *error = "cannot read " + path + ": " + std::strerror(error_number);
    return false;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat status;
  // Opening a directory for reading succeeds, so it is caught here. If fstat itself fails, the
  // code goes on and lets read report the problem.
  if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    ::close(fd);
    return fail(EISDIR);
  }
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may change it.
      const int error_number = errno;
      ::close(fd);
      return fail(error_number);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Tested after each block, so an endless input stops at most one buffer past the limit. A file
    // of exactly 16 MiB still passes.
    if (text.size() > kMaxTableBytes) {
      ::close(fd);
      *error = "cannot read " + path + ": larger than 16 MiB, which is no table of times";
      return false;
    }
  }
  ::close(fd);
  // The parser is the one that clears *samples; a failure to open or read the file returns earlier
  // and leaves the vector as it was.
  return ParseCommTable(text, path, samples, error);
}

}  // namespace tools
}  // namespace vemra
