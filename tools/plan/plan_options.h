// The options of the bucket plan, and the comm model they give.
#ifndef VEMRA_TOOLS_PLAN_PLAN_OPTIONS_H_
#define VEMRA_TOOLS_PLAN_PLAN_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/plan/plan.h"

namespace vemra {
namespace tools {

struct PlanOptions {
  bool plan = false;
  std::optional<uint32_t> ranks;
  std::optional<uint64_t> latencyNs;
  std::optional<uint64_t> bandwidth;  // bytes per second
  std::string commTable;
  std::vector<uint64_t> caps;  // empty: kDefaultBucketCap
  bool capsGiven = false;      // set by ResolvePlanOptions: --bucket-cap was given
  // --first-bucket: DDP's first bucket limit for the ddp_ plans.
  std::optional<uint64_t> firstBucket;
  std::string trace;

  // Set by ResolvePlanOptions.
  CommModel model;
  CommSource source = CommSource::kRing;
  std::optional<double> fitR2;
};

// After the parse: checks that the options make one comm model (the ring's
// --ranks, --latency and --bandwidth, or --comm-table, read and fitted here)
// and sets it. False with *error ("--comm-table: ...") on a usage error.
bool ResolvePlanOptions(PlanOptions *options, std::string *error);

// The plan of the positions with these estimates and sizes.
PlanReport PlanFromOptions(const PlanOptions &options, const std::vector<uint64_t> &estimates,
                           const std::vector<uint64_t> &sizes,
                           const PlanExtras &extras = PlanExtras());

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_PLAN_PLAN_OPTIONS_H_
