// The CSV reader's parser and the store of the tasks it reads, shared by the
// sequential and the parallel parse. Internal to the profile readers.
#ifndef VEMRA_TOOLS_INPUTS_CSV_PARSER_H_
#define VEMRA_TOOLS_INPUTS_CSV_PARSER_H_

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/inputs/intern.h"
#include "tools/inputs/profile_reader.h"

namespace vemra {
namespace tools {
namespace csv {

enum class Role : uint8_t { kSkip, kLoop, kModelName, kOpName, kOpType, kStartTime, kEndTime };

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

// How the rows of one profile are read, as its header says.
struct Dialect {
  char separator = ',';
  std::vector<Role> roles;  // of each column
  size_t columns = 0;       // fields that the header has
  std::optional<TimeUnit> unit;
  std::string onlyOpType;  // CsvOptions::onlyOpType
};

class ProfileParser {
 public:
  // Reads the header first, as options say. Without an interner the parser
  // keeps its own.
  ProfileParser(const std::string &source, const CsvOptions &options, Interner *interner)
      : options_(options), interner_(interner) {
    error_.source = source;
    dialect_.unit = options.timeUnit;
    dialect_.onlyOpType = options.onlyOpType;
    kept_type_ = std::string(options.onlyOpType.data(), options.onlyOpType.size());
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
    // A buffer of this parser's own: the kept tasks copy it.
    kept_type_ = std::string(dialect.onlyOpType.data(), dialect.onlyOpType.size());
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

  // After the whole text was consumed: the profile's loops and loop values;
  // when only one op type is kept, also each loop's task count. False on a
  // fault (failed()), and when the kept tasks cannot stand for the profile:
  // the parse was abandoned(), or a loop has no kept task.
  bool Finish(Profile *profile);

  // Only one op type is kept.
  bool filtering() const { return !dialect_.onlyOpType.empty(); }
  // While filtering: the parse stopped at a task of another model than the
  // first one it read (the profile must then be read with every task).
  bool abandoned() const { return abandoned_; }
  // The model of the first row read, while filtering; empty before.
  const std::string &model() const { return model_; }

  // What the parallel reader joins.
  TaskStore &tasks() { return tasks_; }
  const std::map<uint64_t, uint32_t> &loop_slots() const { return loop_slots_; }
  // The tasks of each slot's loop, and those stored (all, unless filtering).
  const std::vector<size_t> &slot_sizes() const { return slot_sizes_; }
  const std::vector<size_t> &kept_sizes() const { return filtering() ? kept_sizes_ : slot_sizes_; }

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
  // A text of a row, where the row's parse left it.
  struct TextView {
    const char *begin;
    const char *end;
  };
  // Takes a row without quotes whose fields are all well formed, the common
  // case, in one pass over its bytes; false, having changed nothing, for any
  // other row, which ParseRecord() then reads field by field.
  bool TakePlainRow(Cursor *cursor, const char *end);
  const char *NumberOf(Role role, const char *begin, const char *end, uint64_t *value) const;
  // Counts the row in its loop and keeps it as a task; while filtering, only
  // a row of the kept op type, and a row of another model abandons the parse.
  void StoreRow(const uint64_t numbers[3], const TextView texts[3]);
  // Parses one line with `Parse`, seeing at most kStreamLineLimit bytes of
  // it: a text without line ends (a file filled with zeros) is refused
  // there, as a stream is, instead of being read to its end.
  template <Status (ProfileParser::*Parse)(Cursor *, const char *, bool)>
  Status ParseLine(Cursor *cursor, const char *end, bool at_eof);
  uint32_t LoopSlot(uint64_t loop);
  const std::string &Text(Role role, const char *begin, const char *end);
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
  std::vector<size_t> kept_sizes_;  // while filtering
  std::string kept_type_;
  std::string model_;
  std::string unescaped_[3];  // a row's texts that had doubled quotes
  bool abandoned_ = false;
  uint64_t last_loop_ = 0;
  uint32_t last_slot_ = UINT32_MAX;
};

// The options with every task kept.
CsvOptions EveryTask(const CsvOptions &options);

// A profile with nothing read yet, its stamps in the unit `options` give.
inline Profile StartProfile(const CsvOptions &options) {
  Profile profile;
  profile.writtenIn = options.timeUnit;
  return profile;
}

}  // namespace csv
}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_CSV_PARSER_H_
