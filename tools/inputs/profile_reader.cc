#include "tools/inputs/profile_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "tools/inputs/input_file.h"
#include "tools/inputs/intern.h"
#include "tools/inputs/number.h"
#include "tools/inputs/parallel.h"
#include "tools/inputs/quote.h"

namespace vemra {
namespace tools {
namespace {

// Read size of one block; a record longer than the buffer grows it.
constexpr size_t kBlockSize = size_t{4} << 20;
// A line longer than kStreamLineLimit.
constexpr char kNoLineEnd[] = "no line end within 16 MiB: this is not a CSV profile";

enum class Role : uint8_t { kSkip, kLoop, kModelName, kOpName, kOpType, kStartTime, kEndTime };

struct Column {
  const char *name;
  Role role;
};

constexpr Column kColumns[] = {
    {"loop", Role::kLoop},
    {"model_name", Role::kModelName},
    {"op_name", Role::kOpName},
    {"op_type", Role::kOpType},
    {"task_start_time", Role::kStartTime},
    {"task_end_time", Role::kEndTime},
};

const char *ColumnName(Role role) {
  for (const Column &column : kColumns) {
    if (column.role == role) return column.name;
  }
  return "";
}

// Finds the first separator or '\n' in [p, end), or end. Eight bytes at a time:
// a byte equal to the target turns into zero after the xor, and the
// (x - 0x01..) & ~x test flags the lowest zero byte exactly (false flags only
// appear above a true one), so the lowest flag of either test is the answer.
inline const char *FindDelimiter(const char *p, const char *end, char separator) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t kCommas = kOnes * static_cast<unsigned char>(separator);
  constexpr uint64_t kNewlines = kOnes * '\n';
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const uint64_t commas = word ^ kCommas;
    const uint64_t newlines = word ^ kNewlines;
    const uint64_t found =
        (((commas - kOnes) & ~commas) | ((newlines - kOnes) & ~newlines)) & kHigh;
    if (found != 0) return p + (__builtin_ctzll(found) >> 3);
    p += 8;
  }
#endif
  while (p < end && *p != separator && *p != '\n') ++p;
  return p;
}

// The tasks in file order, in pages mapped from the system, and the loop slot
// of each as runs of equal slots. The pages go back one by one while the
// tasks move into their loops' vectors, so the tasks are never held twice.
class TaskStore {
 public:
  TaskStore() = default;
  TaskStore(const TaskStore &) = delete;
  TaskStore &operator=(const TaskStore &) = delete;
  ~TaskStore() { Clear(); }

  void Add(uint32_t slot, const std::string &model_name, const std::string &op_name,
           const std::string &op_type, uint64_t start, uint64_t end) {
    if (chunks_.empty() || chunks_.back().fill == chunks_.back().capacity) AddChunk();
    Chunk &chunk = chunks_.back();
    new (chunk.tasks + chunk.fill) ProfilingMetric{model_name, op_name, op_type, start, end};
    ++chunk.fill;
    if (runs_.empty() || runs_.back().slot != slot) runs_.push_back(Run{slot, 0});
    ++runs_.back().count;
  }

  // Moves every task into (*loops)[position[slot]], whose capacity is already
  // reserved, and releases the pages.
  void MoveInto(const std::vector<uint32_t> &position, LoopList *loops) {
    size_t run = 0;
    uint64_t left = runs_.empty() ? 0 : runs_[0].count;
    for (Chunk &chunk : chunks_) {
      for (size_t i = 0; i < chunk.fill; ++i) {
        while (left == 0) left = runs_[++run].count;
        --left;
        (*loops)[position[runs_[run].slot]].push_back(std::move(chunk.tasks[i]));
        chunk.tasks[i].~ProfilingMetric();
      }
      chunk.fill = 0;
      munmap(chunk.tasks, chunk.bytes);
      chunk.tasks = nullptr;
    }
    chunks_.clear();
    runs_.clear();
  }

  // Gives the unused end of the last page back to the system.
  void Trim() {
    if (chunks_.empty()) return;
    Chunk &chunk = chunks_.back();
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t used = (chunk.fill * sizeof(ProfilingMetric) + page - 1) / page * page;
    if (used >= chunk.bytes) return;
    munmap(reinterpret_cast<char *>(chunk.tasks) + used, chunk.bytes - used);
    chunk.bytes = used;
    chunk.capacity = chunk.fill;
  }

  // Moves the tasks of every store, in the order given, into
  // (*loops)[position[slot]] as MoveInto does, with up to `threads` threads
  // that each fill whole loops. A page goes back to the system as soon as
  // its last task has moved.
  static void MoveAllInto(
      const std::vector<std::pair<TaskStore *, const std::vector<uint32_t> *>> &stores,
      LoopList *loops, unsigned threads);

