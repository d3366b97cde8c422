// A run over several ranks of one data-parallel training: one profile per
// rank, each analysed by the library's core as it would be alone. Every
// all-reduce waits for the slowest rank, so that rank's profile is the one
// that tunes the bank; a rank far slower than the others is a straggler.
#ifndef VEMRA_TOOLS_TUNING_RANKS_H_
#define VEMRA_TOOLS_TUNING_RANKS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/profiling_analysis.h"
#include "tools/inputs/profile_reader.h"
#include "tools/inputs/rank_summary.h"
#include "tools/report/diagnosis.h"
#include "tools/report/model.h"
#include "vemra/gradient_split_tune.h"

namespace vemra {
namespace tools {

constexpr double kDefaultStragglerThresholdPercent = 5.0;

// The profile's tasks as the core takes them: every task, or the redirect
// tasks with each loop's task count when the reader kept only those. The
// profile must outlive the result.
inline ProfileTasks TasksOf(const Profile &profile) {
  if (!profile.kept) return ProfileTasks(profile.loops);
  const std::string *model =
      profile.loops.empty() || profile.loops[0].empty() ? nullptr : &profile.loops[0][0].modelName;
  return ProfileTasks(RedirectLists{&profile.loops, &profile.taskCounts, model});
}

// One rank's profile as the analysis saw it.
struct RankAnalysis {
  std::string file;
  std::vector<BPTimeInfo> times;  // the core's estimates, one per position
  bool nanoseconds = false;       // the profile's stamps were converted to ns
};

// The ranks of one run, added one profile at a time so that at most two
// profiles are held: the one being added and the slowest so far.
class RankRun {
 public:
  // Analyses the profile alone with the core (its log lines are written as
  // usual) and checks that it holds the same gradients, the same op names in
  // the same order, as the first rank's. When its total is the largest so
  // far (the first of equals), *profile is swapped with slowest(). False
  // with a diagnosis naming the file: "rank_mismatch" when its time unit is
  // not the first rank's, "library_refused" when the core refused the
  // profile, "rank_gradients_differ" when its gradients differ.
  bool Add(const std::string &file, Profile *profile, Diagnosis *diagnosis);

  size_t size() const { return analyses_.size(); }
  const std::vector<RankAnalysis> &analyses() const { return analyses_; }
  size_t slowestRank() const { return slowest_rank_; }
  Profile &slowest() { return slowest_; }

  // The ranks, spreads and straggler figures of the report; the slowest
  // rank is the tuned one.
  void FillReport(double thresholdPercent, RunReport *report) const;

 private:
  std::vector<RankAnalysis> analyses_;
  Profile slowest_;
  size_t slowest_rank_ = 0;
  uint64_t slowest_total_ = 0;
};

// The first difference between the gradients of two ranks, as a sentence
// naming both files; empty when they hold the same gradients.
std::string GradientDifference(const RankAnalysis &first, const RankAnalysis &other);

// What the report shows of the ranks.
struct RankComparison {
  std::vector<RankReport> ranks;
  std::vector<GradientSpread> spreads;  // per position
  uint64_t medianTotal = 0;             // sorted totals[(ranks - 1) / 2]
  size_t slowest = 0;                   // largest total; the first of equals
};

// Totals, stragglers (total above the median total by more than
// thresholdPercent of it) and per-position spreads. The analyses hold the
// same gradients.
RankComparison CompareRanks(const std::vector<RankAnalysis> &analyses, double thresholdPercent);

// The summary of a checked profile: its loops, model, unit and skipped
// events, and the core's gap matrix and redirect op names; the source and
// the label are left to the caller. Returns the core's code: anything but
// TUNE_OK leaves *summary unfinished (the core's lines say why).
int SummarizeProfile(const Profile &profile, RankSummary *summary);

// The profile a summary stands for, as a dump read for its redirect tasks:
// per loop, one redirect task of no duration per gradient, each starting its
// gap after the previous one ends, and the loop's task count.
// Its analysis by the core is that of the dump the summary was made from:
// the same gap matrix, estimates and deviations.
void ProfileOfSummary(const RankSummary &summary, Profile *profile);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_TUNING_RANKS_H_
