#include "tools/inputs/trace_reader.h"

// simdjson's library is built with the new string ABI and this tree with the
// old one: only its string_view, padded_string_view and char-pointer calls
// are used here, never one that takes or returns a std::string.
#include <fnmatch.h>
#include <sched.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "tools/inputs/intern.h"
#include "tools/inputs/number.h"
#include "tools/inputs/parallel.h"
#include "tools/inputs/quote.h"
#include "tools/inputs/time_unit.h"

namespace vemra {
namespace tools {
namespace {

namespace od = simdjson::ondemand;

// Bytes of events parsed as one piece: large enough that a piece's set-up is
// nothing beside it, small enough for the caches.
constexpr size_t kPieceBytes = size_t{256} << 10;
// A worker gets at least this many pieces, or the trace is read on fewer
// threads.
constexpr size_t kPiecesPerThread = 4;
constexpr char kPidTidSeparator = '\x1f';
// The op type the library reads as a redirect task.
constexpr char kRedirectOpType[] = "TensorRedirect";

enum Field { kLoop, kModelName, kOpName, kOpType, kStart, kEnd, kFieldCount };
constexpr const char *kFieldNames[kFieldCount] = {"loop",    "model_name",      "op_name",
                                                  "op_type", "task_start_time", "task_end_time"};
constexpr int kTextFields[] = {kModelName, kOpName, kOpType};

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

const char *SkipSpace(const char *p, const char *end) {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view text) {
  const char *p = text.data();
  const char *end = p + text.size();
  auto digits = [&]() {
    const char *start = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p > start;
  };
  if (p < end && *p == '-') ++p;
  if (p < end && *p == '0') {
    ++p;
  } else if (!digits()) {
    return false;
  }
  if (p < end && *p == '.') {
    ++p;
    if (!digits()) return false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digits()) return false;
  }
  return p == end;
}

// Microseconds written as digits with an optional fraction, the form nearly
// every trace uses, to nanoseconds; false sends the text to ParseStamp, which
// gives the same value for this form and decides every other one.
// Eight ASCII digits at p to their value, or false when one is not a digit.
inline bool EightDigits(const char *p, uint64_t *value) {
  uint64_t chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  if ((((chunk & 0xF0F0F0F0F0F0F0F0ULL) |
        (((chunk + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) !=
       0x3333333333333333ULL)) {
    return false;
  }
  chunk -= 0x3030303030303030ULL;
  chunk = (chunk * 10) + (chunk >> 8);
  chunk = (((chunk & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
           (((chunk >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
          32;
  *value = chunk;
  return true;
}

inline bool FastMicroseconds(const char *p, const char *end, uint64_t *nanoseconds) {
  // Up to 19 digits cannot overflow; longer ones go to ParseStamp.
  constexpr ptrdiff_t kSafeDigits = 19;
  uint64_t whole = 0;
  const char *start = p;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t eight;
  while (end - p >= 8 && p - start <= kSafeDigits - 8 && EightDigits(p, &eight)) {
    whole = whole * 100000000 + eight;
    p += 8;
  }
#endif
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    if (p - start >= kSafeDigits) return false;
    whole = whole * 10 + static_cast<uint64_t>(*p - '0');
  }
  bool overflow = false;
  if (p == start) return false;
  uint64_t fraction = 0;
  int fraction_digits = 0;
  bool round_up = false;
  if (p < end && *p == '.') {
    const char *first = ++p;
    for (; p < end && *p >= '0' && *p <= '9'; ++p, ++fraction_digits) {
      if (fraction_digits < 3) {
        fraction = fraction * 10 + static_cast<uint64_t>(*p - '0');
      } else if (fraction_digits == 3) {
        round_up = *p >= '5';
      }
    }
    if (p == first) return false;
  }
  if (p != end) return false;
  for (int i = fraction_digits; i < 3; ++i) fraction *= 10;
  uint64_t value;
  overflow |= __builtin_mul_overflow(whole, uint64_t{1000}, &value);
  overflow |= __builtin_add_overflow(value, fraction + (round_up ? 1 : 0), &value);
  if (overflow) return false;
  *nanoseconds = value;
  return true;
}

using Entry = Interner::Entry;

// --- Which members of an event are read -------------------------------------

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

// The keys of a member path: joined by '.', a "\." is a dot inside a key and
// "\\" a backslash; a key of digits also names an array's element. False for
// an empty key.
bool SplitPath(const std::string &path, std::vector<std::string> *keys) {
  keys->assign(1, std::string());
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\\' && i + 1 < path.size() && (path[i + 1] == '.' || path[i + 1] == '\\')) {
      keys->back().push_back(path[++i]);
    } else if (c == '.') {
      if (keys->back().empty()) return false;
      keys->emplace_back();
    } else {
      keys->back().push_back(c);
    }
  }
  return !keys->back().empty();
}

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
  // Members that an event must hold for it to be a task: any of the values
  // of each.
  struct Filter {
    int slot;
    std::vector<std::string> values;
  };
  std::vector<Filter> filters;
  std::string loop_span;  // glob of the names of the loop spans; empty: the loop field
  std::string redirect;   // glob of the names of the redirect tasks
  bool span_mode() const { return !loop_span.empty(); }
  bool named_kinds() const { return !loop_span.empty() || !redirect.empty(); }

  // A path known to be valid.
  int Slot(const std::string &path) {
    std::vector<std::string> keys;
    SplitPath(path, &keys);
    int node = 0;
    for (const std::string &key : keys) {
      int child = -1;
      for (const auto &entry : nodes[node].children) {
        if (entry.key == key) child = entry.node;
      }
      if (child < 0) {
        child = static_cast<int>(nodes.size());
        nodes[node].Add(key, child);
        nodes.emplace_back();
      }
      node = child;
    }
    if (nodes[node].slot < 0) {
      nodes[node].slot = static_cast<int>(slot_paths.size());
      slot_paths.push_back(path);
    }
    return nodes[node].slot;
  }

  // "looked for \"args.op_type\", \"cat\""
  std::string LookedFor(int field) const {
    std::string text = "looked for ";
    for (size_t i = 0; i < fields[field].size(); ++i) {
      if (i > 0) text += ", ";
      text += Quote(slot_paths[fields[field][i]]);
    }
    return text;
  }

  // For a begin/end pair that both give a field from the same path: the
  // end event's value wins for a member of args, as the format merges them;
  // the begin event's otherwise.
  bool EndWins(int field, int rank) const {
    return !constant[field] && slot_paths[fields[field][rank]].compare(0, 5, "args.") == 0;
  }

  uint8_t KindOfName(const std::string &name) const {
    uint8_t kind = 0;
    if (!loop_span.empty() && fnmatch(loop_span.c_str(), name.c_str(), 0) == 0)
      kind |= kLoopSpanName;
    if (!redirect.empty() && fnmatch(redirect.c_str(), name.c_str(), 0) == 0) kind |= kRedirectName;
    return kind;
  }
};

bool ValidPath(const std::string &path) {
  std::vector<std::string> keys;
  return SplitPath(path, &keys);
}

int FieldIndex(const std::string &name) {
  for (int f = 0; f < kFieldCount; ++f) {
    if (name == kFieldNames[f]) return f;
  }
  return -1;
}

constexpr size_t kMostFilters = 32;

bool BuildMapping(const TraceOptions &options, Mapping *mapping, std::string *why) {
  std::string paths[kFieldCount] = {"args.loop", "args.model_name", "name", "args.op_type", "ts",
                                    "ts"};
  bool mapped[kFieldCount] = {};
  for (const auto &field : options.fields) {
    const int found = FieldIndex(field.first);
    if (found < 0) {
      *why = "unknown trace field " + Quote(field.first) +
             " (fields: loop, model_name, op_name, op_type, task_start_time, task_end_time)";
      return false;
    }
    if (!ValidPath(field.second)) {
      *why = "bad member path " + Quote(field.second) + " for " + field.first +
             " (members joined by '.', such as \"args.Iteration\")";
      return false;
    }
    paths[found] = field.second;
    mapped[found] = true;
  }
  for (const auto &constant : options.constants) {
    const int found = FieldIndex(constant.first);
    if (found < 0 || found == kStart || found == kEnd) {
      *why = "--set gives a constant to loop, model_name, op_name or op_type, not " +
             Quote(constant.first);
      return false;
    }
    if (mapped[found]) {
      *why = "--field and --set both give " + constant.first;
      return false;
    }
    if (found == kLoop &&
        ParseUnsigned(constant.second, &mapping->constant_loop) != NumberStatus::kOk) {
      *why = "--set loop=" + constant.second + ": the loop is an unsigned integer";
      return false;
    }
    mapping->constant[found] = true;
    mapping->constant_text[found] = constant.second;
  }
  mapping->loop_span = options.loopSpan;
  mapping->redirect = options.redirect;
  if (mapping->span_mode() && (mapped[kLoop] || mapping->constant[kLoop])) {
    *why = "--loop-span gives the loops; the loop field cannot be mapped or set with it";
    return false;
  }
  mapping->ph = mapping->Slot("ph");
  mapping->dur = mapping->Slot("dur");
  mapping->pid = mapping->Slot("pid");
  mapping->tid = mapping->Slot("tid");
  for (int f = 0; f < kFieldCount; ++f) mapping->fields[f].push_back(mapping->Slot(paths[f]));
  if (!mapped[kOpType]) mapping->fields[kOpType].push_back(mapping->Slot("cat"));
  mapping->start_mapped = mapped[kStart];
  mapping->end_mapped = mapped[kEnd];
  mapping->pair_only.assign(mapping->slot_paths.size(), false);
  // Loop spans are found per pid: every event's pid is read then.
  mapping->pair_only[mapping->pid] = !mapping->span_mode();
  mapping->pair_only[mapping->tid] = true;
  for (int f = 0; f < kFieldCount; ++f) {
    for (int slot : mapping->fields[f]) mapping->pair_only[slot] = false;
  }
  for (const auto &filter : options.filters) {
    if (!ValidPath(filter.first)) {
      *why = "bad member path " + Quote(filter.first) +
             " for --where (members joined by '.', such as \"cat\" or \"args.device\")";
      return false;
    }
    const int slot = mapping->Slot(filter.first);
    if (static_cast<size_t>(slot) >= mapping->pair_only.size()) mapping->pair_only.push_back(false);
    mapping->pair_only[slot] = false;
    auto same = std::find_if(mapping->filters.begin(), mapping->filters.end(),
                             [slot](const Mapping::Filter &f) { return f.slot == slot; });
    if (same == mapping->filters.end()) {
      if (mapping->filters.size() == kMostFilters) {
        *why = "--where names more than 32 members";
        return false;
      }
      mapping->filters.push_back(Mapping::Filter{slot, {}});
      same = mapping->filters.end() - 1;
    }
    same->values.push_back(filter.second);
  }
  return true;
}

// --- What the events give ---------------------------------------------------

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
  };
  uint64_t loop = 0;
  std::vector<ProfilingMetric> tasks;
  std::vector<uint64_t> indexes;
  // With loop spans, the pid of each task; its loop is found once every
  // span is known.
  std::vector<std::string_view> pids;
  Mark mark{0, 0, 0, true};  // count: tasks.size()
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
    }
    redirect_type_ = Intern(kRedirectOpType);
  }

  // Reads the events from begin, the first byte of an event (or of the
  // array's end), toward limit: either the first byte of a later event, where
  // the next reader starts, or the end of the data. Returns kLimit when the
  // events end exactly before limit, kArrayEnd when the array closes first
  // (array_end_ then is the byte after ']'), kFailed on a fault (error_).
  RangeEnd ReadRange(const char *begin, const char *limit, const char *data_end);

  uint64_t events() const { return events_; }
  const char *array_end() const { return array_end_; }
  const ProfileError &error() const { return error_; }
  bool has_error() const { return has_error_; }

  // The first event read gets this index.
  uint64_t base = 0;
  std::vector<PairEvent> pairs;
  std::vector<LoopSlot> loop_slots;
  std::vector<LoopSpan> loop_spans;  // complete events that mark loops
  SkippedEvents skipped;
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
  simdjson::error_code WalkValue(od::value value, int child);
  bool HandleEvent(uint64_t offset);
  bool Fail(uint64_t offset, std::string what);
  bool Text(int slot, std::string_view *text, const char *field, uint64_t offset);
  bool Stamp(int slot, uint64_t *value, uint64_t offset);
  int FieldText(int field, int *slot_used);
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
  const Entry *redirect_type_ = nullptr;
  std::unordered_map<const Entry *, uint8_t> kinds_;
  std::map<uint64_t, uint32_t> slot_of_loop_;
  uint64_t last_loop_ = 0;
  uint32_t last_slot_ = UINT32_MAX;
  uint64_t events_ = 0;
  const char *array_end_ = nullptr;
  bool has_error_ = false;
  ProfileError error_;
};

bool EventReader::Fail(uint64_t offset, std::string what) {
  if (has_error_) return false;
  has_error_ = true;
  error_.inEvent = true;
  error_.event = base + events_;
  error_.offset = offset;
  error_.what = std::move(what);
  return false;
}

uint32_t EventReader::LoopSlotOf(uint64_t loop) {
  if (loop == last_loop_ && last_slot_ != UINT32_MAX) return last_slot_;
  const auto inserted = slot_of_loop_.emplace(loop, static_cast<uint32_t>(loop_slots.size()));
  if (inserted.second) {
    // Loops tend to hold as many tasks as the one before.
    const size_t guess = loop_slots.empty() ? 0 : loop_slots.back().tasks.size();
    loop_slots.emplace_back();
    loop_slots.back().loop = loop;
    loop_slots.back().tasks.reserve(guess);
    loop_slots.back().indexes.reserve(guess);
  }
  last_loop_ = loop;
  last_slot_ = inserted.first->second;
  return last_slot_;
}

// Whether the key text at raw (after its opening quote, inside the padded
// piece) is exactly `key`, which holds no quote or backslash.
inline bool RawKeyIs(const char *raw, const std::string &key) {
  const size_t size = key.size();
  if (raw[0] != key[0] || raw[size] != '"') return false;
  for (size_t i = 1; i < size; ++i) {
    if (raw[i] != key[i]) return false;
  }
  return true;
}

simdjson::error_code EventReader::WalkObject(od::object object, int node) {
  const PathNode &parent = mapping_.nodes[node];
  for (auto member : object) {
    od::field field;
    if (const auto error = std::move(member).get(field)) return error;
    const od::raw_json_string key = field.key();
    int child = -1;
    const char *raw = key.raw();
    for (int i = parent.buckets[PathNode::Bucket(raw)]; i >= 0; i = parent.children[i].next) {
      if (RawKeyIs(raw, parent.children[i].key)) {
        child = parent.children[i].node;
        break;
      }
    }
    if (child < 0) {
      // A key with escapes may still name a member that is read.
      const char *p = key.raw();
      while (*p != '"' && *p != '\\') ++p;
      if (*p == '\\') {
        std::string_view unescaped;
        if (const auto error = field.unescaped_key().get(unescaped)) return error;
        for (const auto &entry : parent.children) {
          if (unescaped == entry.key) child = entry.node;
        }
      }
    }
    if (child >= 0 && node == 0) {
      const int slot = mapping_.nodes[child].slot;
      const Capture &ph = captures_[mapping_.ph];
      if (slot >= 0 && mapping_.pair_only[slot] && ph.kind == Capture::kString && ph.text == "X") {
        child = -1;
      }
    }
    if (const auto error = WalkValue(field.value(), child)) return error;
  }
  return simdjson::SUCCESS;
}

simdjson::error_code EventReader::WalkArray(od::array array, int node) {
  const PathNode &parent = mapping_.nodes[node];
  uint64_t position = 0;
  for (auto element : array) {
    od::value value;
    if (const auto error = element.get(value)) return error;
    const std::string key = std::to_string(position++);
    int child = -1;
    for (const auto &entry : parent.children) {
      if (entry.key == key) child = entry.node;
    }
    if (const auto error = WalkValue(value, child)) return error;
  }
  return simdjson::SUCCESS;
}

// The value of a member or an array element; child is its node, or -1 when
// nothing below it is read.
simdjson::error_code EventReader::WalkValue(od::value value, int child) {
  std::string_view token = value.raw_json_token();
  // A member without its value ("a":} or "a":,): skipped, it would end
  // the object at a later bracket than the event's own.
  if (token.empty() || token[0] == '}' || token[0] == ']' || token[0] == ',' || token[0] == ':') {
    return simdjson::TAPE_ERROR;
  }
  // A string is always consumed: skipped unread, a string followed by
  // ':' would pass as a member name, and the event would not end where
  // its brackets say.
  od::raw_json_string unused;
  if (child < 0 || mapping_.nodes[child].slot < 0) {
    if (token[0] == '"') {
      if (const auto error = value.get_raw_json_string().get(unused)) return error;
    }
    if (child < 0) return simdjson::SUCCESS;
  }
  while (!token.empty() && IsSpace(token.back())) token.remove_suffix(1);
  const PathNode &target = mapping_.nodes[child];
  if (token.empty()) return simdjson::TAPE_ERROR;
  if (token[0] == '{' && !target.children.empty()) {
    if (target.slot >= 0) captures_[target.slot] = {Capture::kOther, token};
    od::object inner;
    if (const auto error = value.get_object().get(inner)) return error;
    return WalkObject(inner, child);
  }
  if (token[0] == '[' && !target.children.empty()) {
    if (target.slot >= 0) captures_[target.slot] = {Capture::kOther, token};
    od::array inner;
    if (const auto error = value.get_array().get(inner)) return error;
    return WalkArray(inner, child);
  }
  if (target.slot < 0) return simdjson::SUCCESS;
  Capture &capture = captures_[target.slot];
  if (token[0] == '"') {
    if (token.size() < 2 || token.back() != '"') return simdjson::STRING_ERROR;
    std::string_view text = token.substr(1, token.size() - 2);
    if (std::memchr(text.data(), '\\', text.size()) != nullptr) {
      if (const auto error = value.get_string().get(text)) return error;
    } else if (const auto error = value.get_raw_json_string().get(unused)) {
      return error;
    }
    capture = {Capture::kString, text};
  } else if (token[0] == '-' || (token[0] >= '0' && token[0] <= '9')) {
    if (!IsJsonNumber(token)) return simdjson::NUMBER_ERROR;
    capture = {Capture::kNumber, token};
  } else if (token[0] == '{' || token[0] == '[' || token == "true" || token == "false" ||
             token == "null") {
    capture = {Capture::kOther, token};
  } else {
    return simdjson::TAPE_ERROR;
  }
  return simdjson::SUCCESS;
}

// The text of a string or a number found at slot; false (with the error set)
// for any other value. *text is empty when there is none.
bool EventReader::Text(int slot, std::string_view *text, const char *field, uint64_t offset) {
  const Capture &capture = captures_[slot];
  if (capture.kind == Capture::kOther) {
    return Fail(offset, std::string(field) + " " + Quote(mapping_.slot_paths[slot]) +
                            " is not a string or a number");
  }
  *text = capture.text;
  return true;
}

bool EventReader::Stamp(int slot, uint64_t *value, uint64_t offset) {
  std::string_view text;
  if (!Text(slot, &text, "stamp", offset)) return false;
  if (FastMicroseconds(text.data(), text.data() + text.size(), value)) return true;
  const StampError error =
      ParseStamp(text.data(), text.data() + text.size(), TimeUnit::kMicrosecond, value);
  if (error == StampError::kNone) return true;
  return Fail(offset, Quote(mapping_.slot_paths[slot]) + " " + Quote(text) + " " +
                          StampErrorText(error) + " (microseconds)");
}

// The position among the field's paths of the first that holds a value (its
// slot in *slot_used), or -1. A constant field has position 0 and no slot.
int EventReader::FieldText(int field, int *slot_used) {
  *slot_used = -1;
  if (mapping_.constant[field]) return 0;
  const std::vector<int> &slots = mapping_.fields[field];
  for (size_t rank = 0; rank < slots.size(); ++rank) {
    if (captures_[slots[rank]].kind != Capture::kNone) {
      *slot_used = slots[rank];
      return static_cast<int>(rank);
    }
  }
  return -1;
}

// Which filters the event's members meet: a bit each, in `present` when
// the event holds the member and in `match` when it has one of its values.
void EventReader::Filters(uint32_t *present, uint32_t *match) const {
  *present = 0;
  *match = 0;
  for (size_t i = 0; i < mapping_.filters.size(); ++i) {
    const Mapping::Filter &filter = mapping_.filters[i];
    const Capture &capture = captures_[filter.slot];
    if (capture.kind == Capture::kNone) continue;
    *present |= uint32_t{1} << i;
    for (const std::string &value : filter.values) {
      if (capture.kind != Capture::kOther && capture.text == value) *match |= uint32_t{1} << i;
    }
  }
}

uint8_t EventReader::KindOf(const Entry *name) {
  const auto found = kinds_.find(name);
  if (found != kinds_.end()) return found->second;
  const uint8_t kind = mapping_.KindOfName(name->text);
  kinds_.emplace(name, kind);
  return kind;
}

bool EventReader::HandleEvent(uint64_t offset) {
  const Capture &ph = captures_[mapping_.ph];
  if (ph.kind != Capture::kString || ph.text.size() != 1) return true;
  const char phase = ph.text[0];
  if (phase != 'X' && phase != 'B' && phase != 'E') return true;

  int slots[kFieldCount];
  int8_t rank[kFieldCount];
  for (int f = 0; f < kFieldCount; ++f) rank[f] = static_cast<int8_t>(FieldText(f, &slots[f]));
  const bool complete = phase == 'X';
  const bool has_duration = mapping_.end_mapped || captures_[mapping_.dur].kind != Capture::kNone;

  // The op name first: with patterns it tells what the event is.
  const Entry *texts[3] = {nullptr, nullptr, nullptr};
  auto take_text = [&](int i) {
    const int field = kTextFields[i];
    if (rank[field] < 0) return true;
    if (constants_[i] != nullptr) {
      texts[i] = constants_[i];
      return true;
    }
    std::string_view text;
    if (!Text(slots[field], &text, kFieldNames[field], offset)) return false;
    texts[i] = interner_.InternAfter(&last_text_[i], text);
    return true;
  };
  if (!take_text(1)) return false;
  const uint8_t kind =
      mapping_.named_kinds() && texts[1] != nullptr ? KindOf(texts[1]) : uint8_t{0};
  uint32_t filter_present = 0;
  uint32_t filter_match = 0;
  const uint32_t all_filters = (uint32_t{1} << mapping_.filters.size()) - 1;

  if (complete) {
    if ((kind & kLoopSpanName) == 0) {
      Filters(&filter_present, &filter_match);
      if ((filter_match & all_filters) != all_filters) {
        ++skipped.filteredOut;
        return true;
      }
      if (!mapping_.span_mode() && rank[kLoop] < 0) {
        ++skipped.noLoop;
        return true;
      }
    }
    // A slice still open when the capture stopped.
    if (!has_duration) {
      ++skipped.noDuration;
      return true;
    }
  } else {
    Filters(&filter_present, &filter_match);
  }

  uint64_t loop = 0;
  if (mapping_.constant[kLoop]) {
    loop = mapping_.constant_loop;
  } else if (rank[kLoop] >= 0 && !mapping_.span_mode()) {
    std::string_view text;
    if (!Text(slots[kLoop], &text, "loop", offset)) return false;
    const NumberStatus status = ParseUnsigned(text, &loop);
    if (status != NumberStatus::kOk) {
      return Fail(offset, "loop " + Quote(mapping_.slot_paths[slots[kLoop]]) + " " + Quote(text) +
                              " " + NumberStatusText(status));
    }
  }

  const bool span = complete && (kind & kLoopSpanName) != 0;
  for (int i = 0; i < 3; ++i) {
    if (span && i != 1) continue;  // a span needs its name only
    const int field = kTextFields[i];
    if (rank[field] < 0) {
      if (!complete) continue;
      return Fail(offset,
                  std::string("no ") + kFieldNames[field] + " (" + mapping_.LookedFor(field) + ")");
    }
    if (i != 1 && !take_text(i)) return false;
  }

  uint64_t start = 0;
  uint64_t end = 0;
  if (rank[kStart] >= 0 && !Stamp(slots[kStart], &start, offset)) return false;
  if (rank[kEnd] >= 0 && !Stamp(slots[kEnd], &end, offset)) return false;

  if (complete) {
    if (rank[kStart] < 0) {
      return Fail(offset, std::string("no task_start_time (") + mapping_.LookedFor(kStart) + ")");
    }
    if (!mapping_.end_mapped) {
      uint64_t duration = 0;
      if (!Stamp(mapping_.dur, &duration, offset)) return false;
      if (__builtin_add_overflow(start, duration, &end)) {
        return Fail(offset, "ts + dur does not fit 64 bits in nanoseconds");
      }
    } else if (rank[kEnd] < 0) {
      return Fail(offset, std::string("no task_end_time (") + mapping_.LookedFor(kEnd) + ")");
    }
    std::string_view pid;
    if (mapping_.span_mode() && captures_[mapping_.pid].kind != Capture::kNone) {
      if (!Text(mapping_.pid, &pid, "pid", offset)) return false;
      pid = interner_.InternAfter(&last_pid_, pid)->text;
    }
    if (span) {
      loop_spans.push_back(LoopSpan{pid, &texts[1]->text, start, end, base + events_, offset});
      return true;
    }
    if ((kind & kRedirectName) != 0) texts[2] = redirect_type_;
    LoopSlot &loop_slot = loop_slots[LoopSlotOf(loop)];
    LoopSlot::Mark &mark = loop_slot.mark;
    if (mark.count == 0) {
      mark.first_start = start;
    } else if (start < mark.last_start) {
      mark.sorted = false;
    }
    mark.last_start = start;
    ++mark.count;
    loop_slot.tasks.push_back(
        ProfilingMetric{texts[0]->text, texts[1]->text, texts[2]->text, start, end});
    loop_slot.indexes.push_back(base + events_);
    if (mapping_.span_mode()) loop_slot.pids.push_back(pid);
    return true;
  }

  // B and E: matched once every event is read.
  std::string_view pid, tid;
  if (captures_[mapping_.pid].kind != Capture::kNone && !Text(mapping_.pid, &pid, "pid", offset)) {
    return false;
  }
  if (captures_[mapping_.tid].kind != Capture::kNone && !Text(mapping_.tid, &tid, "tid", offset)) {
    return false;
  }
  std::string thread(pid.data(), pid.size());
  thread.push_back(kPidTidSeparator);
  thread.append(tid.data(), tid.size());
  PairEvent pair{};
  pair.begin = phase == 'B';
  std::copy(rank, rank + kFieldCount, pair.rank);
  pair.filter_present = filter_present;
  pair.filter_match = filter_match;
  pair.index = base + events_;
  pair.offset = offset;
  pair.thread = interner_.InternAfter(&last_thread_, thread);
  pair.loop = loop;
  pair.start = start;
  pair.end = end;
  std::copy(texts, texts + 3, pair.texts);
  pairs.push_back(pair);
  return true;
}

// Parses the events of [begin, end), which must be whole events with their
// separators. With report, a fault is this reader's error; without, the
// piece only failed and the caller looks closer.
bool EventReader::ParsePiece(const char *begin, const char *end, bool report) {
  const size_t size = static_cast<size_t>(end - begin) + 2;
  if (scratch_size_ < size + simdjson::SIMDJSON_PADDING) {
    scratch_size_ = std::max(size + simdjson::SIMDJSON_PADDING, scratch_size_ * 2);
    scratch_.reset(new char[scratch_size_]);
  }
  char *scratch = scratch_.get();
  scratch[0] = '[';
  std::memcpy(scratch + 1, begin, size - 2);
  scratch[size - 1] = ']';
  std::memset(scratch + size, ' ', simdjson::SIMDJSON_PADDING);
  // Offsets in the file: scratch + 1 is begin.
  const uint64_t base_offset = static_cast<uint64_t>(begin - data_);
  auto offset_of = [&](const char *p) {
    return base_offset + static_cast<uint64_t>(p - (scratch + 1));
  };
  const uint64_t events_before = events_;
  std::vector<LoopSlot::Mark> marks(loop_slots.size());
  for (size_t i = 0; i < marks.size(); ++i) marks[i] = loop_slots[i].mark;
  const size_t pairs_before = pairs.size();
  const size_t spans_before = loop_spans.size();
  const SkippedEvents skipped_before = skipped;
  auto undo = [&]() {
    has_error_ = false;
    events_ = events_before;
    for (size_t i = 0; i < loop_slots.size(); ++i) {
      LoopSlot &slot = loop_slots[i];
      slot.mark = i < marks.size() ? marks[i] : LoopSlot::Mark{0, 0, 0, true};
      slot.tasks.resize(slot.mark.count);
      slot.indexes.resize(slot.mark.count);
      if (mapping_.span_mode()) slot.pids.resize(slot.mark.count);
    }
    pairs.resize(pairs_before);
    loop_spans.resize(spans_before);
    skipped = skipped_before;
    return false;
  };
  auto json_fault = [&](simdjson::error_code code, uint64_t offset) {
    if (!report) return undo();
    Fail(offset, std::string("invalid JSON: ") + simdjson::error_message(code));
    return false;
  };

  od::document document;
  auto code =
      parser_
          .iterate(simdjson::padded_string_view(scratch, size, size + simdjson::SIMDJSON_PADDING))
          .get(document);
  if (code) return json_fault(code, base_offset);
  od::array array;
  if ((code = document.get_array().get(array))) return json_fault(code, base_offset);
  uint64_t offset = base_offset;
  for (auto element : array) {
    od::value value;
    if ((code = element.get(value))) return json_fault(code, offset);
    const char *at = nullptr;
    if ((code = value.current_location().get(at))) return json_fault(code, offset);
    offset = offset_of(at);
    od::object object;
    if ((code = value.get_object().get(object))) {
      if (!report) return undo();
      return Fail(offset, code == simdjson::INCORRECT_TYPE
                              ? "an event is a JSON object; this is not"
                              : std::string("invalid JSON: ") + simdjson::error_message(code));
    }
    for (Capture &capture : captures_) capture.kind = Capture::kNone;
    if ((code = WalkObject(object, 0))) return json_fault(code, offset);
    if (!HandleEvent(offset)) return report ? false : undo();
    ++events_;
  }
  const char *rest = nullptr;
  if (document.current_location().get(rest) == simdjson::SUCCESS) {
    // The array closed before the piece's end: a ']' inside the piece.
    return json_fault(simdjson::TAPE_ERROR, offset_of(rest));
  }
  return true;
}

// Finds the end of the string that starts at p ('"'), or null.
const char *StringEnd(const char *p, const char *end) {
  for (++p; p < end; ++p) {
    if (*p == '\\') {
      ++p;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return nullptr;
}

// The end of the JSON value at p, by its strings and brackets alone (the
// parser checks the rest); null when the data ends first or the brackets do
// not match, with *why.
const char *ValueEnd(const char *p, const char *end, const char **why) {
  // Depth alone, whatever the bracket, as the parser counts when it skips a
  // value: an event spans the same bytes here and there.
  size_t depth = 0;
  do {
    p = SkipSpace(p, end);
    if (p == end) break;
    const char c = *p;
    if (c == '"') {
      p = StringEnd(p, end);
      if (p == nullptr) {
        *why = "the trace ends inside a string";
        return nullptr;
      }
      if (depth == 0) return p;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) {
        *why = "a closing bracket without its opening one";
        return nullptr;
      }
      --depth;
    } else if (depth == 0) {
      while (p < end && !IsSpace(*p) && *p != ',' && *p != '}' && *p != ']' && *p != ':') ++p;
      return p;
    }
    ++p;
  } while (depth != 0);
  if (depth != 0) {
    *why = "the trace ends inside an event";
    return nullptr;
  }
  return p;
}

// A '}' that ends an event followed by ',' and the '{' of the next one, with
// white space between: where the event array may be cut. Inside a string or
// deeper in an event the same bytes can occur; the parse of the piece shows.
bool SeparatorAt(const char *brace, const char *lo, const char **close) {
  const char *p = brace;
  while (p > lo && IsSpace(p[-1])) --p;
  if (p == lo || p[-1] != ',') return false;
  --p;
  while (p > lo && IsSpace(p[-1])) --p;
  if (p == lo || p[-1] != '}') return false;
  *close = p - 1;
  return true;
}

// The last cut in [lo, hi): *close is the '}', *next the '{'.
bool LastSeparator(const char *lo, const char *hi, const char **close, const char **next) {
  while (hi > lo) {
    const char *brace = static_cast<const char *>(memrchr(lo, '{', static_cast<size_t>(hi - lo)));
    if (brace == nullptr) return false;
    if (SeparatorAt(brace, lo, close)) {
      *next = brace;
      return true;
    }
    hi = brace;
  }
  return false;
}

// The first cut at or after p: the '{' of the next event.
const char *NextSeparator(const char *p, const char *lo, const char *end) {
  while (p < end) {
    const char *brace =
        static_cast<const char *>(std::memchr(p, '{', static_cast<size_t>(end - p)));
    if (brace == nullptr) return nullptr;
    const char *close;
    if (SeparatorAt(brace, lo, &close)) return brace;
    p = brace + 1;
  }
  return nullptr;
}

// Whether the last byte before p that is not white space is a comma.
bool AfterComma(const char *data, const char *p) {
  while (p > data && IsSpace(p[-1])) --p;
  return p > data && p[-1] == ',';
}

bool EventReader::ScanFault(uint64_t event, const char *at, const char *what) {
  has_error_ = true;
  error_.inEvent = true;
  error_.event = event;
  error_.offset = static_cast<uint64_t>(at - data_);
  error_.what = what;
  return false;
}

// Reads whole events from begin by their brackets, about one piece of them,
// and parses them; *next is the first byte of the event after them.
EventReader::Step EventReader::Careful(const char *begin, const char *limit, const char *data_end,
                                       const char **next) {
  std::vector<std::pair<const char *, const char *>> spans;
  const uint64_t first = base + events_;
  const char *p = begin;
  Step step = Step::kMore;
  // A fault found by the brackets waits until the events before it are
  // parsed: an earlier event's fault comes first.
  const char *fault = nullptr;
  uint64_t fault_index = 0;
  const char *fault_at = nullptr;
  for (;;) {
    p = SkipSpace(p, data_end);
    const uint64_t index = first + spans.size();
    // Trace viewers read an array that the trace ends in, or that ends
    // with a comma, as closed.
    if (p == data_end || (*p == ']' && AfterComma(data_, p))) {
      trailing_comma = AfterComma(data_, p);
      unclosed = p == data_end;
      array_end_ = unclosed ? p : p + 1;
      step = Step::kArrayEnd;
      break;
    }
    if (!spans.empty() && p >= limit && limit != data_end) {
      if (p != limit) return Step::kFailed;  // the next reader started inside an event
      step = Step::kLimit;
      break;
    }
    if (!spans.empty() && static_cast<size_t>(spans.back().second - begin) >= piece_bytes_) break;
    const char *why = "an event is a JSON object; this is not";
    const char *value_end = *p == '{' ? ValueEnd(p, data_end, &why) : nullptr;
    if (value_end == nullptr) {
      fault = why;
      fault_index = index;
      fault_at = p;
      break;
    }
    spans.emplace_back(p, value_end);
    p = SkipSpace(value_end, data_end);
    if (p < data_end && *p == ']') {
      array_end_ = p + 1;
      step = Step::kArrayEnd;
      break;
    }
    if (p == data_end) {
      unclosed = true;
      array_end_ = p;
      step = Step::kArrayEnd;
      break;
    }
    if (*p != ',') {
      fault = "expected ',' or ']' after an event";
      fault_index = index + 1;
      fault_at = p;
      break;
    }
    ++p;
  }
  *next = p;
  if (!spans.empty() && !ParsePiece(begin, spans.back().second, false)) {
    // Event by event, so that the fault is named by its event.
    for (const auto &span : spans) {
      if (!ParsePiece(span.first, span.second, true)) return Step::kFailed;
    }
  }
  if (fault != nullptr) {
    ScanFault(fault_index, fault_at, fault);
    return Step::kFailed;
  }
  return step;
}

RangeEnd EventReader::ReadRange(const char *begin, const char *limit, const char *data_end) {
  const char *p = begin;
  for (;;) {
    p = SkipSpace(p, data_end);
    const char *close = nullptr;
    const char *next = nullptr;
    if (static_cast<size_t>(limit - p) > piece_bytes_) {
      if (LastSeparator(p + 1, p + piece_bytes_, &close, &next) &&
          ParsePiece(p, close + 1, false)) {
        p = next;
        continue;
      }
    } else if (limit != data_end && SeparatorAt(limit, p, &close) && close > p) {
      if (ParsePiece(p, close + 1, false)) return RangeEnd::kLimit;
    }
    switch (Careful(p, limit, data_end, &next)) {
      case Step::kMore:
        p = next;
        break;
      case Step::kLimit:
        return RangeEnd::kLimit;
      case Step::kArrayEnd:
        return RangeEnd::kArrayEnd;
      case Step::kFailed:
        return RangeEnd::kFailed;
    }
  }
}

// --- The whole trace ----------------------------------------------------------

// Checks a JSON value completely by walking all of it.
simdjson::error_code WalkAll(od::value value) {
  od::json_type type;
  if (const auto error = value.type().get(type)) return error;
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (const auto error = value.get_object().get(object)) return error;
      for (auto member : object) {
        od::field field;
        if (const auto error = std::move(member).get(field)) return error;
        std::string_view key;
        if (const auto error = field.unescaped_key().get(key)) return error;
        if (const auto error = WalkAll(field.value())) return error;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array array;
      if (const auto error = value.get_array().get(array)) return error;
      for (auto element : array) {
        od::value inner;
        if (const auto error = element.get(inner)) return error;
        if (const auto error = WalkAll(inner)) return error;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view text;
      return value.get_string().get(text);
    }
    case od::json_type::number: {
      double number;
      const auto error = value.get_double().get(number);
      return error == simdjson::NUMBER_OUT_OF_RANGE ? simdjson::SUCCESS : error;
    }
    case od::json_type::boolean: {
      bool flag;
      return value.get_bool().get(flag);
    }
    case od::json_type::null: {
      bool null;
      if (const auto error = value.is_null().get(null)) return error;
      return null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::TAPE_ERROR;
}

// A top-level piece of text (a member's value, a key) parsed on its own.
class Snippet {
 public:
  // Copies [begin, end) with padding and parses it; with wrap, as the one
  // element of an array.
  simdjson::error_code Parse(const char *begin, const char *end, bool wrap = false) {
    const size_t text_size = static_cast<size_t>(end - begin);
    const size_t size = text_size + (wrap ? 2 : 0);
    buffer_.reset(new char[size + simdjson::SIMDJSON_PADDING]);
    std::memcpy(buffer_.get() + (wrap ? 1 : 0), begin, text_size);
    if (wrap) {
      buffer_[0] = '[';
      buffer_[size - 1] = ']';
    }
    std::memset(buffer_.get() + size, ' ', simdjson::SIMDJSON_PADDING);
    return parser_
        .iterate(
            simdjson::padded_string_view(buffer_.get(), size, size + simdjson::SIMDJSON_PADDING))
        .get(document_);
  }
  od::document &document() { return document_; }

 private:
  od::parser parser_;
  std::unique_ptr<char[]> buffer_;
  od::document document_;
};

class TraceParser {
 public:
  TraceParser(const char *data, size_t size, const std::string &source, const TraceOptions &options)
      : data_(data), end_(data + size), options_(options) {
    error_.source = source;
    piece_bytes_ = options.pieceSize != 0 ? options.pieceSize : kPieceBytes;
  }

  bool Parse(Profile *profile);
  const ProfileError &error() const { return error_; }

 private:
  bool Fail(const char *at, std::string what);
  bool FailIn(const ProfileError &fault);
  bool ReadObject(const char *open);
  bool ReadEvents(const char *p);
  bool CheckValue(const char *begin, const char *end);
  unsigned Threads() const;
  // Begin and end events, matched per pid and tid as a stack.
  bool MatchPairs();
  // With loop spans, every task goes to the loop of the span it starts in.
  bool AssignSpans();
  bool Finish(Profile *profile);

  const char *data_;
  const char *end_;
  const TraceOptions &options_;
  size_t piece_bytes_;
  Mapping mapping_;
  ProfileError error_;
  std::vector<std::unique_ptr<EventReader>> readers_;
  const char *array_end_ = nullptr;
  bool unclosed_ = false;  // the trace object ends without its '}'
  // What the events give once all are read.
  SkippedEvents skipped_;
  uint64_t unended_ = 0;  // begin events without their end
  std::vector<PairTask> pair_tasks_;
  std::vector<uint64_t> pair_loops_;
  std::vector<std::string_view> pair_pids_;
  std::vector<bool> pair_kept_;  // with loop spans: the pair starts in one
  std::vector<LoopSpan> spans_;
  std::map<uint64_t, LoopSlot> span_slots_;
};

// The line and column of `at` in the text from data, both from 1.
void PlaceIn(const char *data, const char *at, ProfileError *error) {
  uint64_t line = 1;
  const char *line_start = data;
  for (const char *p = data; p < at; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  error->line = line;
  error->column = static_cast<uint64_t>(at - line_start) + 1;
}

bool TraceParser::Fail(const char *at, std::string what) {
  PlaceIn(data_, at, &error_);
  error_.what = std::move(what);
  return false;
}

bool TraceParser::FailIn(const ProfileError &fault) {
  error_.inEvent = true;
  error_.event = fault.event;
  error_.offset = fault.offset;
  error_.what = fault.what;
  return false;
}

bool TraceParser::CheckValue(const char *begin, const char *end) {
  Snippet snippet;
  auto error = snippet.Parse(begin, end, true);
  od::value value;
  if (!error) error = snippet.document().get_value().get(value);
  if (!error) error = WalkAll(value);
  const char *rest = nullptr;
  if (!error && snippet.document().current_location().get(rest) == simdjson::SUCCESS) {
    error = simdjson::TAPE_ERROR;
  }
  if (error) return Fail(begin, std::string("invalid JSON: ") + simdjson::error_message(error));
  return true;
}

unsigned TraceParser::Threads() const {
  if (options_.threads != 0) return options_.threads;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

bool TraceParser::ReadObject(const char *open) {
  const char *p = SkipSpace(open + 1, end_);
  bool seen = false;
  if (p < end_ && *p == '}') {
    ++p;
  } else {
    for (;;) {
      if (p == end_ || *p != '"') return Fail(std::min(p, end_), "expected a member name");
      const char *key_end = StringEnd(p, end_);
      if (key_end == nullptr) return Fail(p, "the trace ends inside a member name");
      std::string_view key(p + 1, static_cast<size_t>(key_end - p - 2));
      Snippet snippet;
      if (key.find('\\') != std::string_view::npos) {
        auto error = snippet.Parse(p, key_end);
        if (!error) error = snippet.document().get_string().get(key);
        if (error) return Fail(p, std::string("invalid JSON: ") + simdjson::error_message(error));
      }
      p = SkipSpace(key_end, end_);
      if (p == end_ || *p != ':')
        return Fail(std::min(p, end_), "expected ':' after a member name");
      p = SkipSpace(p + 1, end_);
      if (key == "traceEvents") {
        if (seen) return Fail(p, "a second \"traceEvents\" member");
        seen = true;
        if (p == end_ || *p != '[')
          return Fail(std::min(p, end_), "\"traceEvents\" is not an array");
        if (!ReadEvents(p)) return false;
        p = SkipSpace(array_end_, end_);
        // Cut off after its events, as a capture that stopped: closed.
        if (p == end_) {
          unclosed_ = true;
          break;
        }
      } else {
        const char *why = nullptr;
        const char *value_end = ValueEnd(p, end_, &why);
        if (value_end == nullptr || value_end == p) {
          return Fail(std::min(p, end_), why != nullptr ? why : "expected a value");
        }
        if (!CheckValue(p, value_end)) return false;
        p = value_end;
      }
      p = SkipSpace(p, end_);
      if (p < end_ && *p == ',') {
        p = SkipSpace(p + 1, end_);
        continue;
      }
      if (p < end_ && *p == '}') {
        ++p;
        break;
      }
      return Fail(std::min(p, end_), "expected ',' or '}' in the trace object");
    }
  }
  if (!seen) return Fail(open, "no \"traceEvents\" member in the trace object");
  array_end_ = p;
  return true;
}

bool TraceParser::ReadEvents(const char *p) {
  const char *first = SkipSpace(p + 1, end_);
  if (first < end_ && *first == ']') {
    array_end_ = first + 1;
    return true;
  }
  if (first == end_) {
    unclosed_ = true;
    array_end_ = first;
    return true;
  }
  const size_t span = static_cast<size_t>(end_ - first);
  const size_t most = std::max<size_t>(1, span / (piece_bytes_ * kPiecesPerThread));
  const size_t threads = std::min<size_t>(Threads(), most);

  // Where each reader starts: cuts near equal shares, each shown right by
  // the reader before it, which must end exactly there.
  std::vector<const char *> starts = {first};
  for (size_t k = 1; k < threads; ++k) {
    const char *target = first + span / threads * k;
    if (target <= starts.back()) continue;
    const char *cut = NextSeparator(target, starts.back() + 1, end_);
    if (cut == nullptr) break;
    if (cut > starts.back()) starts.push_back(cut);
  }
  std::vector<RangeEnd> ends(starts.size());
  for (size_t k = 0; k < starts.size(); ++k) {
    readers_.push_back(std::make_unique<EventReader>(data_, mapping_, piece_bytes_));
  }
  std::atomic<size_t> next{0};
  RunOnThreads(starts.size(), [&] {
    for (size_t k = next++; k < starts.size(); k = next++) {
      const char *limit = k + 1 < starts.size() ? starts[k + 1] : end_;
      ends[k] = readers_[k]->ReadRange(starts[k], limit, end_);
    }
  });

  // Keep the readers up to the first that failed or closed the array; go on
  // from there on one thread, which gives every error its true place.
  size_t kept = 0;
  uint64_t events = 0;
  bool closed = false;
  for (; kept < starts.size(); ++kept) {
    if (ends[kept] == RangeEnd::kFailed) break;
    if (ends[kept] == RangeEnd::kLimit && kept + 1 == starts.size()) break;
    EventReader &reader = *readers_[kept];
    if (events != 0) {
      for (LoopSlot &slot : reader.loop_slots) {
        for (uint64_t &index : slot.indexes) index += events;
      }
      for (PairEvent &pair : reader.pairs) pair.index += events;
      for (LoopSpan &loop_span : reader.loop_spans) loop_span.index += events;
    }
    events += reader.events();
    if (ends[kept] == RangeEnd::kArrayEnd) {
      closed = true;
      array_end_ = reader.array_end();
      ++kept;
      break;
    }
  }
  if (closed) {
    readers_.resize(kept);
    return true;
  }
  const char *resume = starts[kept];
  readers_.resize(kept);
  readers_.push_back(std::make_unique<EventReader>(data_, mapping_, piece_bytes_));
  EventReader &reader = *readers_.back();
  reader.base = events;
  if (reader.ReadRange(resume, end_, end_) != RangeEnd::kArrayEnd) return FailIn(reader.error());
  array_end_ = reader.array_end();
  return true;
}

bool TraceParser::Parse(Profile *profile) {
  std::string why;
  if (!BuildMapping(options_, &mapping_, &why)) {
    error_.what = why;
    error_.kind = ProfileError::Kind::kUsage;
    return false;
  }
  if (!CheckTraceStart(data_, static_cast<size_t>(end_ - data_), error_.source, &error_)) {
    return false;
  }
  const char *p = data_;
  if (end_ - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
  p = SkipSpace(p, end_);
  if (*p == '{') {
    if (!ReadObject(p)) return false;
  } else if (!ReadEvents(p)) {
    return false;
  }
  const char *rest = SkipSpace(array_end_, end_);
  if (rest != end_) return Fail(rest, "text after the end of the trace");
  return Finish(profile);
}

void Add(SkippedEvents *to, const SkippedEvents &from) {
  to->noLoop += from.noLoop;
  to->outsideSpans += from.outsideSpans;
  to->unmatchedEnd += from.unmatchedEnd;
  to->noDuration += from.noDuration;
  to->filteredOut += from.filteredOut;
}

bool TraceParser::MatchPairs() {
  std::unordered_map<std::string_view, std::vector<const PairEvent *>> open;
  std::unordered_map<const Entry *, uint8_t> kinds;
  auto fault_at = [&](const PairEvent &at, std::string what) {
    ProfileError fault;
    fault.event = at.index;
    fault.offset = at.offset;
    fault.what = std::move(what);
    return FailIn(fault);
  };
  auto missing = [&](const PairEvent &at, int field) {
    return fault_at(at, std::string("no ") + kFieldNames[field] + " in the begin/end pair (" +
                            mapping_.LookedFor(field) + ")");
  };
  const uint32_t all_filters = (uint32_t{1} << mapping_.filters.size()) - 1;
  for (const auto &reader : readers_) {
    for (const PairEvent &pair : reader->pairs) {
      std::vector<const PairEvent *> &stack = open[pair.thread->text];
      if (pair.begin) {
        stack.push_back(&pair);
        continue;
      }
      if (stack.empty()) {
        ++skipped_.unmatchedEnd;  // its begin came before the capture started
        continue;
      }
      const PairEvent &begin = *stack.back();
      stack.pop_back();
      // Which event gives each field: the one whose path is tried first; of
      // the same path, the end event for a member of args.
      const PairEvent *from[kFieldCount];
      for (int f = 0; f < kFieldCount; ++f) {
        const int b = begin.rank[f];
        const int e = pair.rank[f];
        from[f] = b < 0 && e < 0           ? nullptr
                  : b < 0                  ? &pair
                  : e < 0                  ? &begin
                  : b != e                 ? (b < e ? &begin : &pair)
                  : mapping_.EndWins(f, b) ? &pair
                                           : &begin;
      }
      const Entry *texts[3];
      for (int i = 0; i < 3; ++i) {
        const PairEvent *source = from[kTextFields[i]];
        texts[i] = source != nullptr ? source->texts[i] : nullptr;
      }
      uint8_t kind = 0;
      if (mapping_.named_kinds() && texts[1] != nullptr) {
        const auto found = kinds.find(texts[1]);
        kind = found != kinds.end()
                   ? found->second
                   : kinds.emplace(texts[1], mapping_.KindOfName(texts[1]->text)).first->second;
      }
      const bool span = (kind & kLoopSpanName) != 0;
      if (!span) {
        uint32_t passed = 0;
        for (size_t i = 0; i < mapping_.filters.size(); ++i) {
          const uint32_t bit = uint32_t{1} << i;
          const bool args =
              mapping_.slot_paths[mapping_.filters[i].slot].compare(0, 5, "args.") == 0;
          const bool end_has = (pair.filter_present & bit) != 0;
          const PairEvent &by =
              end_has && (args || (begin.filter_present & bit) == 0) ? pair : begin;
          if ((by.filter_match & bit) != 0) passed |= bit;
        }
        if (passed != all_filters) {
          skipped_.filteredOut += 2;
          continue;
        }
        if (!mapping_.span_mode() && from[kLoop] == nullptr) {
          skipped_.noLoop += 2;
          continue;
        }
      }
      for (int i = 0; i < 3; ++i) {
        if ((span && i != 1) || texts[i] != nullptr) continue;
        return missing(begin, kTextFields[i]);
      }
      uint64_t start = 0;
      if (begin.rank[kStart] >= 0) {
        start = begin.start;
      } else if (mapping_.start_mapped && pair.rank[kStart] >= 0) {
        start = pair.start;
      } else {
        return missing(begin, kStart);
      }
      uint64_t end = 0;
      if (pair.rank[kEnd] >= 0) {
        end = pair.end;
      } else if (mapping_.end_mapped && begin.rank[kEnd] >= 0) {
        end = begin.end;
      } else {
        return missing(pair, kEnd);
      }
      if (end < start) {
        return fault_at(pair, "end event (\"E\") stamped before its begin event " +
                                  std::to_string(begin.index) + " at byte " +
                                  std::to_string(begin.offset));
      }
      const std::string_view thread = pair.thread->text;
      const std::string_view pid = thread.substr(0, thread.find(kPidTidSeparator));
      if (span) {
        spans_.push_back(LoopSpan{pid, &texts[1]->text, start, end, begin.index, begin.offset});
        continue;
      }
      if ((kind & kRedirectName) != 0) texts[2] = readers_.front()->Intern(kRedirectOpType);
      pair_tasks_.push_back(
          PairTask{ProfilingMetric{texts[0]->text, texts[1]->text, texts[2]->text, start, end},
                   begin.index});
      pair_loops_.push_back(from[kLoop] != nullptr ? from[kLoop]->loop : 0);
      pair_pids_.push_back(pid);
    }
  }
  for (const auto &thread : open) unended_ += thread.second.size();
  skipped_.noDuration += unended_;
  return true;
}

// The loop number in a span's name: its last run of decimal digits.
bool NumberInName(const std::string &name, uint64_t *number) {
  size_t end = name.size();
  while (end > 0 && (name[end - 1] < '0' || name[end - 1] > '9')) --end;
  size_t begin = end;
  while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
  return begin < end && ParseUnsigned(std::string_view(name).substr(begin, end - begin), number) ==
                            NumberStatus::kOk;
}

bool TraceParser::AssignSpans() {
  for (const auto &reader : readers_) {
    spans_.insert(spans_.end(), reader->loop_spans.begin(), reader->loop_spans.end());
  }
  if (spans_.empty()) {
    error_.what =
        "no loop span in the trace: no complete event (\"X\") or begin/end pair has a "
        "name that matches --loop-span " +
        Quote(mapping_.loop_span);
    return false;
  }
  std::sort(spans_.begin(), spans_.end(), [](const LoopSpan &a, const LoopSpan &b) {
    return a.start != b.start ? a.start < b.start : a.index < b.index;
  });
  // A span without a number in its name is numbered by its order.
  std::vector<uint64_t> numbers(spans_.size());
  std::unordered_map<std::string_view, std::vector<size_t>> by_pid;
  for (size_t k = 0; k < spans_.size(); ++k) {
    if (!NumberInName(*spans_[k].name, &numbers[k])) numbers[k] = k;
    std::vector<size_t> &list = by_pid[spans_[k].pid];
    if (!list.empty() && spans_[k].start < spans_[list.back()].end) {
      const LoopSpan &before = spans_[list.back()];
      ProfileError fault;
      fault.event = spans_[k].index;
      fault.offset = spans_[k].offset;
      fault.what = "loop span " + Quote(*spans_[k].name) + " starts inside loop span " +
                   Quote(*before.name) + " (event " + std::to_string(before.index) + ") on pid " +
                   Quote(spans_[k].pid);
      return FailIn(fault);
    }
    list.push_back(k);
  }
  auto loop_of = [&](std::string_view pid, uint64_t ts, uint64_t *loop) {
    const auto found = by_pid.find(pid);
    if (found == by_pid.end()) return false;
    const std::vector<size_t> &list = found->second;
    const auto after = std::upper_bound(list.begin(), list.end(), ts,
                                        [&](uint64_t t, size_t k) { return t < spans_[k].start; });
    if (after == list.begin() || ts >= spans_[*(after - 1)].end) return false;
    *loop = numbers[*(after - 1)];
    return true;
  };
  for (const auto &reader : readers_) {
    for (LoopSlot &slot : reader->loop_slots) {
      for (size_t i = 0; i < slot.tasks.size(); ++i) {
        uint64_t loop = 0;
        if (!loop_of(slot.pids[i], slot.tasks[i].taskStartTime, &loop)) {
          ++skipped_.outsideSpans;
          continue;
        }
        LoopSlot &target = span_slots_[loop];
        target.loop = loop;
        LoopSlot::Mark &mark = target.mark;
        const uint64_t start = slot.tasks[i].taskStartTime;
        if (mark.count == 0) {
          mark.first_start = start;
        } else if (start < mark.last_start) {
          mark.sorted = false;
        }
        mark.last_start = start;
        ++mark.count;
        target.tasks.push_back(std::move(slot.tasks[i]));
        target.indexes.push_back(slot.indexes[i]);
      }
      std::vector<ProfilingMetric>().swap(slot.tasks);
      std::vector<uint64_t>().swap(slot.indexes);
      std::vector<std::string_view>().swap(slot.pids);
    }
  }
  pair_kept_.assign(pair_tasks_.size(), true);
  for (size_t i = 0; i < pair_tasks_.size(); ++i) {
    if (!loop_of(pair_pids_[i], pair_tasks_[i].task.taskStartTime, &pair_loops_[i])) {
      pair_kept_[i] = false;
      skipped_.outsideSpans += 2;
    }
  }
  return true;
}

// Redirect tasks of one loop that share a name get their position among the
// loop's redirect tasks: "<name>#<k>". Equal new names share one buffer.
// *example is the first new name.
bool NameSharedRedirects(LoopList *loops, std::string *example) {
  bool renamed = false;
  std::unordered_map<std::string, std::string> names;
  std::unordered_map<std::string_view, size_t> counts;
  for (std::vector<ProfilingMetric> &tasks : *loops) {
    counts.clear();
    bool shared = false;
    for (const ProfilingMetric &task : tasks) {
      if (task.opType == kRedirectOpType) shared |= ++counts[task.opName] > 1;
    }
    if (!shared) continue;
    renamed = true;
    size_t position = 0;
    for (ProfilingMetric &task : tasks) {
      if (task.opType != kRedirectOpType) continue;
      const std::string_view name = task.opName;
      if (counts[name] > 1) {
        std::string text(name.data(), name.size());
        text += '#';
        text += std::to_string(position);
        auto found = names.find(text);
        if (found == names.end()) found = names.emplace(text, text).first;
        if (example->empty()) *example = found->second;
        task.opName = found->second;
      }
      ++position;
    }
  }
  return renamed;
}

bool TraceParser::Finish(Profile *profile) {
  if (!MatchPairs()) return false;
  if (mapping_.span_mode() && !AssignSpans()) return false;
  for (const auto &reader : readers_) Add(&skipped_, reader->skipped);

  // The loops in loop order, each with its slots in file order. A loop whose
  // tasks come in order of start needs no sort.
  struct LoopInfo {
    std::vector<LoopSlot *> slots;
    std::vector<PairTask *> pairs;
    size_t count = 0;
    uint64_t last_start = 0;
    bool in_order = true;
  };
  std::map<uint64_t, LoopInfo> loops;
  auto add_slot = [&](LoopSlot &slot) {
    if (slot.tasks.empty()) return;
    LoopInfo &info = loops[slot.loop];
    if (!slot.mark.sorted || (info.count > 0 && slot.mark.first_start < info.last_start)) {
      info.in_order = false;
    }
    info.slots.push_back(&slot);
    info.count += slot.tasks.size();
    info.last_start = slot.mark.last_start;
  };
  if (mapping_.span_mode()) {
    for (auto &slot : span_slots_) add_slot(slot.second);
  } else {
    for (const auto &reader : readers_) {
      for (LoopSlot &slot : reader->loop_slots) add_slot(slot);
    }
  }
  for (size_t i = 0; i < pair_tasks_.size(); ++i) {
    if (!pair_kept_.empty() && !pair_kept_[i]) continue;
    LoopInfo &info = loops[pair_loops_[i]];
    info.pairs.push_back(&pair_tasks_[i]);
    ++info.count;
    info.in_order = false;
  }
  if (loops.empty() && mapping_.span_mode()) {
    error_.what = "no task in the trace: no event starts inside a loop span (--loop-span " +
                  Quote(mapping_.loop_span) + ") on its pid; " +
                  std::to_string(skipped_.outsideSpans) + " outside every span skipped";
    return false;
  }
  if (loops.empty()) {
    const uint64_t skipped = skipped_.noLoop;
    error_.what =
        "no task in the trace: no complete event (\"X\") or begin/end pair (\"B\"/\"E\") "
        "has the loop field (" +
        mapping_.LookedFor(kLoop) + "); ";
    if (skipped > 0 || unended_ == 0) {
      error_.what += std::to_string(skipped) + (skipped == 1 ? " event" : " events") +
                     " without it" + (unended_ > 0 ? " and " : "");
    }
    if (unended_ > 0) {
      error_.what +=
          std::to_string(unended_) + (unended_ == 1 ? " begin event (\"B\") that never ends"
                                                    : " begin events (\"B\") that never end");
    }
    error_.what += " skipped";
    return false;
  }

  profile->loops.resize(loops.size());
  profile->loopNumbers.clear();
  size_t position = 0;
  for (auto &loop : loops) {
    LoopInfo &info = loop.second;
    std::vector<ProfilingMetric> &tasks = profile->loops[position++];
    profile->loopNumbers.push_back(loop.first);
    if (info.in_order && info.slots.size() == 1) {
      tasks.swap(info.slots[0]->tasks);
    } else if (info.in_order) {
      tasks.reserve(info.count);
      for (LoopSlot *slot : info.slots) {
        std::move(slot->tasks.begin(), slot->tasks.end(), std::back_inserter(tasks));
        std::vector<ProfilingMetric>().swap(slot->tasks);
      }
    } else {
      struct Ref {
        uint64_t start;
        uint64_t index;
        ProfilingMetric *task;
      };
      std::vector<Ref> refs;
      refs.reserve(info.count);
      for (LoopSlot *slot : info.slots) {
        for (size_t i = 0; i < slot->tasks.size(); ++i) {
          refs.push_back(Ref{slot->tasks[i].taskStartTime, slot->indexes[i], &slot->tasks[i]});
        }
      }
      for (PairTask *pair : info.pairs) {
        refs.push_back(Ref{pair->task.taskStartTime, pair->index, &pair->task});
      }
      std::sort(refs.begin(), refs.end(), [](const Ref &a, const Ref &b) {
        return a.start != b.start ? a.start < b.start : a.index < b.index;
      });
      tasks.reserve(refs.size());
      for (const Ref &ref : refs) tasks.push_back(std::move(*ref.task));
    }
    for (LoopSlot *slot : info.slots) {
      std::vector<ProfilingMetric>().swap(slot->tasks);
      std::vector<uint64_t>().swap(slot->indexes);
    }
  }
  profile->nanoseconds = true;
  profile->unit = TimeUnit::kMicrosecond;  // the format's unit of ts and dur
  profile->skipped = skipped_;
  bool unclosed = unclosed_;
  bool trailing_comma = false;
  for (const auto &reader : readers_) {
    unclosed |= reader->unclosed;
    trailing_comma |= reader->trailing_comma;
  }
  if (trailing_comma) {
    profile->notes.push_back(
        "the event array ends with a comma; read as closed, as trace "
        "viewers do");
  }
  if (unclosed) {
    profile->notes.push_back(
        "the trace ends before its closing brackets; read as closed, as "
        "trace viewers do");
  }
  std::string renamed;
  if (!mapping_.redirect.empty() && NameSharedRedirects(&profile->loops, &renamed)) {
    profile->notes.push_back(
        "redirect tasks of one loop that share a name are named <name>#<k>, k the task's "
        "position among the loop's redirect tasks from 0, such as " +
        Quote(renamed));
  }
  return true;
}

}  // namespace

bool CheckTraceStart(const char *data, size_t size, const std::string &source,
                     ProfileError *error) {
  const char *end = data + size;
  const char *p = data;
  if (size >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
  p = SkipSpace(p, end);
  const std::string name = source;  // source may be error's own
  auto fail = [&](const char *at, std::string what) {
    *error = ProfileError();
    error->source = name;
    PlaceIn(data, at, error);
    error->what = std::move(what);
    return false;
  };
  if (p == end) return fail(p, "the trace is empty");
  if (*p != '{' && *p != '[') {
    const unsigned char byte = static_cast<unsigned char>(*p);
    char shown[16];
    std::snprintf(shown, sizeof shown, "byte 0x%02x", byte);
    return fail(p, std::string("a trace is a JSON object or array; this starts with ") +
                       (byte >= 0x20 && byte < 0x7f ? Quote(std::string_view(p, 1)) : shown));
  }
  // In the bare array form, the first event (where the text reaches it).
  const char *first = *p == '[' ? SkipSpace(p + 1, end) : end;
  if (first < end && *first != '{' && *first != ']') {
    *error = ProfileError();
    error->source = name;
    error->inEvent = true;
    error->offset = static_cast<uint64_t>(first - data);
    error->what = "an event is a JSON object; this is not";
    return false;
  }
  return true;
}

bool ParseTrace(const char *data, size_t size, const std::string &source,
                const TraceOptions &options, Profile *profile, ProfileError *error) {
  *profile = Profile();
  TraceParser parser(data, size, source, options);
  if (!parser.Parse(profile)) {
    *profile = Profile();
    *error = parser.error();
    return false;
  }
  return true;
}

}  // namespace tools
}  // namespace vemra
