#include "bench/plan_cost.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "tools/base/units.h"
#include "tools/plan/plan.h"
#include "tools/plan/plan_options.h"

namespace vemra_bench {

void MeasurePlanCost(Report &report, int runs) {
  constexpr size_t kGradients = 10000;
  std::mt19937_64 random(22);
  std::uniform_int_distribution<uint64_t> gap(20000, 200000), size(4000, 64000000);
  std::vector<uint64_t> estimates(kGradients), sizes(kGradients);
  estimates[0] = 1700000000000000000;  // the start stamp
  for (size_t k = 0; k < kGradients; ++k) {
    // Entry 0 keeps the absolute stamp set above; the later entries are gaps from 20,000 to
    // 200,000 ns, not stamps.
    if (k > 0) estimates[k] = gap(random);
    sizes[k] = size(random);
  }
  const vemra::tools::CommModel model = vemra::tools::RingAllReduce(8, 5000, 25000000000);
  std::vector<double> seconds;
  size_t buckets = 0;
  for (int run = 0; run < runs; ++run) {
    seconds.push_back(Seconds([&] {
      const vemra::tools::PlanReport plans =
          vemra::tools::MakePlans(estimates, sizes, model, {vemra::tools::kDefaultBucketCap});
      buckets = plans.optimal().buckets.size();
    }));
  }
  std::printf("  bucket plan: %zu gradients, %zu optimal buckets, %.1f ms (median of %d runs)\n",
              kGradients, buckets, Median(seconds) * 1e3, runs);
  report.AtMost("bucket plan, every plan of 10,000 gradients", Median(seconds), 0.5, "s");
}

}  // namespace vemra_bench
