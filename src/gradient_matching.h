// The gradient node pipeline with what it measured. Internal.
#ifndef VEMRA_SRC_GRADIENT_MATCHING_H_
#define VEMRA_SRC_GRADIENT_MATCHING_H_

#include <string>
#include <vector>

#include "src/profiling_analysis.h"
#include "vemra/gradient_split_tune.h"

namespace vemra {

// GetGradientNode() that also hands out what the analysis measured.
// `detail` may be null; so may `scan`, a complete scan of taskProfilingList
// that the analysis takes instead of scanning the tasks itself.
int GetGradientNode(const std::vector<std::vector<ProfilingMetric>> &taskProfilingList,
                    std::string workPath, std::vector<GradientInfo> &gradientInfo,
                    AnalysisDetail *detail, const RedirectScan *scan = nullptr);

}  // namespace vemra

#endif  // VEMRA_SRC_GRADIENT_MATCHING_H_
