#include "gradient_split_tune.h"

int GetGradientInfo(const std::vector<GradientNode> &, const std::vector<BPTimeInfo> &,
                    std::vector<GradientInfo> &) {
  return TUNE_ERR_INVALID;  // not built yet
}

int GetGradientNode(const std::vector<std::vector<ProfilingMetric>> &, std::string,
                    std::vector<GradientInfo> &) {
  return TUNE_ERR_INVALID;  // not built yet
}