  void Clear() {
    for (Chunk &chunk : chunks_) {
      for (size_t i = 0; i < chunk.fill; ++i) chunk.tasks[i].~ProfilingMetric();
      if (chunk.tasks != nullptr) munmap(chunk.tasks, chunk.bytes);
    }
    chunks_.clear();
    runs_.clear();
  }

 private:
  // Chunks grow from one page to kChunkBytes, so a small profile (or a small
  // piece of a large one) maps little; they are populated at once, which
  // costs less than a fault per page.
  static constexpr size_t kFirstChunkBytes = size_t{4} << 10;
  static constexpr size_t kChunkBytes = size_t{1} << 20;

  struct Chunk {
    ProfilingMetric *tasks;
    size_t bytes;
    size_t capacity;
    size_t fill;
  };
  struct Run {
    uint32_t slot;
    uint64_t count;
  };

  void AddChunk() {
    const size_t bytes =
        chunks_.empty() ? kFirstChunkBytes : std::min(chunks_.back().bytes * 2, kChunkBytes);
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    chunks_.push_back(
        Chunk{static_cast<ProfilingMetric *>(memory), bytes, bytes / sizeof(ProfilingMetric), 0});
  }

  std::vector<Chunk> chunks_;
  std::vector<Run> runs_;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Levenshtein distance, ignoring case.
size_t Distance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The header cell most like `wanted` among those no field reads: the same
// name in another case, else the nearest within a third of its length.
const std::string *Closest(const std::string &wanted, const std::vector<std::string> &cells,
                           const std::vector<Role> &roles) {
  const std::string *best = nullptr;
  size_t best_distance = std::max<size_t>(1, wanted.size() / 3) + 1;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (roles[i] != Role::kSkip) continue;
    if (EqualIgnoringCase(cells[i], wanted)) return &cells[i];
    const size_t distance = Distance(cells[i], wanted);
    if (distance < best_distance) {
      best_distance = distance;
      best = &cells[i];
    }
  }
  return best;
}

// How the rows of one profile are read, as its header says.
struct Dialect {
  char separator = ',';
  std::vector<Role> roles;  // of each column
  size_t columns = 0;       // fields that the header has
  std::optional<TimeUnit> unit;
};

class ProfileParser {
 public:
  // Reads the header first, as options say. Without an interner the parser
  // keeps its own.
  ProfileParser(const std::string &source, const CsvOptions &options, Interner *interner)
      : options_(options), interner_(interner) {
    error_.source = source;
    dialect_.unit = options.timeUnit;
    if (interner_ == nullptr) {
      own_interner_ = std::make_unique<Interner>();
      interner_ = own_interner_.get();
    }
  }
  // Reads rows of a profile whose header gave `dialect`; the first row
  // consumed is line 1.
  ProfileParser(const std::string &source, const Dialect &dialect, Interner *interner)
      : dialect_(dialect), interner_(interner) {
    error_.source = source;
    header_read_ = true;
  }

  // Takes the complete records at the front of [begin, end) and returns how
  // many bytes they span. Without at_eof more text follows, so a record that
  // reaches end waits for it. With stop_at, no record starting at or after it
  // is taken. Check failed() afterwards.
  size_t Consume(const char *begin, const char *end, bool at_eof, const char *stop_at = nullptr);
  // Takes the header only.
  size_t ConsumeHeader(const char *begin, const char *end, bool at_eof);

  bool failed() const { return failed_; }
  const ProfileError &error() const { return error_; }
  const Dialect &dialect() const { return dialect_; }
  // The line of the next record.
  uint64_t line() const { return line_; }

  // After the whole text was consumed: the loops.
  bool Finish(LoopList *loops, std::vector<uint64_t> *loop_numbers = nullptr);

  // What the parallel reader joins.
  TaskStore &tasks() { return tasks_; }
  const std::map<uint64_t, uint32_t> &loop_slots() const { return loop_slots_; }
  const std::vector<size_t> &slot_sizes() const { return slot_sizes_; }

 private:
  enum class Status { kRecord, kNeedMore, kEnd, kError };

  // Where the scan stands; line and line_start move inside quoted fields.
  struct Cursor {
    const char *p;
    uint64_t line;
    const char *line_start;
  };

  // One field: its text, and what ended it.
  struct Field {
    const char *begin;
    const char *end;
    const char *stop;  // in the text: where the field ends, closing quote included
    bool last;         // ended by a line end or the end of the text, not a separator
  };

  // A text that every thread of a parse shares is copied into a buffer of
  // the thread's own after this many uses, so that the threads do not all
  // count references in the same place.
  static constexpr uint32_t kPrivateCopyAfter = 256;

