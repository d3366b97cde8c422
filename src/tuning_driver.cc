#include "gradient_split_tune.h"

extern "C" int VemraGradientFusionTune(const std::vector<std::vector<ProfilingMetric>> &,
                                       const std::string &) {
  return TUNE_ERR_INVALID;  // not built yet
}
