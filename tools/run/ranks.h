// A run over several ranks of one data-parallel training: one profile per
// rank, each analysed by the library's core as it would be alone. Every
// all-reduce waits for the slowest rank, so that rank's profile is the one
// that tunes the bank; a rank far slower than the others is a straggler.
#ifndef VEMRA_TOOLS_RUN_RANKS_H_
#define VEMRA_TOOLS_RUN_RANKS_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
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
  std::string label;                 // --rank-label or the summary's; empty without one
  std::vector<BPTimeInfo> times;     // the core's estimates, one per position
  std::optional<TimeUnit> timeUnit;  // of the times: ns once converted; none: stamp units
  std::vector<uint64_t> loopNumbers;
  std::string modelName;
};

// How the rank that tunes the bank is chosen (--tune-from).
struct TuneFrom {
  using Rule = TuneRule;
  Rule rule = Rule::kSlowest;
  std::string rank;  // kRank: a label or a 0-based index, as given
};

// "slowest", "median" or a rank; false for an empty text.
bool ParseTuneFrom(const std::string &text, TuneFrom *from);

// The ranks of one run, added one profile at a time so that at most three
// profiles are held: the one being added, the slowest so far and, when
// --tune-from names one, that rank's.
class RankRun {
 public:
  // `labels` name the ranks in their order (or are empty; so may be the
  // label of a rank without one); `from` the rank to keep besides the
  // slowest.
  RankRun(std::vector<std::string> labels = {}, TuneFrom from = TuneFrom())
      : labels_(std::move(labels)), from_(std::move(from)) {}

  // Before the first Add(): resolves --tune-from RANK among `count` ranks
  // (a label first, then a 0-based index); a usage diagnosis when it names
  // none, or when the labels are not one per rank or two name one rank.
  bool Prepare(size_t count, Diagnosis *diagnosis);
  // Keeps the profile of `rank` too, for a choice made only once every rank
  // is added (--tune-from median) of a profile that cannot be read again.
  void KeepProfileOf(size_t rank) {
    if (from_.rule != TuneFrom::Rule::kRank) named_rank_ = rank;
  }

  // Analyses the profile alone with the core (its log lines are written as
  // usual). When its total is the largest so far (the first of equals), or
  // it is the rank --tune-from names, its profile is kept. False with a
  // "library_refused" diagnosis naming the file when the core refused it.
  bool Add(const std::string &file, Profile *profile, Diagnosis *diagnosis);

  // Every rank holds the same time unit, loop numbers, model and gradients
  // in the same order; else a "rank_mismatch" diagnosis naming
  // the odd ranks (those apart from the most ranks, the first rank's side
  // on a tie), what differs and the value the other ranks have.
  bool CheckTogether(Diagnosis *diagnosis) const;

  size_t size() const { return analyses_.size(); }
  const std::vector<RankAnalysis> &analyses() const { return analyses_; }
  size_t slowestRank() const { return slowest_rank_; }
  Profile &slowest() { return slowest_; }
  // The rank --tune-from chooses once every rank is added.
  size_t TunedRank(double thresholdPercent) const;
  // The profile of rank `rank` when it was kept (the slowest, or the named
  // rank), else null.
  Profile *Kept(size_t rank);

  // The ranks, spreads and straggler figures of the report, and the tuned
  // rank with its rule.
  void FillReport(double thresholdPercent, RunReport *report) const;

 private:
  std::vector<std::string> labels_;
  TuneFrom from_;
  std::vector<RankAnalysis> analyses_;
  Profile slowest_;
  size_t slowest_rank_ = 0;
  uint64_t slowest_total_ = 0;
  Profile named_;
  size_t named_rank_ =
      std::numeric_limits<size_t>::max();  // the rank --tune-from RANK names, once resolved
  bool named_kept_ = false;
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
  size_t median = 0;                    // the rank whose total is medianTotal; the first of equals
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

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_RUN_RANKS_H_