  Status ScanField(Cursor *cursor, const char *end, bool at_eof, Field *field);
  Status ScanQuoted(Cursor *cursor, const char *end, bool at_eof, Field *field);
  Status ParseHeader(Cursor *cursor, const char *end, bool at_eof);
  Status ParseRecord(Cursor *cursor, const char *end, bool at_eof);
  // Parses one line with `Parse`, seeing at most kStreamLineLimit bytes of
  // it: a text without line ends (a file filled with zeros) is refused
  // there, as a stream is, instead of being read to its end.
  template <Status (ProfileParser::*Parse)(Cursor *, const char *, bool)>
  Status ParseLine(Cursor *cursor, const char *end, bool at_eof);
  uint32_t LoopSlot(uint64_t loop);
  const std::string &Text(Role role, const Field &field);
  Status Fail(uint64_t line, uint64_t column, std::string what);

  CsvOptions options_;
  Dialect dialect_;
  ProfileError error_;
  bool failed_ = false;
  bool header_read_ = false;
  uint64_t line_ = 1;    // line of the next record
  std::string scratch_;  // a quoted field with doubled quotes, unescaped

  std::unique_ptr<Interner> own_interner_;
  Interner *interner_;
  Interner::Entry *last_text_[3] = {nullptr, nullptr, nullptr};
  TaskStore tasks_;
  std::map<uint64_t, uint32_t> loop_slots_;
  std::vector<size_t> slot_sizes_;
  uint64_t last_loop_ = 0;
  uint32_t last_slot_ = UINT32_MAX;
};

ProfileParser::Status ProfileParser::Fail(uint64_t line, uint64_t column, std::string what) {
  failed_ = true;
  error_.line = line;
  error_.column = column;
  error_.what = std::move(what);
  return Status::kError;
}

ProfileParser::Status ProfileParser::ScanQuoted(Cursor *cursor, const char *end, bool at_eof,
                                                Field *field) {
  const char *open = cursor->p;
  const uint64_t open_line = cursor->line;
  const uint64_t open_column = static_cast<uint64_t>(open - cursor->line_start) + 1;
  const char *p = open + 1;
  bool escaped = false;
  scratch_.clear();
  for (;;) {
    const char *quote = static_cast<const char *>(std::memchr(p, '"', end - p));
    if (quote == nullptr) {
      if (!at_eof) return Status::kNeedMore;
      return Fail(open_line, open_column, "quoted field is not closed");
    }
    for (const char *q = static_cast<const char *>(std::memchr(p, '\n', quote - p)); q != nullptr;
         q = static_cast<const char *>(std::memchr(q + 1, '\n', quote - q - 1))) {
      ++cursor->line;
      cursor->line_start = q + 1;
    }
    if (quote + 1 == end && !at_eof) return Status::kNeedMore;
    if (quote + 1 < end && quote[1] == '"') {
      scratch_.append(p, quote + 1 - p);
      escaped = true;
      p = quote + 2;
      continue;
    }
    if (escaped) {
      scratch_.append(p, quote - p);
      field->begin = scratch_.data();
      field->end = scratch_.data() + scratch_.size();
    } else {
      field->begin = open + 1;
      field->end = quote;
    }
    field->stop = quote + 1;
    const char *after = quote + 1;
    if (after == end) {
      field->last = true;
      cursor->p = end;
      return Status::kRecord;
    }
    if (*after == '\r' && after + 1 == end && !at_eof) return Status::kNeedMore;
    if (*after == '\r' && (after + 1 == end || after[1] == '\n')) ++after;
    if (after == end || *after == dialect_.separator || *after == '\n') {
      field->last = after == end || *after == '\n';
      cursor->p = after == end ? end : after + 1;
      return Status::kRecord;
    }
    return Fail(cursor->line, static_cast<uint64_t>(after - cursor->line_start) + 1,
                "unexpected text after the closing quote of a field");
  }
}

inline ProfileParser::Status ProfileParser::ScanField(Cursor *cursor, const char *end, bool at_eof,
                                                      Field *field) {
  const char *p = cursor->p;
  if (p < end && *p == '"') return ScanQuoted(cursor, end, at_eof, field);
  const char *stop = FindDelimiter(p, end, dialect_.separator);
  if (stop == end && !at_eof) return Status::kNeedMore;
  field->begin = p;
  field->last = stop == end || *stop == '\n';
  field->end = stop;
  if (field->last && stop > p && stop[-1] == '\r') --field->end;
  field->stop = field->end;
  cursor->p = stop == end ? end : stop + 1;
  return Status::kRecord;
}

ProfileParser::Status ProfileParser::ParseHeader(Cursor *cursor, const char *end, bool at_eof) {
  static const char kByteOrderMark[] = "\xEF\xBB\xBF";
  const size_t available = static_cast<size_t>(end - cursor->p);
  if (available < 3 && !at_eof && std::memcmp(cursor->p, kByteOrderMark, available) == 0) {
    return Status::kNeedMore;
  }
  if (available >= 3 && std::memcmp(cursor->p, kByteOrderMark, 3) == 0) cursor->p += 3;
  if (cursor->p == end) {
    if (!at_eof) return Status::kNeedMore;
    return Fail(1, 1, "the profile is empty: no header line");
  }
  if (options_.delimiter != 0) {
    dialect_.separator = options_.delimiter;
  } else {
    // The separator that the header line has most of; a tie goes to the
    // first of comma, tab and semicolon.
    static const char kSeparators[] = {',', '\t', ';'};
    size_t counts[3] = {0, 0, 0};
    bool quoted = false;
    const char *p = cursor->p;
    for (; p < end; ++p) {
      if (*p == '"') {
        quoted = !quoted;
      } else if (!quoted) {
        if (*p == '\n') break;
        for (int i = 0; i < 3; ++i) counts[i] += *p == kSeparators[i];
      }
    }
    if (p == end && !at_eof) return Status::kNeedMore;
    int best = 0;
    for (int i = 1; i < 3; ++i) {
      if (counts[i] > counts[best]) best = i;
    }
    dialect_.separator = kSeparators[best];
  }
  std::vector<std::string> names;
  for (;;) {
    Field field;
    const Status status = ScanField(cursor, end, at_eof, &field);
    if (status != Status::kRecord) return status;
    names.emplace_back(field.begin, field.end);
    if (field.last) break;
  }

  std::string wanted[std::size(kColumns)];
  for (size_t i = 0; i < std::size(kColumns); ++i) wanted[i] = kColumns[i].name;
  for (const auto &mapping : options_.columns) {
    size_t i = 0;
    while (i < std::size(kColumns) && mapping.first != kColumns[i].name) ++i;
    if (i == std::size(kColumns)) {
      return Fail(0, 0,
                  "unknown field " + Quote(mapping.first) +
                      " in a column mapping: the fields are loop, model_name, op_name, op_type, "
                      "task_start_time and task_end_time");
    }
    wanted[i] = mapping.second;
  }
  std::vector<Role> &roles = dialect_.roles;
  roles.assign(names.size(), Role::kSkip);
  std::vector<size_t> missing;
  for (size_t i = 0; i < std::size(kColumns); ++i) {
    const auto found = std::find(names.begin(), names.end(), wanted[i]);
    const auto again = found == names.end() ? found : std::find(found + 1, names.end(), *found);
    if (found == names.end()) {
      missing.push_back(i);
    } else if (again != names.end()) {
      // Either could be meant: neither is taken.
      return Fail(1, 1,
                  "the header names the column " + Quote(*found) + " twice (cells " +
                      std::to_string(found - names.begin() + 1) + " and " +
                      std::to_string(again - names.begin() + 1) + "); rename one");
    } else if (roles[found - names.begin()] != Role::kSkip) {
      return Fail(1, 1,
                  "fields " + Quote(ColumnName(roles[found - names.begin()])) + " and " +
                      Quote(kColumns[i].name) + " both read the column " + Quote(*found));
    } else {
      roles[found - names.begin()] = kColumns[i].role;
    }
  }
  if (!missing.empty()) {
    std::string what = "missing column ";
    for (size_t i : missing) {
      if (i != missing.front()) what += ", ";
      what += Quote(wanted[i]);
      const std::string *closest = Closest(wanted[i], names, roles);
      if (closest != nullptr) what += " (closest: " + Quote(*closest) + ")";
    }
    constexpr size_t kListedCells = 32;
    what += "; the header has ";
    for (size_t i = 0; i < names.size() && i < kListedCells; ++i) {
      if (i > 0) what += ", ";
      what += Quote(names[i]);
    }
    if (names.size() > kListedCells) what += ", ...";
    const std::string *closest = Closest(wanted[missing.front()], names, roles);
    error_.hint = "When another column holds the field, name it: --column " +
                  std::string(kColumns[missing.front()].name) + "=" +
                  (closest != nullptr ? *closest : std::string("HEADER")) + ".";
    return Fail(1, 1, what);
  }
  dialect_.columns = names.size();
  return Status::kRecord;
}

uint32_t ProfileParser::LoopSlot(uint64_t loop) {
  if (loop == last_loop_ && last_slot_ != UINT32_MAX) return last_slot_;
  const auto inserted = loop_slots_.emplace(loop, static_cast<uint32_t>(slot_sizes_.size()));
  if (inserted.second) slot_sizes_.push_back(0);
  last_loop_ = loop;
  last_slot_ = inserted.first->second;
  return last_slot_;
}

inline const std::string &ProfileParser::Text(Role role, const Field &field) {
  Interner::Entry **last = &last_text_[static_cast<int>(role) - static_cast<int>(Role::kModelName)];
  Interner::Entry *found =
      interner_->InternAfter(last, field.begin, static_cast<size_t>(field.end - field.begin));
  if (found->shared && ++found->uses == kPrivateCopyAfter) {
    found->text = std::string(found->text.data(), found->text.size());
    found->shared = 0;
  }
  return found->text;
}

ProfileParser::Status ProfileParser::ParseRecord(Cursor *cursor, const char *end, bool at_eof) {
  if (cursor->p == end) return at_eof ? Status::kEnd : Status::kNeedMore;
  uint64_t numbers[3] = {0, 0, 0};  // loop, start, end
  const std::string *texts[3] = {nullptr, nullptr, nullptr};
  size_t index = 0;
  const char *stop = nullptr;
  std::string bad_number;
  uint64_t bad_line = 0;
  uint64_t bad_column = 0;
  bool decimal_stamp = false;
  const size_t columns = dialect_.columns;
  for (;; ++index) {
    const char *start = cursor->p;
    const uint64_t line = cursor->line;
    const char *line_start = cursor->line_start;
    Field field;
    const Status status = ScanField(cursor, end, at_eof, &field);
    if (status != Status::kRecord) return status;
    const Role role = index < columns ? dialect_.roles[index] : Role::kSkip;
    switch (role) {
      case Role::kSkip:
        break;
      case Role::kModelName:
      case Role::kOpName:
      case Role::kOpType:
        texts[static_cast<int>(role) - static_cast<int>(Role::kModelName)] = &Text(role, field);
        break;
      case Role::kLoop:
      case Role::kStartTime:
      case Role::kEndTime: {
        const int slot = role == Role::kLoop ? 0 : role == Role::kStartTime ? 1 : 2;
        const char *begin = field.begin;
        const char *finish = field.end;
        while (begin < finish && IsBlank(*begin)) ++begin;
        while (finish > begin && IsBlank(finish[-1])) --finish;
        const char *reason = nullptr;
        if (role == Role::kLoop || !dialect_.unit) {
          const NumberStatus parsed = ParseUnsigned(begin, finish, &numbers[slot]);
          if (parsed != NumberStatus::kOk) {
            reason = NumberStatusText(parsed);
          }
        } else {
          const StampError parsed = ParseStamp(begin, finish, *dialect_.unit, &numbers[slot]);
          if (parsed != StampError::kNone) reason = StampErrorText(parsed);
        }
        if (reason != nullptr && bad_number.empty()) {
          // Reported once the row is known to be whole: a short row is the
          // plainer fault.
          bad_number =
              std::string(ColumnName(role)) + " " +
              Quote(std::string_view(field.begin, static_cast<size_t>(field.end - field.begin))) +
              " " + reason;
          bad_line = line;
          bad_column = static_cast<uint64_t>(start - line_start) + 1;
          decimal_stamp =
              role != Role::kLoop && !dialect_.unit && std::find(begin, finish, '.') != finish;
        }
        break;
      }
    }
    stop = field.stop;
    if (field.last) break;
  }
  if (index + 1 < columns) {
    return Fail(cursor->line, static_cast<uint64_t>(stop - cursor->line_start) + 1,
                "short row: only " + std::to_string(index + 1) + " of the header's " +
                    std::to_string(columns) + " fields");
  }
  if (!bad_number.empty()) {
    if (decimal_stamp)
      error_.hint = "Stamps with decimals need their unit: --time-unit ns, us, ms or s.";
    return Fail(bad_line, bad_column, std::move(bad_number));
  }
  const uint32_t slot = LoopSlot(numbers[0]);
  ++slot_sizes_[slot];
  tasks_.Add(slot, *texts[0], *texts[1], *texts[2], numbers[1], numbers[2]);
  return Status::kRecord;
}

template <ProfileParser::Status (ProfileParser::*Parse)(ProfileParser::Cursor *, const char *,
                                                        bool)>
ProfileParser::Status ProfileParser::ParseLine(Cursor *cursor, const char *end, bool at_eof) {
  const bool bounded = static_cast<size_t>(end - cursor->p) > kStreamLineLimit;
  const Status status =
      (this->*Parse)(cursor, bounded ? cursor->p + kStreamLineLimit : end, at_eof && !bounded);
  return status == Status::kNeedMore && bounded ? Fail(line_, 1, kNoLineEnd) : status;
}

size_t ProfileParser::ConsumeHeader(const char *begin, const char *end, bool at_eof) {
  if (header_read_ || failed_) return 0;
  Cursor cursor{begin, line_, begin};
  if (ParseLine<&ProfileParser::ParseHeader>(&cursor, end, at_eof) != Status::kRecord) return 0;
  header_read_ = true;
  line_ = cursor.line + 1;
  return static_cast<size_t>(cursor.p - begin);
}

size_t ProfileParser::Consume(const char *begin, const char *end, bool at_eof,
                              const char *stop_at) {
  const char *done = begin + ConsumeHeader(begin, end, at_eof);
  if (!header_read_) return 0;
  while (!failed_ && (stop_at == nullptr || done < stop_at)) {
    Cursor cursor{done, line_, done};
    if (ParseLine<&ProfileParser::ParseRecord>(&cursor, end, at_eof) != Status::kRecord) break;
    done = cursor.p;
    line_ = cursor.line + 1;
  }
  return static_cast<size_t>(done - begin);
}

bool ProfileParser::Finish(LoopList *loops, std::vector<uint64_t> *loop_numbers) {
  loops->clear();
  if (loop_numbers != nullptr) loop_numbers->clear();
  if (failed_) {
    tasks_.Clear();
    return false;
  }
  std::vector<uint32_t> position(slot_sizes_.size());
  loops->resize(loop_slots_.size());
  size_t next = 0;
  for (const auto &loop : loop_slots_) {
    position[loop.second] = static_cast<uint32_t>(next);
    (*loops)[next].reserve(slot_sizes_[loop.second]);
    if (loop_numbers != nullptr) loop_numbers->push_back(loop.first);
    ++next;
  }
  tasks_.MoveInto(position, loops);
  return true;
}

// --- Parallel parse -----------------------------------------------------------

// The default chunk is at least this large, so that a small profile is read
// by one thread.
constexpr size_t kMinChunkBytes = size_t{4} << 20;
// Parsed text of a file mapping is handed back in steps of this size.
constexpr size_t kReleaseStep = size_t{1} << 20;

// Drops the pages of a read-only file mapping behind the parse; a page read
// again later is faulted in from the file.
class PageReleaser {
 public:
  PageReleaser(const char *from, bool enabled) : enabled_(enabled) {
    if (enabled_) released_ = AlignDown(from);
  }
  void Upto(const char *p) {
    if (!enabled_) return;
    const char *to = AlignDown(p);
    if (to <= released_) return;
    madvise(const_cast<char *>(released_), static_cast<size_t>(to - released_), MADV_DONTNEED);
    released_ = to;
  }

