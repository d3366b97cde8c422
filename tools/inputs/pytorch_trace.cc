#include "tools/inputs/pytorch_trace.h"

// simdjson's library is built with the new string ABI and this tree with the
// old one: only its string_view and padded_string calls are used here.
#include <fnmatch.h>
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "src/input_rules.h"
#include "tools/base/quote.h"
#include "tools/base/units.h"
#include "tools/inputs/number.h"
#include "tools/inputs/pytorch_rules.h"
#include "tools/inputs/trace_parts.h"

namespace vemra {
namespace tools {
namespace {

namespace od = simdjson::ondemand;
namespace pt = rules::pytorch;

bool Holds(const char *data, size_t size, const char *needle) {
  return memmem(data, size, needle, std::strlen(needle)) != nullptr;
}

bool Matches(const std::string &glob, std::string_view name) {
  return !glob.empty() && fnmatch(glob.c_str(), std::string(name).c_str(), 0) == 0;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// What an event of the export is to this reader (bits).
enum Kind : uint16_t {
  kStep = 1,
  kReady = 2,
  kInner = 4,    // the accumulation inside the wrapper
  kWrapper = 8,  // the wrapper, where DDP's hook runs
  kLaunch = 16,  // c10d::allreduce_
  kRecord = 32,  // record_param_comms
  kExec = 64,    // an all-reduce running: gloo's slice, NCCL's kernel
};

struct Event {
  uint16_t kind = 0;
  std::string name;
  std::string pid;
  std::string thread;  // "pid/tid"
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t index = 0;
  // From args: the first input's elements and type (AccumulateGrad), the
  // collective's elements and type (record_param_comms).
  bool dims = false;
  uint64_t elements = 0;
  std::string type;
  std::string collective;
};

bool IsNcclAllReduce(std::string_view name) {
  return StartsWith(name, pt::kNcclPrefix) && name.find(pt::kNcclAllReduce) != name.npos;
}

std::string TokenText(od::value value) {
  std::string_view raw = value.raw_json_token();
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' ||
                          raw.back() == '\t' || raw.back() == ',')) {
    raw.remove_suffix(1);
  }
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  return std::string(raw);
}

bool Stamp(od::value value, uint64_t *ns) {
  const std::string text = TokenText(value);
  return ParseStamp(text.data(), text.data() + text.size(), TimeUnit::kMicrosecond, ns) ==
         StampError::kNone;
}

// The elements of the first input of "Input Dims" ([[512, 256], ...]).
bool FirstInputElements(od::value value, uint64_t *elements) {
  od::array inputs;
  if (value.get_array().get(inputs)) return false;
  for (auto input : inputs) {
    od::array dims;
    if (input.get_array().get(dims)) return false;
    uint64_t product = 1;
    for (auto dim : dims) {
      uint64_t n = 0;
      if (dim.get_uint64().get(n)) return false;
      if (__builtin_mul_overflow(product, n, &product)) return false;
    }
    *elements = product;
    return true;
  }
  return false;
}

std::string FirstString(od::value value) {
  od::array items;
  if (value.get_array().get(items)) return std::string();
  for (auto item : items) {
    std::string_view text;
    if (item.get_string().get(text)) return std::string();
    return std::string(text);
  }
  return std::string();
}

void ReadArgs(od::value value, Event *event) {
  od::object args;
  if (value.get_object().get(args)) return;
  for (auto field : args) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return;
    od::value member = field.value();
    if (key == "Input Dims") {
      event->dims = FirstInputElements(member, &event->elements);
    } else if (key == "Input type") {
      event->type = FirstString(member);
    } else if (key == "In msg nelems") {
      uint64_t n = 0;
      if (!member.get_uint64().get(n)) {
        event->elements = n;
        event->dims = true;
      }
    } else if (key == "dtype") {
      std::string_view text;
      if (!member.get_string().get(text)) event->type = std::string(text);
    } else if (key == "Collective name") {
      std::string_view text;
      if (!member.get_string().get(text)) event->collective = std::string(text);
    }
  }
}

// The complete events this reader needs, in file order; false when the text
// cannot be walked (the generic read has judged it already).
bool CollectEvents(const char *data, size_t size, const PytorchRun &run,
                   std::vector<Event> *events) {
  if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
    data += 3;
    size -= 3;
  }
  simdjson::padded_string padded(data, size);
  od::parser parser;
  od::document document;
  if (parser.iterate(padded).get(document)) return false;
  od::json_type type;
  if (document.type().get(type)) return false;
  od::array array;
  if (type == od::json_type::object) {
    if (document.find_field_unordered("traceEvents").get_array().get(array)) return false;
  } else if (document.get_array().get(array)) {
    return false;
  }
  uint64_t index = 0;
  for (auto element : array) {
    od::object object;
    if (element.get_object().get(object)) return false;
    Event event;
    event.index = index++;
    bool complete = false;
    bool has_dur = false;
    uint64_t duration = 0;
    std::string tid;
    // Valid while the document is: the parser's own copy of the text.
    std::string_view name;
    bool wanted = true;
    for (auto field : object) {
      std::string_view key;
      if (field.unescaped_key().get(key)) return false;
      od::value value = field.value();
      if (key == "name") {
        if (value.get_string().get(name)) {
          wanted = false;
          break;
        }
      } else if (key == "ph") {
        std::string_view ph;
        complete = !value.get_string().get(ph) && ph == "X";
      } else if (key == "ts") {
        if (!Stamp(value, &event.start)) wanted = false;
      } else if (key == "dur") {
        has_dur = Stamp(value, &duration);
      } else if (key == "pid") {
        event.pid = TokenText(value);
      } else if (key == "tid") {
        tid = TokenText(value);
      } else if (key == "args") {
        ReadArgs(value, &event);
      }
    }
    if (!wanted || !complete || !has_dur) continue;
    if (Matches(run.loopSpan, name)) event.kind |= kStep;
    if (Matches(run.redirect, name)) event.kind |= kReady;
    if (name == pt::kAccumulateGrad) event.kind |= kInner;
    if (name == pt::kAccumulateGradWrapper) event.kind |= kWrapper;
    if (name == pt::kAllReduceLaunch) event.kind |= kLaunch;
    if (name == pt::kRecordParamComms &&
        (event.collective.empty() || event.collective == "allreduce")) {
      event.kind |= kRecord;
    }
    if (name == pt::kGlooAllReduce || IsNcclAllReduce(name)) event.kind |= kExec;
    if (event.kind == 0 || __builtin_add_overflow(event.start, duration, &event.end)) continue;
    event.name = std::string(name);
    event.thread = event.pid + "/" + tid;
    events->push_back(std::move(event));
  }
  return true;
}

