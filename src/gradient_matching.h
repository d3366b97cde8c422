// The gradient node pipeline with what it measured. Internal.
#ifndef VEMRA_SRC_GRADIENT_MATCHING_H_
#define VEMRA_SRC_GRADIENT_MATCHING_H_

#include <string>
#include <vector>

#include "src/profiling_analysis.h"
#include "vemra/gradient_split_tune.h"

namespace vemra {

// GetGradientNode() on the given tasks (the full lists, or their redirect
// lists) that also hands out what the analysis measured. `detail` may be null.
int GetGradientNode(const ProfileTasks &tasks, std::string workPath,
                    std::vector<GradientInfo> &gradientInfo, AnalysisDetail *detail);

}  // namespace vemra

#endif  // VEMRA_SRC_GRADIENT_MATCHING_H_