 private:
  static const char *AlignDown(const char *p) {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
  }
  bool enabled_;
  const char *released_ = nullptr;
};

void TaskStore::MoveAllInto(
    const std::vector<std::pair<TaskStore *, const std::vector<uint32_t> *>> &stores,
    LoopList *loops, unsigned threads) {
  // The tasks of one loop within one page, in file order per loop.
  struct Piece {
    Chunk *page;
    std::atomic<size_t> *left;  // tasks of the page still to move
    size_t first;
    size_t count;
  };
  std::vector<std::vector<Piece>> pieces(loops->size());
  size_t page_count = 0;
  for (const auto &store : stores) page_count += store.first->chunks_.size();
  std::unique_ptr<std::atomic<size_t>[]> left(new std::atomic<size_t>[page_count]);
  size_t next_page = 0;
  for (const auto &store : stores) {
    TaskStore &tasks = *store.first;
    size_t page = 0;
    size_t offset = 0;
    for (const Run &run : tasks.runs_) {
      for (uint64_t rest = run.count; rest > 0;) {
        Chunk &chunk = tasks.chunks_[page];
        if (offset == 0) left[next_page + page] = chunk.fill;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(rest, chunk.fill - offset));
        pieces[(*store.second)[run.slot]].push_back(
            Piece{&chunk, &left[next_page + page], offset, take});
        offset += take;
        rest -= take;
        if (offset == chunk.fill) {
          ++page;
          offset = 0;
        }
      }
    }
    next_page += tasks.chunks_.size();
  }