bool ByStart(const Event *a, const Event *b) {
  return a->start != b->start ? a->start < b->start : a->index < b->index;
}

// The events of one kind on each thread, by start.
class ThreadIndex {
 public:
  void Add(const Event *event) { by_thread_[event->thread].push_back(event); }
  void Sort() {
    for (auto &entry : by_thread_) std::sort(entry.second.begin(), entry.second.end(), ByStart);
  }
  // The last event on the thread that starts at or before `at` and ends at
  // or after it (when `holding`), else the last that starts at or before it.
  const Event *Around(const std::string &thread, uint64_t at, bool holding) const {
    const auto found = by_thread_.find(thread);
    if (found == by_thread_.end()) return nullptr;
    const std::vector<const Event *> &list = found->second;
    auto after = std::upper_bound(list.begin(), list.end(), at,
                                  [](uint64_t t, const Event *e) { return t < e->start; });
    while (after != list.begin()) {
      const Event *event = *--after;
      if (!holding || event->end >= at) return event;
      if (holding) return nullptr;
    }
    return nullptr;
  }
  // The first event on the thread that starts within [from, to].
  const Event *Within(const std::string &thread, uint64_t from, uint64_t to) const {
    const auto found = by_thread_.find(thread);
    if (found == by_thread_.end()) return nullptr;
    const std::vector<const Event *> &list = found->second;
    auto first = std::lower_bound(list.begin(), list.end(), from,
                                  [](const Event *e, uint64_t t) { return e->start < t; });
    return first != list.end() && (*first)->start <= to ? *first : nullptr;
  }

