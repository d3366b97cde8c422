// What the events make once all are read: the begin and end events matched
// into tasks (their members merged as the format says), the tasks put in
// their loops (by the loop field, or by the loop span of their pid that holds
// their start), ordered by start, and redirect tasks of one name numbered.
#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "tools/base/quote.h"
#include "tools/inputs/number.h"
#include "tools/inputs/trace_parts.h"

namespace vemra {
namespace tools {
namespace trace {
namespace {

// Sums the five counters field by field. `Finish` calls it once for each reader, on top of what
// `MatchPairs` and `AssignSpans` have already counted in the same struct.
void Add(SkippedEvents *to, const SkippedEvents &from) {
  to->noLoop += from.noLoop;
  to->outsideSpans += from.outsideSpans;
  to->unmatchedEnd += from.unmatchedEnd;
  to->noDuration += from.noDuration;
  to->filteredOut += from.filteredOut;
}

// Redirect tasks of one loop that share a name get their position among the
// loop's redirect tasks: "<name>#<k>". Equal new names share one buffer.
// *example is the first new name.
bool NameSharedRedirects(LoopList *loops, std::string *example) {
  // Two passes over each loop: the first counts the names of its redirect tasks, the second
  // renames. The tasks have to be in their final order already, since the numbers come from it.
  bool renamed = false;
  // Outlives the single loop, so "a#0" in loop 1 and in loop 2 come from the same map entry.
  std::unordered_map<std::string, std::string> names;
  // Keyed by copies: the renaming below replaces the texts the tasks hold.
  std::unordered_map<std::string, size_t> counts;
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
      // A task's name is looked up before it is replaced, so the old name is still found in
      // `counts`.
      if (counts.find(task.opName)->second > 1) {
        std::string text = task.opName;
        text += '#';
        text += std::to_string(position);
        auto found = names.find(text);
        if (found == names.end()) found = names.emplace(text, text).first;
        if (example->empty()) *example = found->second;
        task.opName = found->second;
      }
      // Advances for each redirect task, also for one whose name is unique. Redirects a, b, a
      // become a#0, b, a#2.
      ++position;
    }
  }
  return renamed;
}

// Makes the loops of a profile from what every reader found.
class LoopAssembler {
 public:
  // Keeps references to the arguments, so they have to outlive the assembler. One object serves
  // one `Finish` call: the members accumulate, and tasks are moved out of the readers.
  LoopAssembler(const Mapping &mapping, std::vector<std::unique_ptr<EventReader>> &readers,
                bool unclosed, ProfileError *error, bool *every_task)
      : mapping_(mapping),
        readers_(readers),
        unclosed_(unclosed),
        error_(*error),
        every_task_(*every_task) {}

  // Runs `MatchPairs`, then `AssignSpans` if loops come from spans, then orders the tasks. It
  // writes to `profile` only after the last check that can fail.
  bool Finish(Profile *profile);

 private:
  // Begin and end events, matched per pid and tid as a stack.
  bool MatchPairs();
  // With loop spans, every task goes to the loop of the span it starts in.
  bool AssignSpans();
  // While filtering: whether every task read is of one model.
  bool OneModel() const;
  // For a trace without any task: the option at fault and its fix, or "".
  std::string NoTaskHint() const;
  bool FailIn(const ProfileError &fault) { return TakeEventFault(fault, &error_); }

