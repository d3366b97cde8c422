// Reader of the gradient summary file "gradient_summary.csv".
//
// Format: lines end at a line feed (the last one needs none), a line's text
// ends at its first zero byte, cells are separated by commas with no quoting
// and no trimming, and a text that ends with a comma has no empty cell after
// it. The first line is the header; every later line is a data row.
#include "src/gradient_summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "src/globals.h"
#include "src/log.h"
#include "vemra/gradient_split_tune.h"

namespace vemra {
namespace {

constexpr size_t kReadBlockSize = 256 * 1024;

using Cell = std::string_view;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);  // a failed close loses nothing of a file only read
  }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// White space as isspace() sees it in the C locale.
bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// strtol(text, nullptr, 10) on a 64-bit long, for text that is not
// terminated: leading white space, an optional sign, then digits up to the
// first other byte; 0 without digits; out-of-range values saturate.
int64_t ParseLong(const char *p, const char *end) {
  while (p < end && IsCSpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  uint64_t magnitude = 0;
  bool saturated = false;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (saturated || magnitude > (limit - digit) / 10) {
      saturated = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (saturated) return negative ? INT64_MIN : INT64_MAX;
  return static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
}

// Group names and data types take few distinct values. A copy of a
// copy-on-write string shares its buffer, so handing out the cached string
// saves each node that repeats a text an allocation of its own. Direct-mapped:
// one comparison per look-up, whatever the column holds.
class TextCache {
 public:
  const std::string &Get(const Cell &cell) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < cell.size(); ++i) {
      hash = (hash ^ static_cast<unsigned char>(cell.data()[i])) * 16777619u;
    }
    std::string &slot = slots_[hash % kSlots];
    // Compared through a const view: the mutable data() of a copy-on-write
    // string would mark it unshareable.
    const std::string &cached = slot;
    if (cached.size() != cell.size() || std::memcmp(cached.data(), cell.data(), cell.size()) != 0) {
      slot = std::string(cell.data(), cell.size());
    }
    return cached;
  }

 private:
  static constexpr size_t kSlots = 64;
  std::string slots_[kSlots];
};

// Turns the lines of one file into nodes. Holds nothing but the column
// positions, the cells of the current row and the cached texts, which the
// nodes share.
class SummaryParser {
 public:
  explicit SummaryParser(std::vector<GradientNode> &nodes) : nodes_(nodes) {}

  // `may_hold_zero` is false when the caller knows the line has no zero byte.
  void Line(const char *data, size_t size, bool may_hold_zero) {
    if (may_hold_zero) {
      const void *zero = std::memchr(data, '\0', size);
      if (zero != nullptr) size = static_cast<size_t>(static_cast<const char *>(zero) - data);
    }
    if (header_read_) {
      Row(data, data + size);
    } else {
      Header(data, data + size);
    }
  }

 private:
  void Header(const char *p, const char *end) {
    std::vector<std::string> cells;
    Cell cell;
    while (NextSummaryCell(p, end, &cell)) cells.emplace_back(cell.data(), cell.size());
    GetIndexInfo(cells, columns_);
    header_read_ = true;
    const int32_t largest =
        std::max({columns_.traceNodeNameIndex, columns_.groupNameIndex, columns_.dataTypeIndex,
                  columns_.gradientSizeIndex, columns_.graphIdIndex});
    cells_.resize(static_cast<size_t>(largest) + 1);
  }

  void Row(const char *p, const char *end) {
    for (Cell &cell : cells_) {
      if (!NextSummaryCell(p, end, &cell)) return;  // too few cells
    }
    const Cell &graph_id = At(columns_.graphIdIndex);
    const std::string &model_name = g_modelName;
    if (graph_id.size() != model_name.size() ||
        std::memcmp(graph_id.data(), model_name.data(), graph_id.size()) != 0) {
      return;
    }
    const Cell &trace_node_name = At(columns_.traceNodeNameIndex);
    const Cell &group_name = At(columns_.groupNameIndex);
    const Cell &data_type = At(columns_.dataTypeIndex);
    const Cell &gradient_size = At(columns_.gradientSizeIndex);
    nodes_.push_back(GradientNode{
        std::string(trace_node_name.data(), trace_node_name.size()), group_names_.Get(group_name),
        data_types_.Get(data_type),
        static_cast<uint64_t>(
            ParseLong(gradient_size.data(), gradient_size.data() + gradient_size.size())),
        static_cast<uint32_t>(ParseLong(graph_id.data(), graph_id.data() + graph_id.size()))});
  }