 private:
  std::unordered_map<std::string, std::vector<const Event *>> by_thread_;
};

struct Span {
  const Event *event;
  uint64_t loop;
};

}  // namespace

bool PytorchRun::sized() const {
  if (gradients.empty()) return false;
  for (const PytorchGradient &gradient : gradients) {
    if (!gradient.sized) return false;
  }
  return true;
}

std::vector<std::vector<uint64_t>> PytorchRun::ReadyEndsOf(
    const std::vector<uint64_t> &loops) const {
  std::vector<std::vector<uint64_t>> ends;
  for (const uint64_t loop : loops) {
    const auto found = std::find(readyLoops.begin(), readyLoops.end(), loop);
    if (found == readyLoops.end() || readyEnds.size() != readyLoops.size()) return {};
    ends.push_back(readyEnds[static_cast<size_t>(found - readyLoops.begin())]);
  }
  return ends;
}

bool LooksLikePytorchExport(const char *data, size_t size, bool *markers) {
  // The profiler's first step span comes early in its export: a large trace
  // of another kind is not searched to its end.
  constexpr size_t kStepSearchBytes = size_t{16} << 20;
  *markers = false;
  if (!Holds(data, std::min(size, kStepSearchBytes), "\"ProfilerStep#") ||
      !Holds(data, size, pt::kAccumulateGrad)) {
    return false;
  }
  *markers = Holds(data, size, pt::kGradReadyPrefix);
  return true;
}

bool ApplyPytorchDefaults(bool markers, TraceOptions *options, PytorchRun *run, std::string *why) {
  run->markers = false;
  const bool loop_given = !options->loopSpan.empty() ||
                          std::any_of(options->fields.begin(), options->fields.end(),
                                      [](const auto &f) { return f.first == "loop"; }) ||
                          std::any_of(options->constants.begin(), options->constants.end(),
                                      [](const auto &c) { return c.first == "loop"; });
  if (!loop_given) {
    options->loopSpan = pt::kStepSpanGlob;
    run->defaults.push_back("--loop-span " + Quoted(pt::kStepSpanGlob));
  }
  if (options->redirect.empty()) {
    options->redirect = markers ? pt::kGradReadyGlob : pt::kAccumulateGrad;
    run->defaults.push_back("--redirect " + Quote(options->redirect));
  } else if (Matches(options->redirect, pt::kAccumulateGradWrapper) &&
             Matches(options->redirect, pt::kAccumulateGrad)) {
    *why = "--redirect " + Quote(options->redirect) + " takes both " +
           Quoted(pt::kAccumulateGradWrapper) + " (the wrapper, which also runs DDP's hook) and " +
           Quoted(pt::kAccumulateGrad) +
           " (the gradient's accumulation inside it): each gradient would be ready twice; give "
           "--redirect " +
           Quoted(pt::kAccumulateGrad) + ", or leave --redirect out";
    return false;
  }
  run->markers = options->redirect == pt::kGradReadyGlob;
  const bool model_given = std::any_of(options->constants.begin(), options->constants.end(),
                                       [](const auto &c) { return c.first == "model_name"; });
  if (!model_given) options->fallbacks.emplace_back("model_name", pt::kModelName);
  options->fallbacks.emplace_back("op_type", "");
  run->loopSpan = options->loopSpan;
  run->redirect = options->redirect;
  return true;
}