  const Mapping &mapping_;
  std::vector<std::unique_ptr<EventReader>> &readers_;
  const bool unclosed_;  // the trace ended before its closing brackets
  ProfileError &error_;
  bool &every_task_;
  SkippedEvents skipped_;
  // Also added to `skipped_.noDuration`; kept apart because the message for an empty result names
  // these events separately.
  uint64_t unended_ = 0;  // begin events without their end
  // `pair_tasks_`, `pair_loops_` and `pair_pids_` run in parallel: entry i of each describes the
  // same pair, so they must grow together.
  std::vector<PairTask> pair_tasks_;
  std::vector<uint64_t> pair_loops_;
  std::vector<std::string_view> pair_pids_;
  // Stays empty without loop spans, which `Finish` reads as every pair being kept.
  std::vector<bool> pair_kept_;  // with loop spans: the pair starts in one
  std::vector<LoopSpan> spans_;
  // Keyed by loop number, so spans of equal number, say "step 3" on two pids, fill one slot.
  std::map<uint64_t, LoopSlot> span_slots_;
  // While filtering: the pairs counted, not stored, and the model of the
  // first pair with whether every pair had it.
  struct CountedPair {
    uint64_t loop;
    std::string_view pid;
    uint64_t start;
    // Set to true when the pair is stored, so without loop spans it counts as it is; `AssignSpans`
    // overwrites it otherwise.
    bool inside;  // with loop spans: it starts in one
  };
  std::vector<CountedPair> counted_pairs_;
  const std::string *pair_model_ = nullptr;
  bool pairs_one_model_ = true;
};

bool LoopAssembler::MatchPairs() {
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
  const uint32_t all_filters = mapping_.AllFilters();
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
          const bool args = mapping_.InArgs(mapping_.filters[i].slot);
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
        const int field = kTextFields[i];
        if (mapping_.fallback[field]) {
          texts[i] = readers_.front()->Intern(mapping_.fallback_text[field]);
          continue;
        }
        if (field == kOpType && (kind & kRedirectName) != 0) continue;  // set below
        return missing(begin, field);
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
      const uint64_t loop = from[kLoop] != nullptr ? from[kLoop]->loop : 0;
      if (mapping_.filtering()) {
        if (pair_model_ == nullptr) {
          pair_model_ = &texts[0]->text;
        } else if (*pair_model_ != texts[0]->text) {
          pairs_one_model_ = false;
        }
        if (texts[2]->text != mapping_.only_op_type) {
          counted_pairs_.push_back(CountedPair{loop, pid, start, true});
          continue;
        }
      }
      pair_tasks_.push_back(
          PairTask{ProfilingMetric{texts[0]->text, texts[1]->text, texts[2]->text, start, end},
                   begin.index});
      pair_loops_.push_back(loop);
      pair_pids_.push_back(pid);
    }
  }
  for (const auto &thread : open) unended_ += thread.second.size();
  skipped_.noDuration += unended_;
  return true;
}

