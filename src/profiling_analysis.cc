#include "gradient_split_tune.h"

int CheckTimeSd(const std::vector<std::vector<uint64_t>> &, std::vector<BPTimeInfo> &) {
  return TUNE_ERR_INVALID;  // not built yet
}

int GetBPTimeFromProfiling(const std::vector<std::vector<ProfilingMetric>> &,
                           std::vector<BPTimeInfo> &) {
  return TUNE_ERR_INVALID;  // not built yet
}
