#include "profile_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace vemra {
namespace tools {
namespace {

// Read size of one block; a record longer than the buffer grows it.
constexpr size_t kBlockSize = size_t{4} << 20;
// Longest field text quoted in a message.
constexpr size_t kQuotedTextLimit = 64;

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

// Finds the first ',' or '\n' in [p, end), or end. Eight bytes at a time:
// a byte equal to the target turns into zero after the xor, and the
// (x - 0x01..) & ~x test flags the lowest zero byte exactly (false flags only
// appear above a true one), so the lowest flag of either test is the answer.
inline const char *FindDelimiter(const char *p, const char *end) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  constexpr uint64_t kCommas = kOnes * ',';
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
  while (p < end && *p != ',' && *p != '\n') ++p;
  return p;
}

uint64_t HashBytes(const char *p, size_t n) {
  constexpr uint64_t kMul = 0xbf58476d1ce4e5b9ULL;
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ (n * 0xff51afd7ed558ccdULL);
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  for (size_t i = 0; i < n; ++i) tail |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  h = (h ^ tail) * kMul;
  h ^= h >> 32;
  h *= 0x94d049bb133111ebULL;
  return h ^ (h >> 29);
}

// One string per distinct text; the tasks copy it, which with the
// reference-counted string shares its buffer.
class Interner {
 public:
  struct Entry {
    std::string text;
    // The text that followed this one in its column the last time: the tasks
    // of every loop repeat the same op names in the same order, so this
    // usually finds the next text without a table lookup.
    Entry *next = nullptr;
  };

  Interner() : slots_(1024) {}

  Entry *Intern(const char *data, size_t size) {
    const uint64_t hash = HashBytes(data, size);
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot &slot = slots_[i];
      if (slot.entry == nullptr) {
        entries_.push_back(Entry{std::string(data, size), nullptr});
        slot = {hash, &entries_.back()};
        if (++used_ * 2 > slots_.size()) Grow();
        return &entries_.back();
      }
      if (slot.hash == hash && Equal(slot.entry->text, data, size)) return slot.entry;
    }
  }

  static bool Equal(const std::string &text, const char *data, size_t size) {
    return text.size() == size && std::memcmp(text.data(), data, size) == 0;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    Entry *entry = nullptr;
  };

  void Grow() {
    std::vector<Slot> slots(slots_.size() * 2);
    const size_t mask = slots.size() - 1;
    for (const Slot &slot : slots_) {
      if (slot.entry == nullptr) continue;
      size_t i = slot.hash & mask;
      while (slots[i].entry != nullptr) i = (i + 1) & mask;
      slots[i] = slot;
    }
    slots_.swap(slots);
  }

  std::deque<Entry> entries_;  // stable addresses
  std::vector<Slot> slots_;    // open addressing, size a power of two
  size_t used_ = 0;
};

// The tasks in file order, each with the slot of its loop, in pages mapped
// from the system. The pages go back one by one while the tasks move into
// their loops' vectors, so the tasks are never held twice.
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
    chunk.slots[chunk.fill] = slot;
    ++chunk.fill;
  }

  // Moves every task into (*loops)[position[slot]], whose capacity is already
  // reserved, and releases the pages.
  void MoveInto(const std::vector<uint32_t> &position, LoopList *loops) {
    for (Chunk &chunk : chunks_) {
      for (size_t i = 0; i < chunk.fill; ++i) {
        (*loops)[position[chunk.slots[i]]].push_back(std::move(chunk.tasks[i]));
        chunk.tasks[i].~ProfilingMetric();
      }
      chunk.fill = 0;
      munmap(chunk.tasks, chunk.bytes);
      chunk.tasks = nullptr;
    }
    chunks_.clear();
  }

  void Clear() {
    for (Chunk &chunk : chunks_) {
      for (size_t i = 0; i < chunk.fill; ++i) chunk.tasks[i].~ProfilingMetric();
      if (chunk.tasks != nullptr) munmap(chunk.tasks, chunk.bytes);
    }
    chunks_.clear();
  }

 private:
  // Chunks grow from kFirstChunkBytes to kChunkBytes, so a small profile
  // maps little; they are populated at once, which costs less than a fault
  // per page.
  static constexpr size_t kFirstChunkBytes = size_t{64} << 10;
  static constexpr size_t kChunkBytes = size_t{1} << 20;
  static constexpr size_t kTaskBytes = sizeof(ProfilingMetric) + sizeof(uint32_t);

  struct Chunk {
    ProfilingMetric *tasks;
    uint32_t *slots;  // loop slot of each task, behind the tasks
    size_t bytes;
    size_t capacity;
    size_t fill;
  };

  void AddChunk() {
    const size_t bytes =
        chunks_.empty() ? kFirstChunkBytes : std::min(chunks_.back().bytes * 2, kChunkBytes);
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    const size_t capacity = bytes / kTaskBytes;
    ProfilingMetric *tasks = static_cast<ProfilingMetric *>(memory);
    chunks_.push_back(
        Chunk{tasks, reinterpret_cast<uint32_t *>(tasks + capacity), bytes, capacity, 0});
  }

  std::vector<Chunk> chunks_;
};

