#include "tools/tuning/ranks.h"

#include <algorithm>
#include <utility>

#include "src/globals.h"
#include "src/profiling_analysis.h"
#include "tools/inputs/quote.h"
#include "tools/report/stats.h"

namespace vemra {
namespace tools {

bool RankRun::Add(const std::string &file, Profile *profile, Diagnosis *diagnosis) {
  RankAnalysis rank;
  rank.file = file;
  rank.nanoseconds = profile->nanoseconds;
  if (!analyses_.empty() && rank.nanoseconds != analyses_.front().nanoseconds) {
    const RankAnalysis &first = analyses_.front();
    const auto unit = [](bool nanoseconds) { return nanoseconds ? "ns" : "stamp units"; };
    *diagnosis = MakeDiagnosis(
        kExitMismatch, "rank_mismatch", file,
        "the ranks differ in their time unit: " + file + " holds " + unit(rank.nanoseconds) +
            ", the other ranks (from " + first.file + ") hold " + unit(first.nanoseconds) +
            ".\nRead every rank of a run with the same --time-unit (a trace is always in ns), "
            "and write its summary that way.");
    diagnosis->details["rank"] = analyses_.size();
    diagnosis->details["differs"] = "time_unit";
    diagnosis->details["value"] = rank.nanoseconds ? Json("ns") : Json(nullptr);
    diagnosis->details["others_value"] = first.nanoseconds ? Json("ns") : Json(nullptr);
    return false;
  }
  const int ret = GetBPTimeFromProfiling(TasksOf(*profile), rank.times, nullptr);
  if (ret != TUNE_OK) {
    *diagnosis = Diagnosis();
    diagnosis->status = kExitMismatch;
    diagnosis->error = "library_refused";
    diagnosis->file = file;
    diagnosis->message = "the library refused the profile " + file + " (code " +
                         std::to_string(ret) + "); its lines above say why.\nNothing was written.";
    diagnosis->details["rank"] = analyses_.size();
    diagnosis->details["code"] = ret;
    return false;
  }
  if (!analyses_.empty()) {
    const RankAnalysis &first = analyses_.front();
    std::string difference = GradientDifference(first, rank);
    if (!difference.empty()) {
      *diagnosis = Diagnosis();
      diagnosis->status = kExitMismatch;
      diagnosis->error = "rank_gradients_differ";
      diagnosis->file = file;
      diagnosis->message = std::move(difference) +
                           ".\nEvery profile of a run must hold the same gradients, one file "
                           "per rank of the same training.";
      diagnosis->details["rank"] = analyses_.size();
      diagnosis->details["first_file"] = first.file;
      diagnosis->details["first_gradients"] = first.times.size();
      diagnosis->details["gradients"] = rank.times.size();
      return false;
    }
  }
  std::vector<uint64_t> estimates;
  for (const BPTimeInfo &info : rank.times) estimates.push_back(info.time);
  const uint64_t total = TotalTime(estimates);
  if (analyses_.empty() || total > slowest_total_) {
    slowest_rank_ = analyses_.size();
    slowest_total_ = total;
    std::swap(*profile, slowest_);
  }
  analyses_.push_back(std::move(rank));
  return true;
}

void RankRun::FillReport(double thresholdPercent, RunReport *report) const {
  RankComparison comparison = CompareRanks(analyses_, thresholdPercent);
  report->ranks = std::move(comparison.ranks);
  report->spreads = std::move(comparison.spreads);
  report->medianTotal = comparison.medianTotal;
  report->tunedRank = comparison.slowest;
  report->stragglerThresholdPercent = thresholdPercent;
}

std::string GradientDifference(const RankAnalysis &first, const RankAnalysis &other) {
  const size_t common = std::min(first.times.size(), other.times.size());
  for (size_t j = 0; j < common; ++j) {
    if (first.times[j].opName == other.times[j].opName) continue;
    return "the profiles " + first.file + " and " + other.file +
           " hold different gradients: gradient " + std::to_string(j) + " is " +
           Quoted(first.times[j].opName) + " in " + first.file + " but " +
           Quoted(other.times[j].opName) + " in " + other.file;
  }
  // From here on the shorter list is a prefix of the longer one. With 3 and 5 gradients common is
  // 3, and gradient 3, the first extra one, is named.
  if (first.times.size() == other.times.size()) return "";
  const RankAnalysis &longer = first.times.size() > common ? first : other;
  const RankAnalysis &shorter = first.times.size() > common ? other : first;
  return "the profiles " + first.file + " and " + other.file +
         " hold different gradients: " + first.file + " has " + std::to_string(first.times.size()) +
         ", " + other.file + " has " + std::to_string(other.times.size()) + "; gradient " +
         std::to_string(common) + " " + Quoted(longer.times[common].opName) + " is in " +
         longer.file + " only, not in " + shorter.file;
}

RankComparison CompareRanks(const std::vector<RankAnalysis> &analyses, double thresholdPercent) {
  RankComparison comparison;
  if (analyses.empty()) return comparison;
  std::vector<uint64_t> totals;
  for (const RankAnalysis &analysis : analyses) {
    RankReport rank;
    rank.file = analysis.file;
    rank.estimates.reserve(analysis.times.size());
    for (const BPTimeInfo &info : analysis.times) rank.estimates.push_back(info.time);
    rank.total = TotalTime(rank.estimates);
    totals.push_back(rank.total);
    comparison.ranks.push_back(std::move(rank));
  }
  std::vector<uint64_t> sorted = totals;
  std::sort(sorted.begin(), sorted.end());
  const uint64_t median = sorted[(sorted.size() - 1) / 2];
  comparison.medianTotal = median;
  for (size_t r = 0; r < comparison.ranks.size(); ++r) {
    RankReport &rank = comparison.ranks[r];
    if (rank.total > comparison.ranks[comparison.slowest].total) comparison.slowest = r;
    // total - median > median * PCT / 100, kept away from the rounding of
    // a product of large stamps.
    rank.straggler = rank.total > median && static_cast<double>(rank.total - median) * 100.0 >
                                                thresholdPercent * static_cast<double>(median);
  }

  const size_t positions = comparison.ranks[0].estimates.size();
  comparison.spreads.resize(positions);
  for (size_t j = 0; j < positions; ++j) {
    GradientSpread &spread = comparison.spreads[j];
    spread.min = spread.max = comparison.ranks[0].estimates[j];
    for (size_t r = 1; r < comparison.ranks.size(); ++r) {
      if (j >= comparison.ranks[r].estimates.size()) continue;
      const uint64_t estimate = comparison.ranks[r].estimates[j];
      spread.min = std::min(spread.min, estimate);
      if (estimate > spread.max) {
        spread.max = estimate;
        spread.slowestRank = r;
      }
    }
  }
  return comparison;
}

int SummarizeProfile(const Profile &profile, RankSummary *summary) {
  std::vector<BPTimeInfo> times;
  AnalysisDetail detail;
  const int ret = GetBPTimeFromProfiling(TasksOf(profile), times, &detail);
  if (ret != TUNE_OK) return ret;
  summary->timeUnit = profile.nanoseconds ? "ns" : "";
  summary->modelName = profile.loops[0][0].modelName;
  summary->loopNumbers = profile.loopNumbers;
  summary->taskCounts = profile.taskCounts;
  if (!profile.kept) {
    summary->taskCounts.clear();
    for (const auto &loop : profile.loops) summary->taskCounts.push_back(loop.size());
  }
  summary->skippedEvents = profile.skippedEvents;
  summary->opNames.clear();
  for (BPTimeInfo &info : times) summary->opNames.push_back(std::move(info.opName));
  summary->gaps = std::move(detail.gaps);
  return TUNE_OK;
}

void ProfileOfSummary(const RankSummary &summary, Profile *profile) {
  *profile = Profile();
  profile->loopNumbers = summary.loopNumbers;
  profile->nanoseconds = summary.timeUnit == "ns";
  profile->skippedEvents = summary.skippedEvents;
  // Only the redirect tasks, with each loop's task count in the dump: the
  // core takes them as it takes a dump read for its redirect tasks.
  profile->kept = true;
  profile->taskCounts = summary.taskCounts;
  // Copies of one string share its characters: every task of the profile
  // points at the same model name and at its position's op name.
  const std::string model = summary.modelName;
  const std::string redirect = g_tensorRedirect;
  profile->loops.resize(summary.gaps.size());
  for (size_t l = 0; l < summary.gaps.size(); ++l) {
    const std::vector<uint64_t> &row = summary.gaps[l];
    std::vector<ProfilingMetric> &loop = profile->loops[l];
    loop.reserve(row.size());
    // The reader keeps every running sum of a row within 64 bits.
    uint64_t stamp = 0;
    for (size_t j = 0; j < row.size(); ++j) {
      stamp += row[j];
      loop.push_back({model, summary.opNames[j], redirect, stamp, stamp});
    }
  }
}

}  // namespace tools
}  // namespace vemra
