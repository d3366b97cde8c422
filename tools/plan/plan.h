// The what-if bucket plan: how the gradients, ready one after the other as
// the backward pass runs, would be grouped into all-reduce buckets on one
// communication channel, and how much of that communication would still run
// after the backward pass has ended.
//
// Positions 0 .. L-1 are those of the report. Position k is ready at
// ready[k]: ready[0] = 0 and ready[k] = ready[k-1] + time[k] (position 0's
// estimate is a start stamp, not a duration). A bucket is a run of
// consecutive positions; buckets are sent in order, one at a time. A bucket
// of n bytes costs a + b * n and starts when the previous bucket has ended
// and its last position is ready.
//
// Times are nanoseconds (long double where a + b * n enters, integers where
// they come from the profile); sizes are bytes, summed exactly.
#ifndef VEMRA_TOOLS_PLAN_PLAN_H_
#define VEMRA_TOOLS_PLAN_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/inputs/comm_table.h"

namespace vemra {
namespace tools {

// The cost of one all-reduce of n bytes: a + b * n nanoseconds.
struct CommModel {
  long double a = 0;  // ns per bucket, >= 0
  long double b = 0;  // ns per byte, >= 0
};

// Ring all-reduce over `ranks` ranks (at least 2) with a per-step latency
// and a link bandwidth: a = 2 (P - 1) latency, b = 2 (P - 1) / P / bandwidth.
CommModel RingAllReduce(uint32_t ranks, uint64_t latency_ns, uint64_t bytes_per_second);

struct CommFit {
  CommModel model;
  double r2 = 0;  // 1 - residual / total sum of squares of the times
};

// Least squares of a + b * n through the samples, with a and b kept at 0 or
// more (a time cannot fall with the size, nor a bucket cost less than
// nothing): when the free fit gives a negative a or b, that one is 0 and the
// other is fitted alone. False, with *error, when the samples hold fewer
// than two different sizes.
bool FitCommModel(const std::vector<CommSample> &samples, CommFit *fit, std::string *error);

// An R^2 below this is warned about: a + b * n describes the table poorly.
constexpr double kPoorFitR2 = 0.95;

// ready[0] = 0, ready[k] = ready[k-1] + estimates[k]; saturates at 2^64 - 1.
std::vector<uint64_t> ReadyTimes(const std::vector<uint64_t> &estimates);

// What is planned: the positions' ready times and sizes, and the channel.
struct PlanInput {
  std::vector<uint64_t> ready;  // ns, non-decreasing
  std::vector<uint64_t> sizes;  // bytes
  CommModel model;
};

// Positions first..last, both included.
struct Bucket {
  size_t first = 0;
  size_t last = 0;
  uint64_t bytes = 0;  // the sizes' sum, saturated
  long double start = 0;
  long double end = 0;
  // Set when the bucket holds only some of first..last (DDP's buckets of
  // gradients of several data types): its positions, increasing.
  std::vector<size_t> some;