enum class NumberStatus { kOk, kNotNumber, kOverflow };

NumberStatus ParseUnsigned(const char *p, const char *end, uint64_t *value) {
  // Up to 19 digits cannot overflow; only a 20th needs the checked step.
  constexpr ptrdiff_t kSafeDigits = 19;
  if (p == end) return NumberStatus::kNotNumber;
  const char *safe_end = end - p > kSafeDigits ? p + kSafeDigits : end;
  uint64_t v = 0;
  for (; p < safe_end; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) return NumberStatus::kNotNumber;
    v = v * 10 + digit;
  }
  bool overflow = false;
  for (; p < end; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) return NumberStatus::kNotNumber;
    overflow |= __builtin_mul_overflow(v, uint64_t{10}, &v);
    overflow |= __builtin_add_overflow(v, uint64_t{digit}, &v);
  }
  if (overflow) return NumberStatus::kOverflow;
  *value = v;
  return NumberStatus::kOk;
}

std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  if (text.size() > kQuotedTextLimit) {
    quoted.append(text.data(), kQuotedTextLimit).append("...");
  } else {
    quoted.append(text.data(), text.size());
  }
  return quoted + "\"";
}

class ProfileParser {
 public:
  explicit ProfileParser(const std::string &source) { error_.source = source; }

  // Takes the complete records at the front of [begin, end) and returns how
  // many bytes they span. Without at_eof more text follows, so a record that
  // reaches end waits for it. Check failed() afterwards.
  size_t Consume(const char *begin, const char *end, bool at_eof);

  bool failed() const { return failed_; }
  const ProfileError &error() const { return error_; }

  // After the whole text was consumed: the header check and the loops.
  bool Finish(LoopList *loops, std::vector<uint64_t> *loop_numbers = nullptr);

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
    bool last;         // ended by a line end or the end of the text, not a comma
  };

  Status ScanField(Cursor *cursor, const char *end, bool at_eof, Field *field);
  Status ScanQuoted(Cursor *cursor, const char *end, bool at_eof, Field *field);
  Status ParseHeader(Cursor *cursor, const char *end, bool at_eof);
  Status ParseRecord(Cursor *cursor, const char *end, bool at_eof);
  uint32_t LoopSlot(uint64_t loop);
  const std::string &Text(Role role, const Field &field);
  Status Fail(uint64_t line, uint64_t column, std::string what);

  ProfileError error_;
  bool failed_ = false;
  bool header_read_ = false;
  uint64_t line_ = 1;  // line of the next record
  std::vector<Role> roles_;
  size_t columns_ = 0;   // fields that the header has
  std::string scratch_;  // a quoted field with doubled quotes, unescaped

  Interner interner_;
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
    if (after == end || *after == ',' || *after == '\n') {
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
  const char *stop = FindDelimiter(p, end);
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
  if (cursor->p == end) {
    if (!at_eof) return Status::kNeedMore;
    return Fail(1, 1, "the profile is empty: no header line");
  }
  std::vector<std::string> names;
  for (;;) {
    Field field;
    const Status status = ScanField(cursor, end, at_eof, &field);
    if (status != Status::kRecord) return status;
    names.emplace_back(field.begin, field.end);
    if (field.last) break;
  }
  roles_.assign(names.size(), Role::kSkip);
  std::string missing;
  for (const Column &column : kColumns) {
    const auto found = std::find(names.begin(), names.end(), column.name);
    if (found == names.end()) {
      missing += missing.empty() ? "missing column " : ", ";
      missing += Quote(column.name);
    } else {
      roles_[found - names.begin()] = column.role;
    }
  }
  if (!missing.empty()) return Fail(1, 1, missing);
  columns_ = names.size();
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
  Interner::Entry *&last = last_text_[static_cast<int>(role) - static_cast<int>(Role::kModelName)];
  const size_t size = static_cast<size_t>(field.end - field.begin);
  if (last != nullptr && Interner::Equal(last->text, field.begin, size)) return last->text;
  Interner::Entry *found = last != nullptr ? last->next : nullptr;
  if (found == nullptr || !Interner::Equal(found->text, field.begin, size)) {
    found = interner_.Intern(field.begin, size);
    if (last != nullptr) last->next = found;
  }
  last = found;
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
  for (;; ++index) {
    const char *start = cursor->p;
    const uint64_t line = cursor->line;
    const char *line_start = cursor->line_start;
    Field field;
    const Status status = ScanField(cursor, end, at_eof, &field);
    if (status != Status::kRecord) return status;
    const Role role = index < columns_ ? roles_[index] : Role::kSkip;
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
        const NumberStatus parsed = ParseUnsigned(field.begin, field.end, &numbers[slot]);
        if (parsed != NumberStatus::kOk && bad_number.empty()) {
          // Reported once the row is known to be whole: a short row is the
          // plainer fault.
          bad_number =
              std::string(ColumnName(role)) + " " +
              Quote(std::string_view(field.begin, static_cast<size_t>(field.end - field.begin))) +
              (parsed == NumberStatus::kOverflow ? " overflows an unsigned 64-bit integer"
                                                 : " is not an unsigned integer");
          bad_line = line;
          bad_column = static_cast<uint64_t>(start - line_start) + 1;
        }
        break;
      }
    }
    stop = field.stop;
    if (field.last) break;
  }
  if (index + 1 < columns_) {
    return Fail(cursor->line, static_cast<uint64_t>(stop - cursor->line_start) + 1,
                "short row: only " + std::to_string(index + 1) + " of the header's " +
                    std::to_string(columns_) + " fields");
  }
  if (!bad_number.empty()) return Fail(bad_line, bad_column, std::move(bad_number));
  const uint32_t slot = LoopSlot(numbers[0]);
  ++slot_sizes_[slot];
  tasks_.Add(slot, *texts[0], *texts[1], *texts[2], numbers[1], numbers[2]);
  return Status::kRecord;
}

