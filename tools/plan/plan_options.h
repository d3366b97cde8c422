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

// The cap of a bucket when none is given: 25 MiB.
constexpr uint64_t kDefaultBucketCap = 25ull * 1024 * 1024;

// The most all-reduces in flight that --comm-channels takes.
constexpr uint32_t kMaxCommChannels = 1024;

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
  // The comm model learned from the trace's all-reduces: asked for with
  // --comm-from-trace, else taken when no other model is given.
  bool commFromTrace = false;
  std::optional<uint32_t> commChannels;  // --comm-channels
  std::string baselineProfile;           // --baseline-profile
  std::vector<std::string> calibrate;    // --calibrate, in order
  bool searchFirstBucket = false;        // --search-first-bucket

  // Set by ResolvePlanOptions.
  CommModel model;
  CommSource source = CommSource::kRing;
  std::optional<double> fitR2;
};

// After the parse: checks that the options make one comm model (the ring's
// --ranks, --latency and --bandwidth, or --comm-table, read and fitted here)
// and sets it; with none of them, or --comm-from-trace, the source is the
// trace (kTrace), learned once the profile is read. False with *error
// ("--comm-table: ...") on a usage error.
bool ResolvePlanOptions(PlanOptions *options, std::string *error);

// The usage error of a plan whose profile gives no all-reduces to learn
// from, and no other model was given.
std::string NoCommModelError(const PlanOptions &options);

// The plan of the positions with these estimates and sizes.
PlanReport PlanFromOptions(const PlanOptions &options, const std::vector<uint64_t> &estimates,
                           const std::vector<uint64_t> &sizes,
                           const PlanExtras &extras = PlanExtras());

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_PLAN_PLAN_OPTIONS_H_