  const Cell &At(int32_t index) const { return cells_[static_cast<size_t>(index)]; }

  std::vector<GradientNode> &nodes_;
  SummaryColumns columns_;
  bool header_read_ = false;
  std::vector<Cell> cells_;  // cells 0 to the largest column index
  TextCache group_names_;
  TextCache data_types_;
};

// Feeds every line of the file to the parser. A line may be of any length;
// the part of a line that crosses a block boundary is gathered in `pending`.
// Returns false when a read fails.
bool ReadLines(int fd, SummaryParser &parser) {
  std::unique_ptr<char[]> block(new char[kReadBlockSize]);
  std::string pending;
  for (;;) {
    const ssize_t count = read(fd, block.get(), kReadBlockSize);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (count == 0) break;
    const char *p = block.get();
    const char *const end = p + count;
    const bool block_holds_zero = std::memchr(p, '\0', static_cast<size_t>(count)) != nullptr;
    while (p < end) {
      const char *feed = static_cast<const char *>(std::memchr(p, '\n', end - p));
      if (feed == nullptr) {
        pending.append(p, end);
        break;
      }
      if (pending.empty()) {
        parser.Line(p, static_cast<size_t>(feed - p), block_holds_zero);
      } else {
        pending.append(p, feed);
        parser.Line(pending.data(), pending.size(), true);
        pending.clear();
      }
      p = feed + 1;
    }
  }
  // A last line without a line feed; a final line feed opens no further line.
  if (!pending.empty()) parser.Line(pending.data(), pending.size(), true);
  return true;
}

}  // namespace

void FindSummaryColumns(const std::vector<std::string> &headerCells,
                        int32_t found[rules::kSummaryColumnCount]) {
  for (int c = 0; c < rules::kSummaryColumnCount; ++c) found[c] = -1;
  for (size_t i = 0; i < headerCells.size(); ++i) {
    for (int c = 0; c < rules::kSummaryColumnCount; ++c) {
      if (headerCells[i] == rules::kSummaryHeaders[c]) found[c] = static_cast<int32_t>(i);
    }
  }
}

std::vector<std::string> SummaryCells(std::string_view line) {
  const size_t zero = line.find('\0');
  if (zero != std::string_view::npos) line = line.substr(0, zero);
  std::vector<std::string> cells;
  const char *p = line.data();
  std::string_view cell;
  while (NextSummaryCell(p, line.data() + line.size(), &cell)) cells.emplace_back(cell);
  return cells;
}

void GetIndexInfo(const std::vector<std::string> &headerCells, SummaryColumns &columns) {
  int32_t found[rules::kSummaryColumnCount];
  FindSummaryColumns(headerCells, found);
  int32_t *const indexes[rules::kSummaryColumnCount] = {
      &columns.traceNodeNameIndex, &columns.groupNameIndex, &columns.dataTypeIndex,
      &columns.gradientSizeIndex, &columns.graphIdIndex};
  for (int c = 0; c < rules::kSummaryColumnCount; ++c) {
    if (found[c] >= 0) *indexes[c] = found[c];
  }
  VEMRA_LOGI("gradientSizeIndex:%d, dataTypeIndex:%d, graphIdIndex:%d, traceNodeNameIndex:%d",
             columns.gradientSizeIndex, columns.dataTypeIndex, columns.graphIdIndex,
             columns.traceNodeNameIndex);
}

}  // namespace vemra

int FileStreamRead(std::string filePath, std::vector<GradientNode> &gradientNode) {
  // Opened without blocking, so that a FIFO without a writer is refused at
  // once instead of holding the caller; only a regular file is read.
  vemra::FileDescriptor file(open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat status;
  if (file.get() < 0 || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    VEMRA_LOGE("open file:%s failed", filePath.c_str());
    return TUNE_ERR_FILE;
  }
  // A file that cannot be read (an I/O error) counts as one that cannot be
  // opened, and leaves the caller's vector as it was.
  const size_t kept = gradientNode.size();
  vemra::SummaryParser parser(gradientNode);
  if (!vemra::ReadLines(file.get(), parser)) {
    gradientNode.erase(gradientNode.begin() + static_cast<std::ptrdiff_t>(kept),
                       gradientNode.end());
    VEMRA_LOGE("open file:%s failed", filePath.c_str());
    return TUNE_ERR_FILE;
  }
  return TUNE_OK;
}