size_t ProfileParser::Consume(const char *begin, const char *end, bool at_eof) {
  const char *done = begin;
  while (!failed_) {
    Cursor cursor{done, line_, done};
    const Status status =
        header_read_ ? ParseRecord(&cursor, end, at_eof) : ParseHeader(&cursor, end, at_eof);
    if (status != Status::kRecord) break;
    header_read_ = true;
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

}  // namespace

std::string ProfileError::Message() const {
  if (inEvent) {
    return source + ": event " + std::to_string(event) + " at byte " + std::to_string(offset) +
           ": " + what;
  }
  if (line == 0) return source + ": " + what;
  return source + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what;
}

bool ParseProfile(const char *data, size_t size, const std::string &source, LoopList *loops,
                  ProfileError *error) {
  ProfileParser parser(source);
  parser.Consume(data, data + size, true);
  if (!parser.Finish(loops)) {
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
  loops->clear();
  ProfileParser parser(source);
  size_t capacity = kBlockSize;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  size_t fill = 0;
  bool at_eof = false;
  while (!at_eof) {
    const ssize_t got = read(fd, buffer.get() + fill, capacity - fill);
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = ProfileError{source, 0, 0, std::string("cannot read: ") + std::strerror(errno)};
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
      std::unique_ptr<char[]> larger(new char[capacity * 2]);
      std::memcpy(larger.get(), buffer.get(), fill);
      buffer = std::move(larger);
      capacity *= 2;
    }
  }
  buffer.reset();
  if (!parser.Finish(loops, loop_numbers)) {
    *error = parser.error();
    return false;
  }
  return true;
}

bool ReadProfile(const std::string &path, LoopList *loops, ProfileError *error) {
  return ReadProfile(path, loops, nullptr, error);
}

bool ReadProfile(const std::string &path, Profile *profile, ProfileError *error) {
  return ReadProfile(path, &profile->loops, &profile->loopNumbers, error);
}

bool ReadProfile(const std::string &path, LoopList *loops, std::vector<uint64_t> *loop_numbers,
                 ProfileError *error) {
  if (path == "-") return ReadProfileFd(STDIN_FILENO, "<stdin>", loops, loop_numbers, error);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    loops->clear();
    *error = ProfileError{path, 0, 0, std::string("cannot open: ") + std::strerror(errno)};
    return false;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const bool ok = ReadProfileFd(fd, path, loops, loop_numbers, error);
  close(fd);
  return ok;
}

}  // namespace tools
}  // namespace vemra