  std::atomic<size_t> next_loop{0};
  const auto work = [&] {
    for (size_t l = next_loop++; l < pieces.size(); l = next_loop++) {
      std::vector<ProfilingMetric> &loop = (*loops)[l];
      for (const Piece &piece : pieces[l]) {
        ProfilingMetric *task = piece.page->tasks + piece.first;
        for (size_t i = 0; i < piece.count; ++i, ++task) {
          loop.push_back(std::move(*task));
          task->~ProfilingMetric();
        }
        if (piece.left->fetch_sub(piece.count) == piece.count) {
          munmap(piece.page->tasks, piece.page->bytes);
        }
      }
    }
  };
  RunOnThreads(std::min<size_t>(threads, pieces.size()), work);
  for (const auto &store : stores) {
    store.first->chunks_.clear();
    store.first->runs_.clear();
  }
}

// Parses the records that start in [from, stop), from a record's start, with
// the rest of the text up to end at hand; returns where the parse stopped:
// the first record start at or after stop, or the fault.
const char *ParseRows(ProfileParser *parser, const char *from, const char *stop, const char *end,
                      bool release_pages) {
  PageReleaser pages(from, release_pages);
  const char *done = from;
  while (!parser->failed() && done < stop) {
    const char *step = release_pages && stop - done > static_cast<ptrdiff_t>(kReleaseStep)
                           ? done + kReleaseStep
                           : stop;
    const size_t used = parser->Consume(done, end, true, step);
    done += used;
    pages.Upto(done);
    if (used == 0) break;
  }
  return done;
}