bool LoopAssembler::AssignSpans() {
  // Joins the spans from complete events to those `MatchPairs` built from pairs, which is why that
  // method has to run first.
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
  // Both the overlap check, which looks only at the previous span of the pid, and the binary
  // search in `loop_of` rely on this order.
  std::sort(spans_.begin(), spans_.end(), [](const LoopSpan &a, const LoopSpan &b) {
    return a.start != b.start ? a.start < b.start : a.index < b.index;
  });
  // A span without a number in its name is numbered by its order.
  std::vector<uint64_t> numbers(spans_.size());
  std::unordered_map<std::string_view, std::vector<size_t>> by_pid;
  for (size_t k = 0; k < spans_.size(); ++k) {
    // The order counts spans of all pids together: "warmup" followed by "step 7" gives 0 and 7.
    if (!NumberInName(*spans_[k].name, &numbers[k])) numbers[k] = k;
    std::vector<size_t> &list = by_pid[spans_[k].pid];
    // Spans of one pid may touch but not overlap: after 100 to 200, a start at 200 is accepted and
    // one at 199 fails. Spans on different pids may overlap freely.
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
    // Finds the first span that starts after `ts`; the one before it is the only candidate. A span
    // holds its start but not its end: with spans 100 to 200 and 250 to 300, 100 and 199 fall in
    // the first, 200 and 220 in none.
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
        target.Add(std::move(slot.tasks[i]), slot.indexes[i]);
      }
      // Tasks that were only counted have just a pid and a start, enough to find their loop and
      // raise its count.
      for (size_t i = 0; i < slot.counted_starts.size(); ++i) {
        uint64_t loop = 0;
        if (!loop_of(slot.counted_pids[i], slot.counted_starts[i], &loop)) {
          ++skipped_.outsideSpans;
          continue;
        }
        LoopSlot &target = span_slots_[loop];
        target.loop = loop;
        ++target.mark.counted;
      }
      // Swapping with an empty vector gives the memory back at once, where `clear()` would keep
      // the capacity.
      std::vector<ProfilingMetric>().swap(slot.tasks);
      std::vector<uint64_t>().swap(slot.indexes);
      std::vector<std::string_view>().swap(slot.pids);
      std::vector<std::string_view>().swap(slot.counted_pids);
      std::vector<uint64_t>().swap(slot.counted_starts);
    }
  }
  for (CountedPair &pair : counted_pairs_) {
    pair.inside = loop_of(pair.pid, pair.start, &pair.loop);
    if (!pair.inside) skipped_.outsideSpans += 2;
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

bool LoopAssembler::OneModel() const {
  // Starts from the pairs' model and goes on through the readers, comparing texts. A reader
  // without a model has no say in which model it is, and with no model anywhere the result is that
  // of the flags alone.
  const std::string *model = pair_model_;
  bool one = pairs_one_model_;
  for (const auto &reader : readers_) {
    one &= reader->one_model();
    if (reader->model() == nullptr) continue;
    if (model == nullptr) {
      model = &reader->model()->text;
    } else {
      one &= *model == reader->model()->text;
    }
  }
  return one;
}

std::string LoopAssembler::NoTaskHint() const {
  std::string hint;
  if (skipped_.filteredOut > 0) {
    std::string filters;
    for (const Mapping::Filter &filter : mapping_.filters) {
      for (const std::string &value : filter.values) {
        filters += (filters.empty() ? "" : " ") + std::string("--where ") +
                   mapping_.slot_paths[filter.slot] + "=" + value;
      }
    }
    hint = filters + " filtered out " + std::to_string(skipped_.filteredOut) +
           (skipped_.filteredOut == 1 ? " event" : " events") +
           ": check its PATH=VALUE against the trace's members, or leave it out.";
  }
  uint64_t step_spans = 0;
  for (const auto &reader : readers_) step_spans += reader->step_spans;
  if (step_spans > 0 && !mapping_.span_mode()) {
    hint += std::string(hint.empty() ? "" : "\n") + "The trace marks its training steps with " +
            std::to_string(step_spans) + " ProfilerStep#N span" + (step_spans == 1 ? "" : "s") +
            ": --loop-span 'ProfilerStep#*' takes the loops from them.";
  }
  return hint;
}

bool LoopAssembler::Finish(Profile *profile) {
  if (!MatchPairs()) return false;
  if (mapping_.span_mode() && !AssignSpans()) return false;
  for (const auto &reader : readers_) Add(&skipped_, reader->skipped);

  // The loops in loop order, each with its slots in file order. A loop whose
  // tasks come in order of start needs no sort.
  struct LoopInfo {
    std::vector<LoopSlot *> slots;
    std::vector<PairTask *> pairs;
    size_t count = 0;  // the tasks stored
    uint64_t all = 0;  // with those only counted
    uint64_t last_start = 0;
    bool in_order = true;
  };
  std::map<uint64_t, LoopInfo> loops;
  auto add_slot = [&](LoopSlot &slot) {
    if (slot.tasks.empty() && slot.mark.counted == 0) return;
    LoopInfo &info = loops[slot.loop];
    info.all += slot.tasks.size() + slot.mark.counted;
    if (slot.tasks.empty()) return;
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
    ++info.all;
    info.in_order = false;
  }
  for (const CountedPair &pair : counted_pairs_) {
    if (pair.inside) ++loops[pair.loop].all;
  }
  if (loops.empty()) error_.hint = NoTaskHint();
  if (loops.empty() && skipped_.filteredOut > 0 && skipped_.noLoop == 0 &&
      skipped_.outsideSpans == 0 && unended_ == 0) {
    error_.what = "no task in the trace: --where left out every event that could be a task (" +
                  std::to_string(skipped_.filteredOut) + " filtered out)";
    return false;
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
  if (mapping_.filtering()) {
    bool stands = OneModel();
    for (const auto &loop : loops) stands &= loop.second.count > 0;
    if (!stands) {
      every_task_ = true;
      return false;
    }
  }

  profile->loops.resize(loops.size());
  profile->loopNumbers.clear();
  profile->taskCounts.clear();
  profile->kept = mapping_.filtering();
  size_t position = 0;
  for (auto &loop : loops) {
    LoopInfo &info = loop.second;
    std::vector<ProfilingMetric> &tasks = profile->loops[position++];
    profile->loopNumbers.push_back(loop.first);
    if (profile->kept) profile->taskCounts.push_back(info.all);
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
  profile->writtenIn = mapping_.stamp_unit;  // the unit of ts and dur
  profile->fromTrace = true;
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

// On false, either `*every_task` is true or the failure is described through `error`. `profile` is
// filled only on success, and the readers' tasks are moved into it, so the readers can't be
// assembled a second time.
bool AssembleLoops(const Mapping &mapping, std::vector<std::unique_ptr<EventReader>> &readers,
                   bool unclosed, Profile *profile, ProfileError *error, bool *every_task) {
  *every_task = false;
  return LoopAssembler(mapping, readers, unclosed, error, every_task).Finish(profile);
}

}  // namespace trace
}  // namespace tools
}  // namespace vemra