void ReadPytorchRun(const char *data, size_t size, Profile *profile, PytorchRun *run) {
  const size_t prefix = std::strlen(pt::kGradReadyPrefix);
  if (run->markers) {
    for (std::vector<ProfilingMetric> &tasks : profile->loops) {
      for (ProfilingMetric &task : tasks) {
        if (task.opType == rules::kRedirectOpType &&
            StartsWith(task.opName, pt::kGradReadyPrefix)) {
          task.opName = task.opName.substr(prefix);
        }
      }
    }
  }
  run->readyLoops = profile->loopNumbers;
  run->readyEnds = ReadyEnds(*profile);
  if (run->loopSpan.empty()) return;  // loops from a loop field: no step spans to measure in

  std::vector<Event> events;
  if (!CollectEvents(data, size, *run, &events)) {
    run->commNote = "the trace could not be searched for its all-reduces";
    return;
  }
  ThreadIndex wrappers, inners, readies;
  std::vector<const Event *> steps, launches, records, execs;
  for (const Event &event : events) {
    if (event.kind & kStep) steps.push_back(&event);
    if (event.kind & kWrapper) wrappers.Add(&event);
    if (event.kind & kInner) {
      inners.Add(&event);
      run->shapes |= event.dims;
    }
    if (event.kind & kReady) readies.Add(&event);
    if (event.kind & kLaunch) launches.push_back(&event);
    if (event.kind & kRecord) records.push_back(&event);
    if (event.kind & kExec) execs.push_back(&event);
  }
  wrappers.Sort();
  inners.Sort();
  readies.Sort();
  std::sort(steps.begin(), steps.end(), ByStart);

  // The loops as the generic read numbered them.
  std::vector<Span> spans;
  for (size_t k = 0; k < steps.size(); ++k) {
    uint64_t number = k;
    if (!trace::NumberInName(steps[k]->name, &number)) number = k;
    spans.push_back(Span{steps[k], number});
  }
  std::map<uint64_t, size_t> loop_index;  // loop number -> profile loop
  for (size_t l = 0; l < profile->loopNumbers.size(); ++l) loop_index[profile->loopNumbers[l]] = l;
  std::unordered_map<std::string, std::vector<const Span *>> spans_of_pid;
  for (const Span &span : spans) spans_of_pid[span.event->pid].push_back(&span);
  const auto starts_after = [](uint64_t t, const Span *span) { return t < span->event->start; };
  // The loop of an event: the span of its pid that holds its start (same_pid),
  // else the last span of any pid that starts at or before it (a device's
  // kernels run on a process of their own).
  auto loop_of = [&](const Event &event, bool same_pid, size_t *loop) {
    const Span *best = nullptr;
    if (same_pid) {
      const auto found = spans_of_pid.find(event.pid);
      if (found == spans_of_pid.end()) return false;
      const std::vector<const Span *> &list = found->second;
      const auto after = std::upper_bound(list.begin(), list.end(), event.start, starts_after);
      if (after == list.begin() || event.start >= (*(after - 1))->event->end) return false;
      best = *(after - 1);
    } else {
      const auto after =
          std::upper_bound(spans.begin(), spans.end(), event.start,
                           [](uint64_t t, const Span &span) { return t < span.event->start; });
      if (after == spans.begin()) return false;
      best = &*(after - 1);
    }
    const auto found = loop_index.find(best->loop);
    if (found == loop_index.end()) return false;
    *loop = found->second;
    return true;
  };

  const size_t loop_count = profile->loops.size();
  std::vector<std::vector<const Event *>> ready(loop_count);
  for (const Event &event : events) {
    size_t loop = 0;
    if ((event.kind & kReady) && loop_of(event, true, &loop)) ready[loop].push_back(&event);
  }
  for (auto &list : ready) std::sort(list.begin(), list.end(), ByStart);
  std::vector<size_t> redirects(loop_count, 0);
  for (size_t l = 0; l < loop_count; ++l) {
    for (const ProfilingMetric &task : profile->loops[l]) {
      redirects[l] += task.opType == rules::kRedirectOpType;
    }
    if (redirects[l] != ready[l].size()) {
      run->commNote = "the ready events of loop " + std::to_string(profile->loopNumbers[l]) +
                      " could not be matched with its gradients";
      return;
    }
  }
  if (loop_count == 0) return;

  // The wrapper around a ready event, and the accumulation inside it.
  auto wrapper_of = [&](const Event &event) {
    return wrappers.Around(event.thread, event.start, true);
  };
  auto inner_of = [&](const Event &event) -> const Event * {
    if (event.kind & kInner) return &event;
    const Event *wrapper = wrapper_of(event);
    if (wrapper != nullptr) return inners.Within(event.thread, wrapper->start, wrapper->end);
    return inners.Around(event.thread, event.start, false);
  };

  // The gradients, by the first loop's ready events.
  const std::vector<ProfilingMetric> &first = profile->loops[0];
  size_t position = 0;
  for (const ProfilingMetric &task : first) {
    if (task.opType != rules::kRedirectOpType) continue;
    PytorchGradient gradient;
    gradient.name = task.opName;
    const Event *inner = inner_of(*ready[0][position]);
    const char *data_type = nullptr;
    uint64_t element = 0;
    if (inner != nullptr && inner->dims && pt::ScalarTypeOf(inner->type, &element, &data_type)) {
      gradient.dataType = data_type;
      gradient.sized = !__builtin_mul_overflow(inner->elements, element, &gradient.bytes);
    }
    run->gradients.push_back(std::move(gradient));
    ++position;
  }

  // The all-reduces: what ran (gloo's slices, NCCL's kernels; else the
  // collective's records), and the launches from DDP's hook.
  const bool records_run = execs.empty();
  if (records_run) execs = records;
  if (execs.empty()) return;
  std::vector<const Event *> &launched = launches.empty() ? records : launches;
  MeasuredComm &comm = run->comm;
  comm.allReduceEvent = execs.front()->name;
  if (!launched.empty()) comm.launchEvent = launched.front()->name;
  std::vector<std::vector<const Event *>> loop_execs(loop_count), loop_launches(loop_count),
      loop_records(loop_count);
  for (const Event *event : execs) {
    size_t loop = 0;
    if (loop_of(*event, false, &loop)) loop_execs[loop].push_back(event);
  }
  for (const Event *event : launched) {
    size_t loop = 0;
    if (loop_of(*event, true, &loop)) loop_launches[loop].push_back(event);
  }
  for (const Event *event : records) {
    size_t loop = 0;
    if (loop_of(*event, true, &loop)) loop_records[loop].push_back(event);
  }
  std::map<std::string, uint32_t> channels;
  for (size_t l = 0; l < loop_count; ++l) {
    std::vector<const Event *> &run_list = loop_execs[l];
    std::sort(run_list.begin(), run_list.end(), ByStart);
    std::sort(loop_launches[l].begin(), loop_launches[l].end(), ByStart);
    std::sort(loop_records[l].begin(), loop_records[l].end(), ByStart);
    MeasuredLoop loop;
    loop.loop = profile->loopNumbers[l];
    for (const Span &span : spans) {
      if (span.loop != loop.loop) continue;
      loop.step = span.event->end > span.event->start ? span.event->end - span.event->start : 0;
      break;
    }
    const std::vector<const Event *> &gradients = ready[l];
    if (!gradients.empty()) {
      loop.backwardStart = gradients.front()->start;
      for (const Event *event : gradients)
        loop.backwardEnd = std::max(loop.backwardEnd, event->end);
    }
    // The position each launch belongs to: the ready event in its wrapper,
    // else the last one ready before it.
    size_t next = 0;  // the first position not yet in a bucket
    const bool paired = loop_launches[l].size() == run_list.size();
    for (size_t k = 0; k < run_list.size(); ++k) {
      const Event &exec = *run_list[k];
      MeasuredAllReduce all_reduce;
      all_reduce.start = exec.start;
      all_reduce.end = exec.end;
      all_reduce.channel = exec.thread;
      all_reduce.channelIndex =
          channels.emplace(exec.thread, static_cast<uint32_t>(channels.size())).first->second;
      if (paired) {
        const Event &launch = *loop_launches[l][k];
        all_reduce.launch = launch.start;
        const Event *wrapper = wrapper_of(launch);
        size_t last = gradients.size();
        for (size_t p = gradients.size(); p-- > 0;) {
          const Event &g = *gradients[p];
          const bool inside = wrapper != nullptr && g.thread == launch.thread &&
                              g.start >= wrapper->start && g.end <= wrapper->end;
          if (inside || (wrapper == nullptr && g.end <= launch.start)) {
            last = p;
            break;
          }
        }
        if (last < gradients.size()) {
          for (size_t p = next; p <= last; ++p) all_reduce.positions.push_back(p);
          next = std::max(next, last + 1);
        }
      }
      // Bytes: the collective's own record, else the bucket's gradients.
      const Event *record = loop_records[l].size() == run_list.size() ? loop_records[l][k]
                            : records_run                             ? &exec
                                                                      : nullptr;
      uint64_t element = 0;
      const char *data_type = nullptr;
      if (record != nullptr && record->dims &&
          pt::ScalarTypeOf(record->type, &element, &data_type)) {
        all_reduce.bytes = record->elements * element;
      } else if (!all_reduce.positions.empty()) {
        uint64_t bytes = 0;
        bool known = true;
        for (const size_t p : all_reduce.positions) {
          known &= p < run->gradients.size() && run->gradients[p].sized;
          if (known) bytes += run->gradients[p].bytes;
        }
        if (known) all_reduce.bytes = bytes;
      }
      loop.allReduces.push_back(std::move(all_reduce));
    }
    // A loop whose all-reduces do not pair with its launches (the capture
    // stopped before a worker ran its last one) is left out: its buckets and
    // its exposed time are not known.
    if (!paired && !launched.empty()) {
      if (!run->commNote.empty()) run->commNote += "; ";
      run->commNote += "loop " + std::to_string(loop.loop) +
                       " left out: " + std::to_string(loop_launches[l].size()) + " launches (" +
                       Quote(comm.launchEvent) + "), " + std::to_string(run_list.size()) +
                       " all-reduces (" + Quote(comm.allReduceEvent) + ")";
      continue;
    }
    FinishLoop(&loop);
    comm.loops.push_back(std::move(loop));
  }
  comm.channels = static_cast<uint32_t>(channels.size());
}

