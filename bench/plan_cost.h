// What vemra-tune's bucket plan costs on a large model.
#ifndef VEMRA_BENCH_PLAN_COST_H_
#define VEMRA_BENCH_PLAN_COST_H_

#include "bench/harness.h"

namespace vemra_bench {

// Every plan of 10,000 gradients (steady gaps of 20 to 200 us, sizes of 4 KB
// to 64 MB, a ring of 8 ranks at 5 us and 25 GB/s, the default cap), the
// optimum by its exact O(L^2) recurrence included, on one CPU.
void MeasurePlanCost(Report &report, int runs);

}  // namespace vemra_bench

#endif  // VEMRA_BENCH_PLAN_COST_H_
