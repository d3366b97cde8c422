// Profiles built from a gap matrix, so that a test states the per-loop
// values it expects the analysis to hold.
#ifndef VEMRA_TESTS_CLI_APP_GAP_PROFILE_H_
#define VEMRA_TESTS_CLI_APP_GAP_PROFILE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/inputs/profile_reader.h"

namespace vemra_test {

// One loop per row. Column 0 is the start of the first redirect task,
// column m the gap before redirect task m; every redirect task lasts 5 and
// is followed by a compute task that fills its gap. Op names are "grad<m>"
// unless `names` gives them.
inline vemra::tools::LoopList LoopsFromGaps(const std::vector<std::vector<uint64_t>> &gaps,
                                            const std::vector<std::string> &names = {}) {
  vemra::tools::LoopList loops;
  for (const std::vector<uint64_t> &row : gaps) {
    std::vector<ProfilingMetric> loop;
    uint64_t clock = 0;
    for (size_t m = 0; m < row.size(); ++m) {
      const uint64_t start = m == 0 ? row[0] : clock + row[m];
      if (m > 0 && row[m] > 0) {
        loop.push_back({"model", "compute" + std::to_string(m), "MatMul", clock, start});
      }
      const std::string name = m < names.size() ? names[m] : "grad" + std::to_string(m);
      loop.push_back({"model", name, "TensorRedirect", start, start + 5});
      clock = start + 5;
    }
    loops.push_back(std::move(loop));
  }
  return loops;
}

// `loops` rows that all equal `row`.
inline std::vector<std::vector<uint64_t>> SteadyGaps(size_t loops,
                                                     const std::vector<uint64_t> &row) {
  return std::vector<std::vector<uint64_t>>(loops, row);
}

}  // namespace vemra_test

#endif  // VEMRA_TESTS_CLI_APP_GAP_PROFILE_H_
