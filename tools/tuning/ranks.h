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

#include "inputs/profile_reader.h"
#include "report/model.h"
#include "vemra/gradient_split_tune.h"

namespace vemra {
namespace tools {

constexpr double kDefaultStragglerThresholdPercent = 5.0;

// One rank's profile as the analysis saw it.
struct RankAnalysis {
  std::string file;
  std::vector<BPTimeInfo> times;  // the core's estimates, one per position
  AnalysisDetail detail;
};

// Why the ranks cannot be compared.
struct RankProblem {
  enum class Kind { kNone, kAnalysis, kGradients };
  Kind kind = Kind::kNone;
  size_t rank = 0;  // the rank at fault
  int code = 0;     // kAnalysis: the core's result code
  // kGradients: names the first difference and both files.
  std::string message;
};

// Analyses every profile alone with the core (its log lines are written as
// usual) and checks that all hold the same gradients, the same op names in
// the same order, as the first one. Stops at the first problem; on success
// `analyses` holds one entry per profile, in order.
bool AnalyseRanks(const std::vector<std::string> &files, const std::vector<const LoopList *> &loops,
                  std::vector<RankAnalysis> *analyses, RankProblem *problem);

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

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_TUNING_RANKS_H_
