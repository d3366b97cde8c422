#include "tools/inputs/trace_reader.h"

// The whole trace: the object form's members or the bare array, the event
// array shared out among the readers at event boundaries, then the loops
// made of what they found (trace_parts.h has the parts).
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tools/base/quote.h"
#include "tools/inputs/parallel.h"
#include "tools/inputs/pytorch_trace.h"
#include "tools/inputs/trace_parts.h"

namespace vemra {
namespace tools {
namespace trace {
namespace {

// Checks a JSON value completely by walking all of it.
simdjson::error_code WalkAll(od::value value) {
  // On-demand parsing checks a value only when it is read, so each case fetches its value even
  // though nothing keeps it; objects and arrays recurse.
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
        // Unescaping the key is what checks its escapes; the text itself is not used.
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
      // JSON sets no limit on the size of a number, so one that is merely out of the range of a
      // double still passes.
      return error == simdjson::NUMBER_OUT_OF_RANGE ? simdjson::SUCCESS : error;
    }
    case od::json_type::boolean: {
      bool flag;
      return value.get_bool().get(flag);
    }
    case od::json_type::null: {
      bool null;
      if (const auto error = value.is_null().get(null)) return error;
      // The type alone does not prove the literal: a value typed as null that is_null denies is an
      // error.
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
    // With wrap, the text 12 becomes [12] and size is 4. The wrapping lets CheckValue take any
    // value through get_value, which simdjson refuses for a document that is a bare scalar.
    const size_t text_size = static_cast<size_t>(end - begin);
    const size_t size = text_size + (wrap ? 2 : 0);
    // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input, so the text is
    // copied to a buffer that has that room.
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
  // The document reads from buffer_ and parser_, so what is taken from it is valid only while the
  // Snippet lives and until its next Parse.
  od::document &document() { return document_; }

 private:
  od::parser parser_;
  std::unique_ptr<char[]> buffer_;
  od::document document_;
};

// Holds the state of one parse. It keeps pointers to the text and a reference to the options, so
// both must outlive it; the source name is copied.
class TraceParser {
 public:
  TraceParser(const char *data, size_t size, const std::string &source, const TraceOptions &options)
      : data_(data), end_(data + size), options_(options) {
    error_.source = source;
    piece_bytes_ = options.pieceSize != 0 ? options.pieceSize : kPieceBytes;
  }

  bool Parse(Profile *profile);
  const ProfileError &error() const { return error_; }
  // Parse failed only because the kept tasks cannot stand for the trace.
  bool every_task() const { return every_task_; }

 private:
  bool Fail(const char *at, std::string what);
  bool FailIn(const ProfileError &fault);
  bool ReadObject(const char *open);
  bool ReadEvents(const char *p);
  bool CheckValue(const char *begin, const char *end);
  unsigned Threads() const;

