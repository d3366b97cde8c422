// The gradient node pipeline with what it measured. Internal.
#ifndef VEMRA_SRC_GRADIENT_MATCHING_H_
#define VEMRA_SRC_GRADIENT_MATCHING_H_

#include <string>
#include <vector>

#include "profiling_analysis.h"
#include "vemra/gradient_split_tune.h"

namespace vemra {

// GetGradientNode() that also hands out what the analysis measured.
// `detail` may be null.
int GetGradientNode(const std::vector<std::vector<ProfilingMetric>> &taskProfilingList,
                    std::string workPath, std::vector<GradientInfo> &gradientInfo,
                    AnalysisDetail *detail);

}  // namespace vemra

#endif  // VEMRA_SRC_GRADIENT_MATCHING_H_
