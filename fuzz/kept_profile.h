// What the fuzz targets of the profile readers compare: a read as text, and
// what a read that keeps only the tasks of one op type must give.
#ifndef VEMRA_FUZZ_KEPT_PROFILE_H_
#define VEMRA_FUZZ_KEPT_PROFILE_H_

#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/inputs/profile_reader.h"

namespace vemra_fuzz {

// The loops and their tasks (with each loop's task count when only some
// were kept), what was skipped and the notes; or the error.
inline std::string Describe(bool ok, const vemra::tools::Profile &profile,
                            const vemra::tools::ProfileError &error) {
  if (!ok) {
    if (!profile.loops.empty()) Fail("loops left behind by a failed read");
    return "error " + error.Message();
  }
  std::string out = profile.kept ? "kept\n" : "";
  for (const auto &reason : profile.skipped.Reasons()) {
    if (reason.count > 0)
      out += std::string(reason.key) + " " + std::to_string(reason.count) + "\n";
  }
  for (const std::string &note : profile.notes) out += note + "\n";
  for (size_t l = 0; l < profile.loops.size(); ++l) {
    if (profile.loops[l].empty()) Fail("an empty loop was read");
    out += "loop " + std::to_string(profile.loopNumbers[l]);
    if (profile.kept) out += " of " + std::to_string(profile.taskCounts[l]);
    out += "\n";
    for (const ProfilingMetric &task : profile.loops[l]) {
      out += task.modelName + "|" + task.opName + "|" + task.opType + "|" +
             std::to_string(task.taskStartTime) + "|" + std::to_string(task.taskEndTime) + "\n";
    }
  }
  return out;
}

// What a read keeping only `type` gives for the profile `full` read whole:
// its tasks of that type with each loop's task count when every task is of
// one model and every loop has one of that type, else the full read.
inline std::string DescribeKept(bool ok, const vemra::tools::Profile &full,
                                const vemra::tools::ProfileError &error, const std::string &type) {
  if (!ok) return Describe(ok, full, error);
  vemra::tools::Profile kept;
  kept.kept = true;
  kept.loopNumbers = full.loopNumbers;
  kept.skipped = full.skipped;
  kept.notes = full.notes;
  for (const auto &loop : full.loops) {
    kept.taskCounts.push_back(loop.size());
    kept.loops.emplace_back();
    for (const ProfilingMetric &task : loop) {
      if (task.modelName != full.loops[0][0].modelName) return Describe(ok, full, error);
      if (task.opType == type) kept.loops.back().push_back(task);
    }
    if (kept.loops.back().empty()) return Describe(ok, full, error);
  }
  return Describe(ok, kept, error);
}

}  // namespace vemra_fuzz

#endif  // VEMRA_FUZZ_KEPT_PROFILE_H_
