#include "tuning/ranks.h"

#include <algorithm>
#include <utility>

#include "profiling_analysis.h"
#include "report/stats.h"

namespace vemra {
namespace tools {
namespace {

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

}  // namespace

bool AnalyseRanks(const std::vector<std::string> &files, const std::vector<const LoopList *> &loops,
                  std::vector<RankAnalysis> *analyses, RankProblem *problem) {
  analyses->clear();
  analyses->reserve(files.size());
  *problem = RankProblem();
  for (size_t r = 0; r < files.size() && r < loops.size(); ++r) {
    analyses->emplace_back();
    RankAnalysis &rank = analyses->back();
    rank.file = files[r];
    const int ret = GetBPTimeFromProfiling(*loops[r], rank.times, &rank.detail);
    if (ret != TUNE_OK) {
      problem->kind = RankProblem::Kind::kAnalysis;
      problem->rank = r;
      problem->code = ret;
      return false;
    }
    if (r == 0) continue;
    std::string difference = GradientDifference(analyses->front(), rank);
    if (!difference.empty()) {
      problem->kind = RankProblem::Kind::kGradients;
      problem->rank = r;
      problem->message = std::move(difference);
      return false;
    }
  }
  return true;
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

}  // namespace tools
}  // namespace vemra
