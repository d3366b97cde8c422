// The parts of the trace reader: which members of an event are read (the
// mapping), what one worker finds in its share of the events (the event
// reader), and what the events make once all are read (the loops).
// Internal to the reader.
#ifndef VEMRA_TOOLS_INPUTS_TRACE_PARTS_H_
#define VEMRA_TOOLS_INPUTS_TRACE_PARTS_H_

// simdjson's library is built with the new string ABI and this tree with the
// old one: only its string_view, padded_string_view and char-pointer calls
// are used, never one that takes or returns a std::string.
#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/input_rules.h"
#include "tools/inputs/intern.h"
#include "tools/inputs/number.h"
#include "tools/inputs/profile_reader.h"
#include "tools/inputs/trace_reader.h"

namespace vemra {
namespace tools {
namespace trace {

namespace od = simdjson::ondemand;

// Bytes of events parsed as one piece: large enough that a piece's set-up is
// nothing beside it, small enough for the caches.
constexpr size_t kPieceBytes = size_t{256} << 10;
// A worker gets at least this many pieces, or the trace is read on fewer
// threads.
constexpr size_t kPiecesPerThread = 4;
constexpr char kPidTidSeparator = '\x1f';
// The op type the library reads as a redirect task.
using rules::kRedirectOpType;

enum Field { kLoop, kModelName, kOpName, kOpType, kStart, kEnd, kFieldCount };
inline constexpr const char *const *kFieldNames = kTaskFieldNames;
static_assert(std::size(kTaskFieldNames) == kFieldCount);
inline constexpr int kTextFields[] = {kModelName, kOpName, kOpType};

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline const char *SkipSpace(const char *p, const char *end) {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

using Entry = Interner::Entry;

// The loop number in a span's name: its last run of decimal digits.
inline bool NumberInName(const std::string &name, uint64_t *number) {
  size_t end = name.size();
  while (end > 0 && (name[end - 1] < '0' || name[end - 1] > '9')) --end;
  size_t begin = end;
  while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
  return begin < end && ParseUnsigned(std::string_view(name).substr(begin, end - begin), number) ==
                            NumberStatus::kOk;
}

// --- Which members of an event are read (trace_mapping.cc) -----------------

// The members read from an event as a tree of keys; a node with a slot
// captures the value found there.
struct PathNode {
  static constexpr int kBuckets = 64;
  struct Child {
    std::string key;
    int node;
    int next;  // the next child in the same bucket, or -1
  };
  std::vector<Child> children;
  int slot = -1;
  // The first child whose key hashes to the bucket: most keys of an event
  // differ in their first two bytes.
  int buckets[kBuckets];

  PathNode() { std::fill(buckets, buckets + kBuckets, -1); }

  // The bucket of the key whose text (after its opening quote) is at raw; a
  // one-byte key is followed by its closing quote.
  static int Bucket(const char *raw) {
    return (static_cast<unsigned char>(raw[0]) + 3 * static_cast<unsigned char>(raw[1])) &
           (kBuckets - 1);
  }
  void Add(const std::string &key, int node) {
    const std::string quoted = key + '"';
    const int bucket = Bucket(quoted.c_str());
    children.push_back(Child{key, node, buckets[bucket]});
    buckets[bucket] = static_cast<int>(children.size()) - 1;
  }
};

// What the name of an event makes it, by the patterns of the options.
enum NameKind : uint8_t { kLoopSpanName = 1, kRedirectName = 2 };

struct Mapping {
  std::vector<PathNode> nodes{1};  // nodes[0]: the event itself
  std::vector<std::string> slot_paths;
  int ph = -1;
  int dur = -1;
  int pid = -1;
  int tid = -1;
  // The slots of each field, in the order they are tried.
  std::vector<int> fields[kFieldCount];
  bool start_mapped = false;
  bool end_mapped = false;
  // Slots read for begin/end events only (pid and tid, unless a field
  // maps to them): a complete event need not capture them.
  std::vector<bool> pair_only;

  // A value given to a field by the options instead of a member
  // (--set); its text, or for the loop its number.
  bool constant[kFieldCount] = {};
  std::string constant_text[kFieldCount];
  uint64_t constant_loop = 0;
  // A text given to model_name or op_type where an event has no member for
  // it (TraceOptions::fallbacks).
  bool fallback[kFieldCount] = {};
  std::string fallback_text[kFieldCount];
  // Members that an event must hold for it to be a task: any of the values
  // of each.
  struct Filter {
    int slot;
    std::vector<std::string> values;
  };
  std::vector<Filter> filters;
  std::string loop_span;  // glob of the names of the loop spans; empty: the loop field
  std::string redirect;   // glob of the names of the redirect tasks
  TimeUnit stamp_unit = TimeUnit::kMicrosecond;  // of ts and dur
  // The op type of the tasks stored; empty: every task.
  std::string only_op_type;
  bool filtering() const { return !only_op_type.empty(); }
  // A bit for each filter (at most 32).
  uint32_t AllFilters() const {
    return filters.size() >= 32 ? ~uint32_t{0} : (uint32_t{1} << filters.size()) - 1;
  }
  bool span_mode() const { return !loop_span.empty(); }
  bool named_kinds() const { return !loop_span.empty() || !redirect.empty(); }

  // The slot of a valid path, added when new.
  int Slot(const std::string &path);
  // "looked for \"args.op_type\", \"cat\""
  std::string LookedFor(int field) const;
  // Whether the slot's path is a member of args.
  bool InArgs(int slot) const { return slot_paths[slot].compare(0, 5, "args.") == 0; }
  // For a begin/end pair that both give a field from the same path: the
  // end event's value wins for a member of args, as the format merges them;
  // the begin event's otherwise.
  bool EndWins(int field, int rank) const {
    return !constant[field] && InArgs(fields[field][rank]);
  }
  // What the name makes an event: NameKind bits.
  uint8_t KindOfName(const std::string &name) const;
};

// The mapping of the options, or false with *why.
bool BuildMapping(const TraceOptions &options, Mapping *mapping, std::string *why);

// --- What the events give (trace_events.cc) ---------------------------------

// A task of a begin/end pair, with the index of its begin event.
struct PairTask {
  ProfilingMetric task;
  uint64_t index;
};

// A begin or end event, kept until the pairs are matched.
struct PairEvent {
  bool begin;
  // For each field, the position in the field's paths of the one that gave
  // its value, or -1 for none.
  int8_t rank[kFieldCount];
  // The filters whose member the event holds, and those it matches.
  uint32_t filter_present;
  uint32_t filter_match;
  uint64_t index;
  uint64_t offset;
  const Entry *thread;  // "pid\x1ftid"
  uint64_t loop;
  uint64_t start;
  uint64_t end;
  const Entry *texts[3];
};

// The tasks of one loop that one reader found, in file order, each with the
// index of its event.
struct LoopSlot {
  struct Mark {
    size_t count;
    uint64_t first_start;
    uint64_t last_start;
    bool sorted;
    // Tasks of the loop that were counted, not stored (Mapping::filtering).
    size_t counted;
  };
  uint64_t loop = 0;
  std::vector<ProfilingMetric> tasks;
  std::vector<uint64_t> indexes;
  // With loop spans, the pid of each task; its loop is found once every
  // span is known.
  std::vector<std::string_view> pids;
  // With loop spans, the pid and start of each task only counted.
  std::vector<std::string_view> counted_pids;
  std::vector<uint64_t> counted_starts;
  Mark mark{0, 0, 0, true, 0};  // count: tasks.size()

  // A task after those of the slot, with the index of its event.
  void Add(ProfilingMetric &&task, uint64_t index) {
    const uint64_t start = task.taskStartTime;
    if (mark.count == 0) {
      mark.first_start = start;
    } else if (start < mark.last_start) {
      mark.sorted = false;
    }
    mark.last_start = start;
    ++mark.count;
    tasks.push_back(std::move(task));
    indexes.push_back(index);
  }
  // A task that is counted, not stored; with loop spans, its pid and start.
  void Count(bool span_mode, std::string_view pid, uint64_t start) {
    ++mark.counted;
    if (!span_mode) return;
    counted_pids.push_back(pid);
    counted_starts.push_back(start);
  }
};

// An event whose name marks a loop: it holds the tasks of its pid that
// start within it.
struct LoopSpan {
  std::string_view pid;
  const std::string *name;
  uint64_t start;
  uint64_t end;
  uint64_t index;
  uint64_t offset;
};

// A value found at one of the mapping's slots, valid while its piece is
// parsed. kOther: an object, array, boolean or null.
struct Capture {
  enum Kind : uint8_t { kNone, kString, kNumber, kOther };
  Kind kind = kNone;
  std::string_view text;
};

enum class RangeEnd { kLimit, kArrayEnd, kFailed };

// Parses events into tasks: one per worker, with its own intern table.
// The name of a training step's span as profilers write it ("ProfilerStep#3").
constexpr std::string_view kStepSpanPrefix = "ProfilerStep#";

class EventReader {
 public:
  EventReader(const char *data, const Mapping &mapping, size_t piece_bytes)
      : data_(data),
        mapping_(mapping),
        piece_bytes_(piece_bytes),
        captures_(mapping.slot_paths.size()) {
    for (int i = 0; i < 3; ++i) {
      const int field = kTextFields[i];
      if (mapping.constant[field]) constants_[i] = Intern(mapping.constant_text[field]);
      if (mapping.fallback[field]) fallbacks_[i] = Intern(mapping.fallback_text[field]);
    }
    redirect_type_ = Intern(kRedirectOpType);
    if (mapping.filtering()) kept_type_ = Intern(mapping.only_op_type);
  }

  // Reads the events from begin, the first byte of an event (or of the
  // array's end), toward limit: either the first byte of a later event, where
  // the next reader starts, or the end of the data. Returns kLimit when the
  // events end exactly before limit, kArrayEnd when the array closes first
  // (array_end_ then is the byte after ']'), kFailed on a fault (error_).
  RangeEnd ReadRange(const char *begin, const char *limit, const char *data_end);

  uint64_t events() const { return events_; }
  // While filtering: the model of the first task read, or null, and whether
  // every task read had it.
  const Entry *model() const { return model_; }
  bool one_model() const { return one_model_; }
  const char *array_end() const { return array_end_; }
  const ProfileError &error() const { return error_; }
  bool has_error() const { return has_error_; }

  // The first event read gets this index.
  uint64_t base = 0;
  // The text is a file mapping whose parsed pages may be dropped.
  bool release_pages = false;
  std::vector<PairEvent> pairs;
  std::vector<LoopSlot> loop_slots;
  std::vector<LoopSpan> loop_spans;  // complete events that mark loops
  SkippedEvents skipped;
  // Complete events without the loop field named like a training step's
  // span ("ProfilerStep#3"): --loop-span would take the loops from them.
  uint64_t step_spans = 0;
  // How the event array ended, when it was read as closed without its ']'
  // (the trace ends first) or after a comma.
  bool unclosed = false;
  bool trailing_comma = false;

  // What the op name makes an event, by the options' patterns.
  uint8_t KindOf(const Entry *name);
  const Entry *Intern(std::string_view text) { return interner_.Intern(text.data(), text.size()); }

 private:
  bool ParsePiece(const char *begin, const char *end, bool report);
  simdjson::error_code WalkObject(od::object object, int node);
  simdjson::error_code WalkArray(od::array array, int node);
  // Inlined into the member loop: a call per member would cost a fifth of
  // the read.
  inline simdjson::error_code WalkValue(od::value value, int child) __attribute__((always_inline));
  bool HandleEvent(uint64_t offset);
  bool Fail(uint64_t offset, std::string what);
  bool Text(int slot, std::string_view *text, const char *field, uint64_t offset);
  bool Stamp(int slot, uint64_t *value, uint64_t offset);
  inline int FieldText(int field, int *slot_used);
  void Filters(uint32_t *present, uint32_t *match) const;
  uint32_t LoopSlotOf(uint64_t loop);
  enum class Step { kMore, kLimit, kArrayEnd, kFailed };
  Step Careful(const char *begin, const char *limit, const char *data_end, const char **next);
  bool ScanFault(uint64_t event, const char *at, const char *what);

  const char *data_;
  const Mapping &mapping_;
  size_t piece_bytes_;
  od::parser parser_;
  std::unique_ptr<char[]> scratch_;
  size_t scratch_size_ = 0;
  std::vector<Capture> captures_;
  Interner interner_;
  Entry *last_text_[3] = {nullptr, nullptr, nullptr};
  Entry *last_thread_ = nullptr;
  Entry *last_pid_ = nullptr;
  const Entry *constants_[3] = {nullptr, nullptr, nullptr};
  const Entry *fallbacks_[3] = {nullptr, nullptr, nullptr};
  const Entry *redirect_type_ = nullptr;
  const Entry *kept_type_ = nullptr;  // the op type stored, when filtering
  const Entry *model_ = nullptr;
  bool one_model_ = true;
  std::unordered_map<const Entry *, uint8_t> kinds_;
  std::map<uint64_t, uint32_t> slot_of_loop_;
  uint64_t last_loop_ = 0;
  uint32_t last_slot_ = UINT32_MAX;
  uint64_t events_ = 0;
  const char *array_end_ = nullptr;
  bool has_error_ = false;
  ProfileError error_;
};

// A fault found in an event, given its place: returns false for the caller
// to pass on.
inline bool TakeEventFault(const ProfileError &fault, ProfileError *into) {
  into->inEvent = true;
  into->event = fault.event;
  into->offset = fault.offset;
  into->what = fault.what;
  if (!fault.hint.empty()) into->hint = fault.hint;
  return false;
}

// The end of the string that starts at p ('"'), or null.
const char *StringEnd(const char *p, const char *end);
// The end of the JSON value at p, by its strings and brackets alone; null
// when the data ends first or the brackets do not match, with *why.
const char *ValueEnd(const char *p, const char *end, const char **why);
// The first place at or after p where the event array may be cut: the '{'
// of the next event.
const char *NextSeparator(const char *p, const char *lo, const char *end);

// --- What the events make (trace_loops.cc) ----------------------------------

// The readers' tasks, pairs and spans, in file order, made into the loops of
// *profile; `unclosed`: the trace ended before its closing brackets. False
// with *error set (its source kept), or, while filtering, with *every_task
// set when the kept tasks cannot stand for the trace: tasks of more than one
// model, or a loop without a kept task.
bool AssembleLoops(const Mapping &mapping, std::vector<std::unique_ptr<EventReader>> &readers,
                   bool unclosed, Profile *profile, ProfileError *error, bool *every_task);

}  // namespace trace
}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_TRACE_PARTS_H_