std::string PytorchSummaryCsv(const PytorchRun &run, const std::string &model_name) {
  using rules::kSummaryHeaders;
  std::string csv;
  for (int c = 0; c < rules::kSummaryColumnCount; ++c) {
    csv += (c == 0 ? "" : ",") + std::string(kSummaryHeaders[c]);
  }
  csv += '\n';
  // A name with a comma or a quote is written as RFC 4180 quotes it.
  const auto cell = [](const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
  };
  for (const PytorchGradient &gradient : run.gradients) {
    csv += cell(gradient.name) + "," + pt::kGroupName + "," + cell(gradient.dataType) + "," +
           std::to_string(gradient.bytes) + "," + cell(model_name) + "\n";
  }
  return csv;
}

std::vector<std::vector<uint64_t>> ReadyEnds(const Profile &profile) {
  std::vector<std::vector<uint64_t>> ends;
  for (const std::vector<ProfilingMetric> &tasks : profile.loops) {
    std::vector<uint64_t> loop;
    uint64_t first = 0;
    for (const ProfilingMetric &task : tasks) {
      if (task.opType != rules::kRedirectOpType) continue;
      if (loop.empty()) first = task.taskStartTime;
      loop.push_back(task.taskEndTime > first ? task.taskEndTime - first : 0);
    }
    ends.push_back(std::move(loop));
  }
  return ends;
}

}  // namespace tools
}  // namespace vemra