// The first line start in [p, limit], or limit, for p in [body, limit].
const char *LineStart(const char *p, const char *body, const char *limit) {
  if (p == body) return p;
  const char *newline = static_cast<const char *>(std::memchr(p - 1, '\n', limit - (p - 1)));
  return newline == nullptr ? limit : newline + 1;
}

struct RowChunk {
  const char *start;  // where the chunk's rows begin at the earliest
  const char *from;   // where its parse began
  const char *to;     // where its parse stopped
  std::unique_ptr<ProfileParser> parser;
};

}  // namespace

std::string ProfileError::Message() const {
  if (inEvent) {
    return source + ": event " + std::to_string(event) + " at byte " + std::to_string(offset) +
           ": " + what;
  }
  if (line == 0) return source + ": " + what;
  return source + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what;
}

bool ParseProfile(const char *data, size_t size, const std::string &source,
                  const CsvOptions &options, Profile *profile, ProfileError *error) {
  *profile = Profile();
  profile->nanoseconds = options.timeUnit.has_value();
  ProfileParser parser(source, options, nullptr);
  parser.Consume(data, data + size, true);
  if (!parser.Finish(&profile->loops, &profile->loopNumbers)) {
    *error = parser.error();
    return false;
  }
  return true;
}

bool ParseProfile(const char *data, size_t size, const std::string &source, LoopList *loops,
                  ProfileError *error) {
  Profile profile;
  const bool ok = ParseProfile(data, size, source, CsvOptions(), &profile, error);
  *loops = std::move(profile.loops);
  return ok;
}