  const char *data_;
  const char *end_;
  const TraceOptions &options_;
  size_t piece_bytes_;
  Mapping mapping_;
  ProfileError error_;
  std::vector<std::unique_ptr<EventReader>> readers_;
  // Set by ReadEvents to the byte after the event array; ReadObject then moves it to the end of
  // the whole object.
  const char *array_end_ = nullptr;
  bool unclosed_ = false;  // the trace object ends without its '}'
  bool every_task_ = false;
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

// Gives a fault outside the events its line and column, where FailIn gives an event's index and
// offset. Returns false so that callers can return the call itself.
bool TraceParser::Fail(const char *at, std::string what) {
  PlaceIn(data_, at, &error_);
  error_.what = std::move(what);
  return false;
}

bool TraceParser::FailIn(const ProfileError &fault) { return TakeEventFault(fault, &error_); }

// Wraps the value in an array, walks all of it, and reports a fault at the value's first byte, not
// at the exact place inside it.
bool TraceParser::CheckValue(const char *begin, const char *end) {
  Snippet snippet;
  auto error = snippet.Parse(begin, end, true);
  od::value value;
  if (!error) error = snippet.document().get_value().get(value);
  if (!error) error = WalkAll(value);
  const char *rest = nullptr;
  // After the array is consumed, current_location gives an error because nothing is left. Success
  // therefore means that text remains after the value, which makes it invalid.
  if (!error && snippet.document().current_location().get(rest) == simdjson::SUCCESS) {
    error = simdjson::TAPE_ERROR;
  }
  if (error) return Fail(begin, std::string("invalid JSON: ") + simdjson::error_message(error));
  return true;
}

// The affinity mask counts the CPUs this process may run on, which can be fewer than the machine
// has. hardware_concurrency may return 0 when it cannot tell, hence the lower bound of 1.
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
    // Each round starts at a member's name and ends after its value. A comma goes back to the top,
    // so a '}' right after a comma is refused as a missing name.
    for (;;) {
      if (p == end_ || *p != '"') return Fail(std::min(p, end_), "expected a member name");
      const char *key_end = StringEnd(p, end_);
      if (key_end == nullptr) return Fail(p, "the trace ends inside a member name");
      // key_end is the byte after the closing quote, so both quotes are taken off: "pid" with its
      // quotes is 5 bytes and gives a key of 3.
      std::string_view key(p + 1, static_cast<size_t>(key_end - p - 2));
      // Declared outside the branch because an unescaped key points into the snippet's parser and
      // is compared further down.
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
        // An end equal to the start means that there is no value at all, as when a comma follows
        // the colon.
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

// Reads the array whose '[' is at p in shares, one reader each, keeps the leading readers whose
// results join up, and rereads the rest on one thread if the array's end was not reached.
bool TraceParser::ReadEvents(const char *p) {
  const char *first = SkipSpace(p + 1, end_);
  if (first < end_ && *first == ']') {
    array_end_ = first + 1;
    return true;
  }
  // The text stops right after the '[': a trace without events, for which no reader is made.
  if (first == end_) {
    unclosed_ = true;
    array_end_ = first;
    return true;
  }
  const size_t span = static_cast<size_t>(end_ - first);
  // With the default piece size a reader needs 256 KiB times 4, or 1 MiB: a span of 10 MiB uses at
  // most 10 threads even on 16 CPUs. A short trace still gets one.
  const size_t most = std::max<size_t>(1, span / (piece_bytes_ * kPiecesPerThread));
  const size_t threads = std::min<size_t>(Threads(), most);

  // Where each reader starts: cuts near equal shares, each shown right by
  // the reader before it, which must end exactly there.
  std::vector<const char *> starts = {first};
  for (size_t k = 1; k < threads; ++k) {
    const char *target = first + span / threads * k;
    // A long event can push the previous cut past this target; the share is then dropped, so
    // starts stays strictly increasing.
    if (target <= starts.back()) continue;
    const char *cut = NextSeparator(target, starts.back() + 1, end_);
    if (cut == nullptr) break;
    if (cut > starts.back()) starts.push_back(cut);
  }
  // Each worker writes only the elements of the indexes it drew, so ends and readers_ need no
  // lock; both have their full size before the threads start.
  std::vector<RangeEnd> ends(starts.size());
  for (size_t k = 0; k < starts.size(); ++k) {
    readers_.push_back(std::make_unique<EventReader>(data_, mapping_, piece_bytes_));
    readers_.back()->release_pages = options_.releasePages;
  }
  std::atomic<size_t> next{0};
  RunOnThreads(starts.size(), [&] {
    // The shared counter hands out each index once, so it does not matter which thread reads which
    // share.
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
    // The last reader has no successor to carry on, so reaching its limit without the array's end
    // counts as unfinished.
    if (ends[kept] == RangeEnd::kLimit && kept + 1 == starts.size()) break;
    EventReader &reader = *readers_[kept];
    // Each reader counted its events from 0. If the readers before it hold 100 events, its index 5
    // becomes 105, which keeps indexes unique and in file order.
    if (events != 0) {
      for (LoopSlot &slot : reader.loop_slots) {
        for (uint64_t &index : slot.indexes) index += events;
      }
      for (PairEvent &pair : reader.pairs) pair.index += events;
      for (LoopSpan &loop_span : reader.loop_spans) loop_span.index += events;
    }
    events += reader.events();
    // Readers after this one started beyond the array's end, perhaps in a later member of the
    // object, so their results are dropped.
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
  // kept is a valid index here: the last reader either closes the array or breaks out of the loop.
  // Its start is known to be right because the reader before it ended exactly there.
  const char *resume = starts[kept];
  // Drops the failed reader with whatever it had stored, so that no event is taken twice.
  readers_.resize(kept);
  readers_.push_back(std::make_unique<EventReader>(data_, mapping_, piece_bytes_));
  EventReader &reader = *readers_.back();
  // The new reader numbers its events on from those kept, so its indexes need no shift afterwards.
  reader.base = events;
  reader.release_pages = options_.releasePages;
  if (reader.ReadRange(resume, end_, end_) != RangeEnd::kArrayEnd) return FailIn(reader.error());
  array_end_ = reader.array_end();
  return true;
}

bool TraceParser::Parse(Profile *profile) {
  std::string why;
  if (!BuildMapping(options_, &mapping_, &why)) {
    error_.what = why;
    // Marks the fault as one of the options, not of the trace's text.
    error_.kind = ProfileError::Kind::kUsage;
    return false;
  }
  // Must pass before the code below reads *p: it ensures that something other than space follows
  // the optional byte order mark, and that it is '{' or '['.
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
  return AssembleLoops(mapping_, readers_, unclosed_, profile, &error_, &every_task_);
}

}  // namespace
}  // namespace trace

using trace::PlaceIn;
using trace::SkipSpace;
using trace::TraceParser;

// Looks only at the first byte that counts and, for a bare array, at the first byte inside it. It
// accepts an array that ends or closes right there.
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
    // A printable byte is shown quoted and any other in hex, so a leading zero byte reads as "byte
    // 0x00".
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
  bool markers = false;
  if (!options.plain && LooksLikePytorchExport(data, size, &markers)) {
    auto run = std::make_shared<PytorchRun>();
    TraceOptions pytorch = options;
    pytorch.plain = true;
    std::string why;
    if (!ApplyPytorchDefaults(markers, &pytorch, run.get(), &why)) {
      *error = ProfileError{source, 0, 0, why};
      error->kind = ProfileError::Kind::kUsage;
      return false;
    }
    if (!ParseTrace(data, size, source, pytorch, profile, error)) return false;
    ReadPytorchRun(data, size, profile, run.get());
    profile->pytorch = std::move(run);
    return true;
  }
  TraceParser parser(data, size, source, options);
  if (parser.Parse(profile)) return true;
  *profile = Profile();
  if (parser.every_task()) {
    TraceOptions every = options;
    every.onlyOpType.clear();
    return ParseTrace(data, size, source, every, profile, error);
  }
  *error = parser.error();
  return false;
}

}  // namespace tools
}  // namespace vemra
