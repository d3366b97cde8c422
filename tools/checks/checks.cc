#include "tools/checks/checks.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/globals.h"
#include "src/input_rules.h"
#include "src/same_text.h"
#include "tools/base/closest.h"
#include "tools/base/edit_distance.h"
#include "tools/inputs/input_file.h"
#include "tools/inputs/parallel.h"
#include "tools/inputs/profile_input.h"

namespace vemra {
namespace tools {
namespace {

using rules::kMinLoops;
// Limits the text of messages only; the lists of loops and model names put in the details are not
// cut to it.
constexpr size_t kListed = 10;

// "loop 20" or "loops 20, 50", by the loops' own values.
std::string LoopsText(const std::vector<uint64_t> &loops) {
  // The list goes through ListText, so a long one is cut: loops 1 to 12 give "loops 1, 2, 3, 4, 5,
  // 6, 7, 8, 9, 10 and 2 more (12 in all)".
  std::vector<std::string> texts;
  for (const uint64_t loop : loops) texts.push_back(std::to_string(loop));
  return (loops.size() == 1 ? "loop " : "loops ") + ListText(texts);
}

using RedirectList = std::vector<const ProfilingMetric *>;

// What the checks need of every loop, gathered in one pass over its tasks:
// its redirect tasks in order, and whether a task of another model is among
// them.
struct LoopScan {
  // Pointers into the profile's own loops, not copies: the profile must outlive the scan, and its
  // task vectors must not change meanwhile.
  RedirectList redirects;
  bool otherModel = false;
};

// Keeps the tasks in the order the loop holds them; CheckSameRedirects and CheckNoOverlap compare
// by that order. It reads the loop and writes only its own result, so calls for different loops
// can run at once.
LoopScan ScanLoop(const std::vector<ProfilingMetric> &loop, const std::string &model) {
  LoopScan scan;
  for (const ProfilingMetric &task : loop) {
    if (!SameText(task.modelName, model)) scan.otherModel = true;
    if (task.opType == g_tensorRedirect) scan.redirects.push_back(&task);
  }
  return scan;
}

// The loops are independent: large profiles are scanned on several threads.
std::vector<LoopScan> ScanLoops(const Profile &profile) {
  // Sized in full before any thread starts, so the vector never reallocates while the workers
  // write to it.
  std::vector<LoopScan> scans(profile.loops.size());
  if (profile.loops.empty()) return scans;
  static const std::string kNoModel;
  // The first task of the first loop sets the model for the whole profile. When that loop is empty
  // there is no such task and the empty name stands in; the otherModel flags then mean nothing,
  // and CheckProfile does not run CheckOneModel.
  const std::string &model = profile.loops[0].empty() ? kNoModel : profile.loops[0][0].modelName;
  size_t tasks = 0;
  for (const auto &loop : profile.loops) tasks += loop.size();
  // At most one thread for each started block of 1048576 tasks, and no more than there are loops
  // or usable cores. 3000000 tasks give 3000000 / 1048576 + 1 = 3 threads at most, and a profile
  // below one block stays on a single thread.
  constexpr size_t kTasksPerThread = 1 << 20;
  const size_t threads =
      std::min<size_t>({UsableCores(), profile.loops.size(), tasks / kTasksPerThread + 1});
  std::atomic<size_t> next{0};
  const auto work = [&] {
    // The atomic increment hands each loop index to exactly one worker, so no two threads write
    // the same element and no lock is needed. Workers take the next loop when they finish one,
    // which evens out loops of different sizes.
    for (size_t l = next++; l < scans.size(); l = next++)
      scans[l] = ScanLoop(profile.loops[l], model);
  };
  RunOnThreads(threads, work);
  return scans;
}

// All failed profile checks share one exit status; the error kind tells them apart.
Diagnosis Make(const std::string &error, const std::string &file, const std::string &message) {
  return MakeDiagnosis(kExitMismatch, error, file, message);
}

// Needs a first task in the first loop, which CheckProfile makes sure of. Other models are listed
// once each, in the order they first appear.
bool CheckOneModel(const Profile &profile, const std::vector<LoopScan> &scans,
                   const std::string &source, Diagnosis *diagnosis) {
  const std::string &model = profile.loops[0][0].modelName;
  std::vector<std::string> others;
  std::vector<uint64_t> loops;
  for (size_t l = 0; l < profile.loops.size(); ++l) {
    // The scan already knows which loops are of one model, so only the flagged ones are walked
    // again to collect names.
    if (!scans[l].otherModel) continue;
    bool counted = false;
    for (const ProfilingMetric &task : profile.loops[l]) {
      if (task.modelName == model) continue;
      if (std::find(others.begin(), others.end(), task.modelName) == others.end()) {
        others.push_back(task.modelName);
      }
      // A loop is listed once however many foreign tasks it holds. The number is the loop's own
      // value from the profile, not its index here.
      if (!counted) loops.push_back(profile.loopNumbers[l]);
      counted = true;
    }
  }
  if (others.empty()) return true;
  const std::vector<std::string> quoted = QuotedAll(others);
  *diagnosis = Make("several_models", source,
                    source + ": the profile holds tasks of more than one model: model_name " +
                        Quoted(model) + " (the first task's) and " + ListText(quoted) + ", in " +
                        LoopsText(loops) +
                        ".\nA tuning is for one model: keep only the tasks of the model to tune.");
  diagnosis->details["model_name"] = model;
  diagnosis->details["other_model_names"] = others;
  diagnosis->details["loops"] = loops;
  return false;
}

// No loop has a redirect task: the op type is misspelt, or another column
// is read as op_type, rather than loops cut off.
bool NoRedirectAtAll(const Profile &profile, const std::string &source, Diagnosis *diagnosis) {
  std::vector<std::string> types;
  for (const auto &loop : profile.loops) {
    for (const ProfilingMetric &task : loop) {
      // The linear search keeps the types in order of first appearance.
      if (std::find(types.begin(), types.end(), task.opType) == types.end()) {
        types.push_back(task.opType);
      }
    }
  }
  const std::string closest = Closest(g_tensorRedirect, types);
  *diagnosis = Make(
      "no_redirect", source,
      source + ": no task of the profile has op_type \"" + g_tensorRedirect + "\"" +
          (closest.empty() ? std::string() : " (the closest op_type is " + Quoted(closest) + ")") +
          ".\nThe " + g_tensorRedirect +
          " tasks mark the gradients: check that the profile's op_type "
          "column holds them, or read op_type from the column that does with --column "
          "op_type=HEADER.");
  // The details hold at most 32 types, but the closest one was searched among all of them, so it
  // may be a type that is not in this list.
  diagnosis->details["op_types"] =
      types.size() <= 32 ? types : std::vector<std::string>(types.begin(), types.begin() + 32);
  // The key is left out when no type is near enough to be a likely slip.
  if (!closest.empty()) diagnosis->details["closest_op_type"] = closest;
  return false;
}

}  // namespace

void ExplainNoRedirectInTrace(const Profile &profile, const std::string &source,
                              const std::string &redirect, Diagnosis *diagnosis) {
  if (!profile.fromTrace || diagnosis->error != "no_redirect") return;
  // The event names of the tasks with their counts, the nearest to the
  // glob's text first (of equal distance the more frequent); without a
  // glob, the most frequent first.
  std::map<std::string, uint64_t> counts;
  for (const auto &loop : profile.loops) {
    for (const ProfilingMetric &task : loop) ++counts[task.opName];
  }
  std::string word = redirect;
  word.erase(std::remove(word.begin(), word.end(), '*'), word.end());
  std::vector<std::pair<std::string, uint64_t>> names(counts.begin(), counts.end());
  std::stable_sort(names.begin(), names.end(), [&word](const auto &a, const auto &b) {
    const size_t da = word.empty() ? 0 : EditDistance(word, a.first);
    const size_t db = word.empty() ? 0 : EditDistance(word, b.first);
    return da != db ? da < db : a.second > b.second;
  });
  constexpr size_t kShown = 3;
  std::string closest;
  Json listed = Json::array();
  for (size_t i = 0; i < names.size() && i < kShown; ++i) {
    closest += (i == 0 ? "" : ", ") + Quoted(names[i].first) + " (" +
               std::to_string(names[i].second) + (names[i].second == 1 ? " event)" : " events)");
    listed.push_back({{"name", names[i].first}, {"events", names[i].second}});
  }
  const std::string example = names.empty() ? std::string("NAME") : names[0].first;
  Diagnosis explained = Make(
      "no_redirect", source,
      redirect.empty()
          ? source + ": no task of the trace has op_type \"" + g_tensorRedirect + "\"" +
                (closest.empty() ? std::string() : "; the closest event names: " + closest) +
                ".\nName the gradient-ready events with --redirect PATTERN (a glob of their "
                "names), or read op_type from another member with --field op_type=PATH."
          : source + ": --redirect " + Quoted(redirect) + " matches no event name of the trace" +
                (closest.empty() ? std::string() : "; the closest names: " + closest) +
                ".\nGive --redirect a glob of the gradient-ready events' names (such as '" +
                example + "'); it is matched whole and with case.");
  explained.details = diagnosis->details;
  if (!redirect.empty()) explained.details["redirect"] = redirect;
  explained.details["closest_event_names"] = listed;
  *diagnosis = explained;
}

namespace {

// Collects every loop without a redirect task before it reports, so that the user sees all of them
// at once.
bool CheckRedirectsPresent(const Profile &profile, const std::vector<LoopScan> &scans,
                           const std::string &source, Diagnosis *diagnosis) {
  std::vector<uint64_t> loops;
  for (size_t l = 0; l < profile.loops.size(); ++l) {
    if (scans[l].redirects.empty()) loops.push_back(profile.loopNumbers[l]);
  }
  if (loops.empty()) return true;
  // When every loop lacks them, cutting loops out cannot help, so the diagnosis speaks of the op
  // type instead.
  if (loops.size() == profile.loops.size()) return NoRedirectAtAll(profile, source, diagnosis);
  *diagnosis =
      Make("loop_without_redirect", source,
           source + ": " + LoopsText(loops) + " (" + std::to_string(loops.size()) + " of the " +
               std::to_string(profile.loops.size()) + " loops) " +
               (loops.size() == 1 ? "has" : "have") + " no task of op_type \"" + g_tensorRedirect +
               "\".\nEvery loop needs the " + g_tensorRedirect +
               " task of each gradient: profile whole training iterations, or leave out the loops "
               "that are cut off.");
  diagnosis->details["loops"] = loops;
  return false;
}

// A profile without loops passes through to here and is refused, which is what lets
// CheckSameRedirects read the first scan without a test of its own.
bool CheckLoopCount(const Profile &profile, const std::string &source, Diagnosis *diagnosis) {
  if (profile.loops.size() >= kMinLoops) return true;
  const std::string found = profile.loops.empty()
                                ? "no loop (the profile holds no task)"
                                : std::to_string(profile.loops.size()) + " " +
                                      (profile.loops.size() == 1 ? "loop" : "loops") + " (" +
                                      LoopsText(profile.loopNumbers) + ")";
  *diagnosis = Make("too_few_loops", source,
                    source + ": the profile holds " + found + "; the tuning needs at least " +
                        std::to_string(kMinLoops) + ", since it leaves out the " +
                        std::to_string(rules::kDroppedLargestLoops) +
                        " largest values of every gradient.\nProfile at least " +
                        std::to_string(kMinLoops) + " training iterations.");
  diagnosis->details["loops"] = profile.loopNumbers;
  diagnosis->details["loop_count"] = profile.loops.size();
  diagnosis->details["minimum"] = kMinLoops;
  return false;
}

// Compares each loop with the first one rather than with its neighbour, so all loops that pass
// agree with one reference. Only the first differing loop is reported.
bool CheckSameRedirects(const Profile &profile, const std::vector<LoopScan> &scans,
                        const std::string &source, Diagnosis *diagnosis) {
  const RedirectList &reference = scans[0].redirects;
  for (size_t l = 1; l < profile.loops.size(); ++l) {
    const RedirectList &tasks = scans[l].redirects;
    // Ends as the length of the common start of both lists, counted from 0. With A, B, C in the
    // reference and A, C in this loop it stops at 1, and the message sets C against B.
    size_t position = 0;
    while (position < tasks.size() && position < reference.size() &&
           SameText(tasks[position]->opName, reference[position]->opName)) {
      ++position;
    }
    // Both lists must be used up: a loop whose list is merely a shorter or longer start of the
    // other still differs.
    if (position == tasks.size() && position == reference.size()) continue;
    const uint64_t loop = profile.loopNumbers[l];
    const uint64_t first = profile.loopNumbers[0];
    const std::string name = position < tasks.size() ? Quoted(tasks[position]->opName) : "none";
    const std::string reference_name =
        position < reference.size() ? Quoted(reference[position]->opName) : "none";
    *diagnosis = Make(
        "loop_mismatch", source,
        source + ": loop " + std::to_string(loop) + " has other TensorRedirect tasks than loop " +
            std::to_string(first) + ": " + std::to_string(tasks.size()) + " against " +
            std::to_string(reference.size()) + "; the first difference is at position " +
            std::to_string(position) + ": " + name + " in loop " + std::to_string(loop) + ", " +
            reference_name + " in loop " + std::to_string(first) +
            ".\nEvery loop must run the same gradients in the same order: leave out loops of "
            "another phase (such as a warm-up or an evaluation step).");
    Json &details = diagnosis->details;
    details["loop"] = loop;
    details["reference_loop"] = first;
    details["redirect_count"] = tasks.size();
    details["reference_redirect_count"] = reference.size();
    details["position"] = position;
    // Null where this loop's list has ended, so that a reader can tell a missing task from one
    // whose name is "none".
    details["op_name"] = position < tasks.size() ? Json(tasks[position]->opName) : Json(nullptr);
    details["reference_op_name"] =
        position < reference.size() ? Json(reference[position]->opName) : Json(nullptr);
    return false;
  }
  return true;
}

bool CheckNoOverlap(const Profile &profile, const std::vector<LoopScan> &scans,
                    const std::string &source, Diagnosis *diagnosis) {
  for (size_t l = 0; l < profile.loops.size(); ++l) {
    const RedirectList &tasks = scans[l].redirects;
    // Starts at 1 because each task is compared with the one before it; a loop with fewer than two
    // redirect tasks has nothing to compare.
    for (size_t m = 1; m < tasks.size(); ++m) {
      const ProfilingMetric &task = *tasks[m];
      const ProfilingMetric &previous = *tasks[m - 1];
      // Touching is allowed: after a task that ends at 500, a start at 500 passes and a start at
      // 499 is an overlap.
      if (task.taskStartTime >= previous.taskEndTime) continue;
      const uint64_t loop = profile.loopNumbers[l];
      *diagnosis =
          Make("redirect_overlap", source,
               source + ": in loop " + std::to_string(loop) + ", TensorRedirect task " +
                   Quoted(task.opName) + " starts at " + std::to_string(task.taskStartTime) +
                   ", before the previous one, " + Quoted(previous.opName) + ", ended at " +
                   std::to_string(previous.taskEndTime) +
                   ".\nRedirect tasks run one after the other: check that the stamps of this loop "
                   "come from one device and stream, in one unit.");
      Json &details = diagnosis->details;
      details["loop"] = loop;
      details["position"] = m;
      details["op_name"] = task.opName;
      details["task_start_time"] = task.taskStartTime;
      details["previous_op_name"] = previous.opName;
      details["previous_task_end_time"] = previous.taskEndTime;
      return false;
    }
  }
  return true;
}

constexpr uint64_t kNanosecondsPerHour = 3600 * NanosecondsPer(TimeUnit::kSecond);
constexpr double kHour = static_cast<double>(kNanosecondsPerHour);

// A span of nanoseconds with its unit: "2.50 h", "41.2 s", "3.1 ms".
std::string SpanText(double nanoseconds) {
  char buffer[64];
  if (nanoseconds >= kHour) {
    const double hours = nanoseconds / kHour;
    std::snprintf(buffer, sizeof buffer, hours < 1000 ? "%.2f h" : "%.0f h", hours);
    return buffer;
  }
  // The largest unit of the stamps that the span fills once.
  TimeUnit unit = TimeUnit::kNanosecond;
  for (const TimeUnit candidate : kTimeUnits) {
    if (nanoseconds >= static_cast<double>(NanosecondsPer(candidate))) unit = candidate;
  }
  std::snprintf(buffer, sizeof buffer, "%.4g %s",
                nanoseconds / static_cast<double>(NanosecondsPer(unit)), TimeUnitName(unit));
  return buffer;
}

// Under the stamps' unit, no loop's backward pass (first redirect start to
// last redirect end) lasts longer than an hour.
bool CheckPlausibleUnit(const Profile &profile, const std::vector<LoopScan> &scans,
                        const std::string &source, Diagnosis *diagnosis) {
  if (!profile.writtenIn) return true;
  const TimeUnit written_in = *profile.writtenIn;
  for (size_t l = 0; l < profile.loops.size(); ++l) {
    const RedirectList &tasks = scans[l].redirects;
    if (tasks.empty()) continue;
    const uint64_t first = tasks.front()->taskStartTime;
    const uint64_t last = tasks.back()->taskEndTime;
    if (last <= first || last - first <= kNanosecondsPerHour) continue;
    const uint64_t span = last - first;
    // The stamps as written, and the largest smaller unit under which they
    // span an hour at most.
    const double written =
        static_cast<double>(span) / static_cast<double>(NanosecondsPer(written_in));
    // The smaller units under which it lasts an hour at most, largest first.
    std::vector<TimeUnit> plausible;
    std::string spans;
    for (const TimeUnit unit : {TimeUnit::kSecond, TimeUnit::kMillisecond, TimeUnit::kMicrosecond,
                                TimeUnit::kNanosecond}) {
      const double in_unit = written * static_cast<double>(NanosecondsPer(unit));
      if (NanosecondsPer(unit) < NanosecondsPer(written_in) && in_unit <= kHour) {
        spans += std::string(plausible.empty() ? "In " : ", in ") + TimeUnitName(unit) +
                 (plausible.empty() ? " it would last " : " ") + SpanText(in_unit);
        plausible.push_back(unit);
      }
    }
    const uint64_t loop = profile.loopNumbers[l];
    const char *unit = TimeUnitName(written_in);
    std::string text =
        source + ": read in " + unit + ", the backward pass of loop " + std::to_string(loop) +
        " (first redirect start to last redirect end) lasts " +
        SpanText(static_cast<double>(span)) + ", longer than one hour: the unit is likely wrong.\n";
    if (!plausible.empty()) {
      text += spans + ": pass --time-unit with the unit the stamps are in.";
    } else {
      text += "No smaller unit makes it last an hour or less: check the stamps.";
    }
    text += " Nothing was written.";
    *diagnosis = Make("time_unit_implausible", source, text);
    Json &details = diagnosis->details;
    details["loop"] = loop;
    details["unit"] = unit;
    details["span"] = written;
    details["span_seconds"] = static_cast<double>(span) / 1e9;
    details["plausible_unit"] =
        plausible.empty() ? Json(nullptr) : Json(TimeUnitName(plausible[0]));
    std::vector<std::string> names;
    for (const TimeUnit candidate : plausible) names.push_back(TimeUnitName(candidate));
    details["plausible_units"] = names;
    return false;
  }
  return true;
}

}  // namespace

// Returns copies, so the names do not depend on the profile afterwards. Loop 0 can stand for the
// whole run once CheckProfile has passed, because the other loops have then been matched against
// it.
std::vector<std::string> GradientNames(const Profile &profile) {
  std::vector<std::string> names;
  if (profile.loops.empty()) return names;
  for (const ProfilingMetric &task : profile.loops[0]) {
    if (task.opType == g_tensorRedirect) names.push_back(task.opName);
  }
  return names;
}

bool ReadLibraryInput(const std::string &path, const NotRegularFile &refusal, std::string *content,
                      int *error, Diagnosis *diagnosis) {
  InputFile file;
  if (file.Open(path, InputFile::Kind::kRegularFile) && file.ReadAll(content)) return true;
  *error = file.error();
  // A zero error after a failed read means that the file is of the wrong kind, and only then is
  // *diagnosis made. A caller must therefore look at *error before using *diagnosis. On success
  // *error is not written.
  if (*error != 0) return false;
  *diagnosis = MakeDiagnosis(refusal.status, refusal.error, path,
                             path + " is " + FileKindText(file.status()) +
                                 ", not a regular file: " + refusal.refuser + " refuses it (\"" +
                                 refusal.line + "\").\n" + refusal.advice);
  return false;
}

std::vector<std::string> QuotedAll(const std::vector<std::string> &texts) {
  std::vector<std::string> quoted;
  quoted.reserve(texts.size());
  for (const std::string &text : texts) quoted.push_back(Quoted(text));
  return quoted;
}

std::string ListText(const std::vector<std::string> &items) {
  std::string text;
  // Ten items are shown in full; with 12 the text ends in " and 2 more (12 in all)". An empty list
  // gives an empty text.
  const size_t shown = std::min(items.size(), kListed);
  for (size_t i = 0; i < shown; ++i) text += (i > 0 ? ", " : "") + items[i];
  if (items.size() > shown) {
    text += " and " + std::to_string(items.size() - shown) + " more (" +
            std::to_string(items.size()) + " in all)";
  }
  return text;
}

bool CheckProfile(const Profile &profile, const std::string &source, Diagnosis *diagnosis) {
  const std::vector<LoopScan> scans = ScanLoops(profile);
  // Both checks inside rely on a first task: one takes the model name from it. A profile without
  // any loop skips them and is reported by CheckLoopCount as too short.
  if (!profile.loops.empty() && !profile.loops[0].empty()) {
    if (!CheckOneModel(profile, scans, source, diagnosis)) return false;
    if (!CheckRedirectsPresent(profile, scans, source, diagnosis)) return false;
  }
  // The chain stops at the first failure, so a later check neither runs nor overwrites the
  // diagnosis. The count comes first because the next check needs a first loop.
  return CheckLoopCount(profile, source, diagnosis) &&
         CheckSameRedirects(profile, scans, source, diagnosis) &&
         CheckNoOverlap(profile, scans, source, diagnosis) &&
         CheckPlausibleUnit(profile, scans, source, diagnosis);
}

}  // namespace tools
}  // namespace vemra
