#include "tools/run/ranks.h"

#include <algorithm>
#include <utility>

#include "src/globals.h"
#include "src/profiling_analysis.h"
#include "tools/base/quote.h"
#include "tools/checks/checks.h"
#include "tools/report/stats.h"
#include "tools/report/words.h"

namespace vemra {
namespace tools {

bool ParseTuneFrom(const std::string &text, TuneFrom *from) {
  if (text.empty()) return false;
  from->rank.clear();
  if (text == WordsOf(TuneRule::kSlowest).key) {
    from->rule = TuneRule::kSlowest;
  } else if (text == WordsOf(TuneRule::kMedian).key) {
    from->rule = TuneRule::kMedian;
  } else {
    from->rule = TuneFrom::Rule::kRank;
    from->rank = text;
  }
  return true;
}

bool RankRun::Prepare(size_t count, Diagnosis *diagnosis) {
  if (!labels_.empty() && labels_.size() != count) {
    *diagnosis = UsageDiagnosis("--rank-label: " + std::to_string(labels_.size()) + " labels for " +
                                std::to_string(count) +
                                " ranks; give one per --profile or --rank-summary, "
                                "in their order");
    return false;
  }
  for (size_t r = 0; r < labels_.size(); ++r) {
    for (size_t q = 0; q < r && !labels_[r].empty(); ++q) {
      if (labels_[q] == labels_[r]) {
        *diagnosis = UsageDiagnosis("--rank-label: " + Quoted(labels_[r]) + " names ranks " +
                                    std::to_string(q) + " and " + std::to_string(r));
        return false;
      }
    }
  }
  if (from_.rule != TuneFrom::Rule::kRank) return true;
  for (size_t r = 0; r < labels_.size(); ++r) {
    if (!labels_[r].empty() && labels_[r] == from_.rank) {
      named_rank_ = r;
      return true;
    }
  }
  const std::string &text = from_.rank;
  if (text.find_first_not_of("0123456789") == std::string::npos && text.size() < 20 &&
      std::stoull(text) < count) {
    named_rank_ = static_cast<size_t>(std::stoull(text));
    return true;
  }
  *diagnosis = UsageDiagnosis("--tune-from: " + Quoted(text) +
                              " is neither slowest, median, a rank label (--rank-label) nor a "
                              "rank index below " +
                              std::to_string(count));
  return false;
}

bool RankRun::Add(const std::string &file, Profile *profile, Diagnosis *diagnosis) {
  RankAnalysis rank;
  rank.file = file;
  rank.timeUnit = profile->HeldIn();
  if (analyses_.size() < labels_.size()) rank.label = labels_[analyses_.size()];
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
  rank.loopNumbers = profile->loopNumbers;
  if (!profile->loops.empty() && !profile->loops[0].empty()) {
    rank.modelName = profile->loops[0][0].modelName;
  }
  std::vector<uint64_t> estimates;
  for (const BPTimeInfo &info : rank.times) estimates.push_back(info.time);
  const uint64_t total = TotalTime(estimates);
  const size_t index = analyses_.size();
  const bool slowest = analyses_.empty() || total > slowest_total_;
  if (index == named_rank_) {
    // Copied when it is the slowest so far too: each role keeps its own.
    if (slowest) {
      named_ = *profile;
    } else {
      std::swap(*profile, named_);
    }
    named_kept_ = true;
  }
  if (slowest) {
    slowest_rank_ = index;
    slowest_total_ = total;
    std::swap(*profile, slowest_);
  }
  analyses_.push_back(std::move(rank));
  return true;
}

namespace {

// The loop numbers as a message shows them: "30 loops, 1-30", or the first
// few when they do not run on by one.
std::string LoopText(const std::vector<uint64_t> &loops) {
  std::string text = std::to_string(loops.size()) + (loops.size() == 1 ? " loop" : " loops");
  if (loops.empty()) return text;
  bool running = true;
  for (size_t i = 1; i < loops.size(); ++i) running = running && loops[i] == loops[i - 1] + 1;
  if (running) {
    return text + ", " + std::to_string(loops.front()) + "-" + std::to_string(loops.back());
  }
  text += ": ";
  for (size_t i = 0; i < loops.size() && i < 6; ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(loops[i]);
  }
  return text + (loops.size() > 6 ? ", ..." : "");
}

std::string RankName(const RankAnalysis &rank) { return tools::RankName(rank.label, rank.file); }

// The ranks grouped by `key`; the group of the most ranks (of equals, the
// one of the lowest rank) is the run's, the others are odd.
template <typename Key>
std::vector<size_t> OddRanks(const std::vector<RankAnalysis> &ranks, Key key, size_t *reference) {
  std::vector<size_t> group(ranks.size());
  std::vector<size_t> sizes;
  std::vector<size_t> firsts;
  for (size_t r = 0; r < ranks.size(); ++r) {
    size_t g = 0;
    while (g < firsts.size() && !(key(ranks[firsts[g]]) == key(ranks[r]))) ++g;
    if (g == firsts.size()) {
      firsts.push_back(r);
      sizes.push_back(0);
    }
    ++sizes[g];
    group[r] = g;
  }
  size_t best = 0;
  for (size_t g = 1; g < sizes.size(); ++g) {
    if (sizes[g] > sizes[best]) best = g;
  }
  *reference = firsts[best];
  std::vector<size_t> odd;
  for (size_t r = 0; r < ranks.size(); ++r) {
    if (group[r] != best) odd.push_back(r);
  }
  return odd;
}

std::vector<std::string> GradientNamesOf(const RankAnalysis &rank) {
  std::vector<std::string> names;
  for (const BPTimeInfo &info : rank.times) names.push_back(info.opName);
  return names;
}

}  // namespace

bool RankRun::CheckTogether(Diagnosis *diagnosis) const {
  if (analyses_.size() < 2) return true;
  size_t reference = 0;
  std::vector<size_t> odd;
  std::string what;
  std::string kind;
  Json expected;
  const auto describe = [&](auto text) {
    std::string line;
    for (size_t k = 0; k < odd.size(); ++k) {
      const RankAnalysis &rank = analyses_[odd[k]];
      line += (k == 0 ? "" : "; ") + RankName(rank) + " has " + text(rank);
    }
    return line + "; the other ranks have " + text(analyses_[reference]);
  };
  const auto unit = [](const RankAnalysis &rank) { return rank.timeUnit; };
  const auto loops = [](const RankAnalysis &rank) { return rank.loopNumbers; };
  const auto model = [](const RankAnalysis &rank) { return rank.modelName; };
  if (!(odd = OddRanks(analyses_, unit, &reference)).empty()) {
    kind = "time_unit";
    what =
        "another time unit (read every rank, and write its summary, with the same "
        "--time-unit; a trace is always in ns): " +
        describe([](const RankAnalysis &rank) { return UnitText(rank.timeUnit); });
    expected = UnitJson(analyses_[reference].timeUnit);
  } else if (!(odd = OddRanks(analyses_, loops, &reference)).empty()) {
    kind = "loop_numbers";
    what = "other loop numbers: " +
           describe([](const RankAnalysis &rank) { return LoopText(rank.loopNumbers); });
    expected = analyses_[reference].loopNumbers;
  } else if (!(odd = OddRanks(analyses_, model, &reference)).empty()) {
    kind = "model_name";
    what = "another model: " +
           describe([](const RankAnalysis &rank) { return "model " + Quoted(rank.modelName); });
    expected = analyses_[reference].modelName;
  } else if (!(odd = OddRanks(analyses_, GradientNamesOf, &reference)).empty()) {
    kind = "gradients";
    for (size_t k = 0; k < odd.size(); ++k) {
      what += (k == 0 ? "" : "; ") + GradientDifference(analyses_[reference], analyses_[odd[k]]);
    }
    expected = GradientNamesOf(analyses_[reference]);
  } else {
    return true;
  }
  std::vector<std::string> files;
  std::vector<size_t> ranks;
  for (const size_t r : odd) {
    files.push_back(analyses_[r].file);
    ranks.push_back(r);
  }
  *diagnosis = Diagnosis();
  diagnosis->status = kExitMismatch;
  diagnosis->error = "rank_mismatch";
  diagnosis->file = files[0];
  const bool one = odd.size() == 1;
  diagnosis->message = std::string(one ? "the profile " : "the profiles ") + ListText(files) +
                       (one ? " does" : " do") + " not belong with the other ranks, " + what +
                       ".\nEvery profile of a run must come from the same training: the same "
                       "loops, the same model, the same gradients in the same order; nothing "
                       "was written.";
  diagnosis->details["differs"] = kind;
  diagnosis->details["files"] = files;
  diagnosis->details["ranks"] = ranks;
  diagnosis->details["rank"] = ranks[0];
  diagnosis->details["reference_file"] = analyses_[reference].file;
  diagnosis->details["expected"] = expected;
  return false;
}

size_t RankRun::TunedRank(double thresholdPercent) const {
  switch (from_.rule) {
    case TuneFrom::Rule::kSlowest:
      return slowest_rank_;
    case TuneFrom::Rule::kMedian:
      return CompareRanks(analyses_, thresholdPercent).median;
    case TuneFrom::Rule::kRank:
      break;
  }
  return named_rank_;
}

Profile *RankRun::Kept(size_t rank) {
  if (rank == named_rank_ && named_kept_) return &named_;
  if (rank == slowest_rank_) return &slowest_;
  return nullptr;
}

void RankRun::FillReport(double thresholdPercent, RunReport *report) const {
  RankComparison comparison = CompareRanks(analyses_, thresholdPercent);
  report->ranks = std::move(comparison.ranks);
  report->spreads = std::move(comparison.spreads);
  report->medianTotal = comparison.medianTotal;
  report->slowestRank = comparison.slowest;
  report->tunedRank = TunedRank(thresholdPercent);
  report->tuneRule = from_.rule;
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
    rank.label = analysis.label;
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
  comparison.median =
      static_cast<size_t>(std::find(totals.begin(), totals.end(), median) - totals.begin());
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
  summary->timeUnit = profile.HeldIn();
  summary->modelName = profile.loops[0][0].modelName;
  summary->loopNumbers = profile.loopNumbers;
  summary->taskCounts = profile.taskCounts;
  if (!profile.kept) {
    summary->taskCounts.clear();
    for (const auto &loop : profile.loops) summary->taskCounts.push_back(loop.size());
  }
  summary->skippedEvents = profile.skipped.Total();
  summary->opNames.clear();
  for (BPTimeInfo &info : times) summary->opNames.push_back(std::move(info.opName));
  summary->gaps = std::move(detail.gaps);
  summary->pytorch = profile.pytorch;
  return TUNE_OK;
}

}  // namespace tools
}  // namespace vemra