// Each chunk is parsed from the first line start in it, a guess: a quoted
// field may hold line breaks. The guess is checked in file order against
// where the parse of the chunk before it truly stopped, and a chunk whose
// guess was wrong is parsed again from there; so every chunk is taken from a
// true record start, and the join gives exactly what one parse gives.
bool ParseProfileParallel(const char *data, size_t size, const std::string &source,
                          const CsvOptions &options, unsigned threads, size_t chunk_size,
                          bool release_pages, Profile *profile, ProfileError *error) {
  *profile = Profile();
  profile->nanoseconds = options.timeUnit.has_value();
  const char *end = data + size;
  ProfileParser head(source, options, nullptr);
  const char *body = data + head.ConsumeHeader(data, end, true);
  if (head.failed()) {
    *error = head.error();
    return false;
  }
  if (threads == 0) threads = 1;
  const size_t body_size = static_cast<size_t>(end - body);
  const bool chunks_given = chunk_size != 0;
  if (!chunks_given) chunk_size = std::max(kMinChunkBytes, body_size / (size_t{threads} * 4) + 1);
  const size_t count = body_size == 0 ? 0 : (body_size - 1) / chunk_size + 1;
  if (count <= 1 || (threads == 1 && !chunks_given)) {
    ParseRows(&head, body, end, end, release_pages);
    if (!head.Finish(&profile->loops, &profile->loopNumbers)) {
      *error = head.error();
      return false;
    }
    return true;
  }

  std::vector<RowChunk> chunks(count);
  for (size_t k = 0; k < count; ++k) chunks[k].start = body + k * chunk_size;
  const auto chunk_stop = [&](size_t k) { return k + 1 < count ? chunks[k + 1].start : end; };
  const auto parse_chunk = [&](size_t k, const char *from, Interner *interner) {
    RowChunk &chunk = chunks[k];
    chunk.from = from;
    chunk.parser = std::make_unique<ProfileParser>(source, head.dialect(), interner);
    chunk.to = ParseRows(chunk.parser.get(), from, chunk_stop(k), end, release_pages);
    chunk.parser->tasks().Trim();
  };
  const auto guess = [&](size_t k, Interner *interner) {
    // A chunk without a line start of its own has no rows to guess.
    parse_chunk(k, LineStart(chunks[k].start, body, chunk_stop(k)), interner);
  };

  const size_t workers = std::min<size_t>(threads, count);
  SharedTexts shared;
  if (workers <= 1) {
    Interner interner;
    for (size_t k = 0; k < count; ++k) guess(k, &interner);
  } else {
    std::atomic<size_t> next{0};
    RunOnThreads(workers, [&] {
      try {
        Interner interner(&shared);
        for (size_t k = next++; k < count; k = next++) guess(k, &interner);
      } catch (...) {
        next = count;  // the others stop at their next chunk
        throw;
      }
    });
  }

  // Check the guesses in file order; the first fault in the file wins.
  Interner again(workers > 1 ? &shared : nullptr);
  const char *expected = body;
  uint64_t line = head.line();
  for (size_t k = 0; k < count; ++k) {
    RowChunk &chunk = chunks[k];
    if (chunk.from != expected) parse_chunk(k, expected, &again);
    if (chunk.parser->failed()) {
      *error = chunk.parser->error();
      error->line += line - 1;
      return false;
    }
    line += chunk.parser->line() - 1;
    expected = chunk.to;
  }

  std::map<uint64_t, uint64_t> totals;
  for (RowChunk &chunk : chunks) {
    for (const auto &loop : chunk.parser->loop_slots()) {
      totals[loop.first] += chunk.parser->slot_sizes()[loop.second];
    }
  }
  std::map<uint64_t, uint32_t> index;
  LoopList &loops = profile->loops;
  loops.resize(totals.size());
  for (const auto &loop : totals) {
    const uint32_t at = static_cast<uint32_t>(index.size());
    index.emplace(loop.first, at);
    loops[at].reserve(loop.second);
    profile->loopNumbers.push_back(loop.first);
  }
  std::vector<std::vector<uint32_t>> positions(count);
  std::vector<std::pair<TaskStore *, const std::vector<uint32_t> *>> stores;
  for (size_t k = 0; k < count; ++k) {
    ProfileParser &parser = *chunks[k].parser;
    positions[k].resize(parser.slot_sizes().size());
    for (const auto &loop : parser.loop_slots()) positions[k][loop.second] = index[loop.first];
    stores.emplace_back(&parser.tasks(), &positions[k]);
  }
  TaskStore::MoveAllInto(stores, &loops, threads);
  return true;
}