  // The bucket's positions.
  std::vector<size_t> Positions() const {
    if (!some.empty()) return some;
    std::vector<size_t> all;
    for (size_t k = first; k <= last; ++k) all.push_back(k);
    return all;
  }
};

struct Plan {
  std::string name;  // "no_merge", "one_bucket", "cap_<bytes>", "optimal"
  std::vector<Bucket> buckets;
  long double commEnd = 0;          // the last bucket's end
  long double exposed = 0;          // commEnd - ready[L-1]
  uint64_t largestBucketBytes = 0;  // the buffer the plan needs
};

// Prices the split whose buckets end at the positions `lasts` (increasing,
// the final one L - 1).
Plan PriceSplit(const PlanInput &input, const std::string &name, const std::vector<size_t> &lasts);

// Prices buckets given as position lists, sent in the order given: each
// starts once the channel is free and its last position is ready. Runs of
// consecutive positions covering them all are priced as PriceSplit's.
Plan PriceLayout(const PlanInput &input, const std::string &name,
                 const std::vector<std::vector<size_t>> &layout);

Plan NoMerge(const PlanInput &input);
Plan OneBucket(const PlanInput &input);
// Filled in position order: a bucket closes as soon as it holds at least
// `cap` bytes; a gradient is never split.
Plan CapPlan(const PlanInput &input, uint64_t cap);
std::string CapPlanName(uint64_t cap);
// The least commEnd over all contiguous splits, by the recurrence
// F[0] = 0, F[j] = min over i < j of max(F[i], ready[j-1]) + a + b (S[j] - S[i]),
// S the running size; of equal values the smaller i. The search runs in
// doubles; the split it finds is priced exactly like the other plans. O(L^2)
// time, O(L) memory.
Plan Optimal(const PlanInput &input);

// No split ends before the last position is ready and sent alone:
// ready[L-1] + a + b * size[L-1].
long double LowerBound(const PlanInput &input);

// A time rounded to the nearest nanosecond, for the reports.
uint64_t RoundNs(long double ns);

// Where the comm model came from, as the report names it.
// kTrace: learned from the run's own all-reduces (tools/plan/comm_model.h).
enum class CommSource { kRing, kTable, kTrace };

// Everything the report shows of the plan.
struct PlanReport {
  CommModel model;
  CommSource source = CommSource::kRing;
  uint32_t ranks = 0;           // with the ring model; 0 with a table
  std::optional<double> fitR2;  // with a table
  std::vector<uint64_t> ready;  // per position
  std::vector<uint64_t> sizes;  // per position
  uint64_t backwardEnd = 0;     // ready[L-1]
  long double lowerBound = 0;
  // no_merge, one_bucket, one cap_<bytes> (or ddp_<bytes>) per cap,
  // optimal (last).
  std::vector<Plan> plans;
  // The ready times came from the ready events' ends (PlanExtras::ready).
  bool readyFromEnds = false;
  // The run's measured layout priced like the plans ("measured").
  std::optional<Plan> measured;
  // The profile's stamps were taken as nanoseconds without being told so.
  bool stampsTakenAsNs = false;
  // With several ranks, the file of the rank whose estimates were planned.
  std::string rankFile;
  std::string commTable;  // the --comm-table file the model was fitted to

  // The optimum's commEnd, and a plan's, to the nearest nanosecond, and
  // what of it comes after the backward pass.
  uint64_t CommEndNs(const Plan &plan) const { return RoundNs(plan.commEnd); }
  uint64_t ExposedNs(const Plan &plan) const {
    const uint64_t end = CommEndNs(plan);
    return end > backwardEnd ? end - backwardEnd : 0;
  }

  // The step time a plan implies: the backward pass, then what of the
  // communication is still running after it.
  uint64_t StepNs(const Plan &plan) const {
    const uint64_t exposed = ExposedNs(plan);
    return backwardEnd > UINT64_MAX - exposed ? UINT64_MAX : backwardEnd + exposed;
  }

  const Plan &optimal() const { return plans.back(); }
};

// What a plan may be given beside the estimates.
struct PlanExtras {
  // The positions' ready times (ns from the first ready event's start);
  // empty: from the estimates (ReadyTimes).
  std::vector<uint64_t> ready;
  // The caps are planned as DDP builds its buckets (ddp_<cap>), with this
  // first bucket limit, instead of cap_<cap>.
  bool ddp = false;
  uint64_t firstBucket = 0;
  // Each position's data type: DDP fills buckets of each type apart. Empty:
  // one type.
  std::vector<std::string> kinds;
  // The run's own layout, as measured: priced as the plan "measured" when
  // its buckets hold every position once.
  std::vector<std::vector<size_t>> measuredLayout;
};

// The ready time of each position from its ready event's end in every loop
// (ends[l][k]: the end less the loop's first ready start): the library's
// trimmed mean over the loops, the three largest left out. Needs at least
// four loops of equal length; empty otherwise.
std::vector<uint64_t> ReadyFromEnds(const std::vector<std::vector<uint64_t>> &ends);

// The buckets' last positions when the layout is runs of consecutive
// positions covering 0 .. count-1 in order; empty otherwise.
std::vector<size_t> LastsOfLayout(const std::vector<std::vector<size_t>> &layout, size_t count);

// Plans the positions with the given estimates (position 0's is its start
// stamp) and sizes: every plan above, for each distinct cap in the order
// given.
PlanReport MakePlans(const std::vector<uint64_t> &estimates, const std::vector<uint64_t> &sizes,
                     const CommModel &model, const std::vector<uint64_t> &caps,
                     const PlanExtras &extras = PlanExtras());

// The exposed ratio: `plan`'s exposed time over the optimum's, both to the
// nanosecond (1 when both are 0, infinite when only the optimum's is).
double ExposedRatio(const PlanReport &report, const Plan &plan);

// How much faster a step runs under the optimum than under `plan`: the step
// time `plan` implies (backward end + exposed) over the optimum's.
double OptimalSpeedUp(const PlanReport &report, const Plan &plan);

// The optimum's commEnd above the lower bound, ns.
long double Headroom(const PlanReport &report);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_PLAN_PLAN_H_
