// Per-gradient statistics over the loops, taken from what the tuning already
// measured: the analysis's gap matrix, its deviations and unsteady flags, and
// the records' estimates. Nothing here reads the profile's tasks.
#ifndef VEMRA_TOOLS_REPORT_STATS_H_
#define VEMRA_TOOLS_REPORT_STATS_H_

#include <cstdint>
#include <vector>

#include "tools/report/model.h"
#include "vemra/gradient_split_tune.h"

namespace vemra {
namespace tools {

// One GradientStats per column of analysis.gaps. estimates[j] is the
// library's estimate of position j; loopNumbers[l] the loop number of matrix
// row l (the row index stands in when the sizes differ). Returns nothing
// when the matrix is empty or ragged, or when the estimates, deviations or
// flags do not have one entry per column. A gap is unsteady when its cv over
// the kept values exceeds unsteadyCv.
std::vector<GradientStats> ComputeStats(const AnalysisDetail &analysis,
                                        const std::vector<uint64_t> &estimates,
                                        const std::vector<uint64_t> &loopNumbers,
                                        double unsteadyCv = kDefaultUnsteadyCv);

// The same with the estimates of the tuning's records.
std::vector<GradientStats> ComputeStats(const TuneOutcome &outcome,
                                        const std::vector<uint64_t> &loopNumbers,
                                        double unsteadyCv = kDefaultUnsteadyCv);

// Sum of the gap estimates (positions >= 1), saturated at the largest value.
uint64_t TotalTime(const std::vector<uint64_t> &estimates);

StatsSummary Summarize(const std::vector<GradientStats> &stats);

// The positions the table shows: every position in order when top is 0;
// else the `top` gap positions with the largest estimates, largest first (of
// equal estimates the smaller position first). The start stamp of position
// 0 is no time spent and never among them.
std::vector<size_t> LargestEstimates(const std::vector<GradientStats> &stats, size_t top);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_STATS_H_
