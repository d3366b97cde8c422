// What the events give: one worker's share of the event array parsed piece
// by piece, each event's read members made into a task, a begin or end
// event, or a loop span.
#include <cstring>
#include <string>
#include <utility>

#include "tools/base/quote.h"
#include "tools/base/units.h"
#include "tools/inputs/number.h"
#include "tools/inputs/page_release.h"
#include "tools/inputs/trace_parts.h"

namespace vemra {
namespace tools {
namespace trace {
namespace {

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
inline bool IsJsonNumber(std::string_view text) {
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

// Microseconds written as digits with an optional fraction, the form nearly
// every trace uses, to nanoseconds; false sends the text to ParseStamp, which
// gives the same value for this form and decides every other one.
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

}  // namespace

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

namespace {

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

}  // namespace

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
inline simdjson::error_code EventReader::WalkValue(od::value value, int child) {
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
  const bool microseconds = mapping_.stamp_unit == TimeUnit::kMicrosecond;
  if (microseconds && FastMicroseconds(text.data(), text.data() + text.size(), value)) return true;
  const StampError error =
      ParseStamp(text.data(), text.data() + text.size(), mapping_.stamp_unit, value);
  if (error == StampError::kNone) return true;
  return Fail(offset, Quote(mapping_.slot_paths[slot]) + " " + Quote(text) + " " +
                          StampErrorText(error) +
                          (microseconds ? std::string(" (microseconds)")
                                        : std::string(" (in ") + TimeUnitName(mapping_.stamp_unit) +
                                              ", as --time-unit says)"));
}

// The position among the field's paths of the first that holds a value (its
// slot in *slot_used), or -1. A constant field has position 0 and no slot.
inline int EventReader::FieldText(int field, int *slot_used) {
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
  // While filtering, an op name that no pattern reads is taken only for a
  // stored task; it is checked all the same.
  std::string_view deferred_name;
  if (complete && mapping_.filtering() && !mapping_.named_kinds() && rank[kOpName] >= 0 &&
      constants_[1] == nullptr) {
    if (!Text(slots[kOpName], &deferred_name, kFieldNames[kOpName], offset)) return false;
  } else if (!take_text(1)) {
    return false;
  }
  const uint8_t kind =
      mapping_.named_kinds() && texts[1] != nullptr ? KindOf(texts[1]) : uint8_t{0};
  uint32_t filter_present = 0;
  uint32_t filter_match = 0;
  const uint32_t all_filters = mapping_.AllFilters();

  if (complete) {
    if ((kind & kLoopSpanName) == 0) {
      Filters(&filter_present, &filter_match);
      if ((filter_match & all_filters) != all_filters) {
        ++skipped.filteredOut;
        return true;
      }
      if (!mapping_.span_mode() && rank[kLoop] < 0) {
        ++skipped.noLoop;
        const std::string_view name = texts[1] != nullptr ? std::string_view(texts[1]->text)
                                                          : deferred_name;
        if (name.substr(0, kStepSpanPrefix.size()) == kStepSpanPrefix) ++step_spans;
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
      if (fallbacks_[i] != nullptr) {
        texts[i] = fallbacks_[i];
        continue;
      }
      if (field == kOpType && (kind & kRedirectName) != 0) continue;  // set below
      Fail(offset,
           std::string("no ") + kFieldNames[field] + " (" + mapping_.LookedFor(field) + ")");
      if (field == kModelName && error_.hint.empty()) {
        error_.hint =
            "Give every task the model's name with --set model_name=NAME (the graph_id of "
            "its rows in the gradient summary), or read it from another member with --field "
            "model_name=PATH.";
      }
      return false;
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
    if (mapping_.filtering()) {
      if (model_ == nullptr) {
        model_ = texts[0];
      } else if (texts[0] != model_) {
        one_model_ = false;
      }
      if (texts[2] != kept_type_) {
        loop_slot.Count(mapping_.span_mode(), pid, start);
        return true;
      }
      if (texts[1] == nullptr) texts[1] = interner_.InternAfter(&last_text_[1], deferred_name);
    }
    loop_slot.Add(ProfilingMetric{texts[0]->text, texts[1]->text, texts[2]->text, start, end},
                  base + events_);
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
  const Entry *const model_before = model_;
  const bool one_model_before = one_model_;
  auto undo = [&]() {
    has_error_ = false;
    events_ = events_before;
    for (size_t i = 0; i < loop_slots.size(); ++i) {
      LoopSlot &slot = loop_slots[i];
      slot.mark = i < marks.size() ? marks[i] : LoopSlot::Mark{0, 0, 0, true, 0};
      slot.tasks.resize(slot.mark.count);
      slot.indexes.resize(slot.mark.count);
      if (mapping_.span_mode()) {
        slot.pids.resize(slot.mark.count);
        slot.counted_pids.resize(slot.mark.counted);
        slot.counted_starts.resize(slot.mark.counted);
      }
    }
    model_ = model_before;
    one_model_ = one_model_before;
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

namespace {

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

}  // namespace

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

namespace {

// Whether the last byte before p that is not white space is a comma.
bool AfterComma(const char *data, const char *p) {
  while (p > data && IsSpace(p[-1])) --p;
  return p > data && p[-1] == ',';
}

}  // namespace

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
  PageReleaser pages(begin, release_pages);
  for (;;) {
    p = SkipSpace(p, data_end);
    const char *close = nullptr;
    const char *next = nullptr;
    if (static_cast<size_t>(limit - p) > piece_bytes_) {
      if (LastSeparator(p + 1, p + piece_bytes_, &close, &next) &&
          ParsePiece(p, close + 1, false)) {
        p = next;
        pages.Step(p);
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

}  // namespace trace
}  // namespace tools
}  // namespace vemra