bool ReadProfileStream(const ByteReader &read, const std::string &source, const CsvOptions &options,
                       Profile *profile, ProfileError *error) {
  *profile = Profile();
  profile->nanoseconds = options.timeUnit.has_value();
  ProfileParser parser(source, options, nullptr);
  size_t capacity = kBlockSize;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  size_t fill = 0;
  bool at_eof = false;
  while (!at_eof) {
    std::string why;
    const long got = read(buffer.get() + fill, capacity - fill, &why);
    if (got < 0) {
      *error = ProfileError{source, 0, 0, why};
      return false;
    }
    at_eof = got == 0;
    fill += static_cast<size_t>(got);
    if (!at_eof && fill < capacity) continue;  // fill the block before parsing
    const size_t used = parser.Consume(buffer.get(), buffer.get() + fill, at_eof);
    if (parser.failed()) break;
    std::memmove(buffer.get(), buffer.get() + used, fill - used);
    fill -= used;
    if (fill == capacity) {  // one record longer than the buffer
      if (capacity >= kStreamLineLimit) {
        *error = ProfileError{source, parser.line(), 1, kNoLineEnd};
        return false;
      }
      std::unique_ptr<char[]> larger(new char[capacity * 2]);
      std::memcpy(larger.get(), buffer.get(), fill);
      buffer = std::move(larger);
      capacity *= 2;
    }
  }
  buffer.reset();
  if (!parser.Finish(&profile->loops, &profile->loopNumbers)) {
    *error = parser.error();
    return false;
  }
  return true;
}

bool ReadProfileFd(int fd, const std::string &source, LoopList *loops, ProfileError *error) {
  return ReadProfileFd(fd, source, loops, nullptr, error);
}

bool ReadProfileFd(int fd, const std::string &source, LoopList *loops,
                   std::vector<uint64_t> *loop_numbers, ProfileError *error) {
  Profile profile;
  const bool ok = ReadProfileStream(FdReader(fd), source, CsvOptions(), &profile, error);
  *loops = std::move(profile.loops);
  if (loop_numbers != nullptr) *loop_numbers = std::move(profile.loopNumbers);
  return ok;
}

bool ReadProfile(const std::string &path, LoopList *loops, ProfileError *error) {
  return ReadProfile(path, loops, nullptr, error);
}

bool ReadProfile(const std::string &path, Profile *profile, ProfileError *error) {
  *profile = Profile();
  return ReadProfile(path, &profile->loops, &profile->loopNumbers, error);
}

bool ReadProfile(const std::string &path, LoopList *loops, std::vector<uint64_t> *loop_numbers,
                 ProfileError *error) {
  if (path == "-") return ReadProfileFd(STDIN_FILENO, "<stdin>", loops, loop_numbers, error);
  InputFile file;
  if (!file.Open(path, InputFile::Kind::kStream)) {
    loops->clear();
    *error = ProfileError{path, 0, 0, std::string("cannot open: ") + std::strerror(file.error())};
    return false;
  }
  posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return ReadProfileFd(file.fd(), path, loops, loop_numbers, error);
}

}  // namespace tools
}  // namespace vemra
