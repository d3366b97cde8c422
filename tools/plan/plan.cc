#include "tools/plan/plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "src/input_rules.h"
#include "src/profiling_analysis.h"
#include "tools/plan/ddp_buckets.h"

namespace vemra {
namespace tools {
namespace {

using Bytes = unsigned __int128;  // running sizes: a sum of 64-bit sizes never overflows it

// Clamps only the figure that is reported; PriceSplit computes the cost from the unclamped sum.
uint64_t Saturate(Bytes bytes) {
  return bytes > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

long double Cost(const CommModel &model, Bytes bytes) {
  return model.a + model.b * static_cast<long double>(bytes);
}

}  // namespace

CommModel RingAllReduce(uint32_t ranks, uint64_t latency_ns, uint64_t bytes_per_second) {
  // Each of the 2 * (ranks - 1) steps sends 1/ranks of the bytes. With 4 ranks, 1000 ns and 1e9
  // bytes per second, a = 6000 and b = 1.5 ns per byte. ranks and bytes_per_second are divisors
  // and must not be 0.
  const long double steps = 2.0L * (static_cast<long double>(ranks) - 1);
  CommModel model;
  model.a = steps * static_cast<long double>(latency_ns);
  model.b = steps / ranks * 1e9L / static_cast<long double>(bytes_per_second);
  return model;
}

bool FitCommModel(const std::vector<CommSample> &samples, CommFit *fit, std::string *error) {
  const size_t count = samples.size();
  bool sizes_differ = false;
  // With no samples the loop body never runs, so samples[0] is not touched and the error is
  // returned.
  for (const CommSample &sample : samples) sizes_differ |= sample.bytes != samples[0].bytes;
  if (!sizes_differ) {
    *error = "a + b * bytes needs times of at least two different message sizes";
    return false;
  }
  long double mean_n = 0, mean_t = 0;
  for (const CommSample &sample : samples) {
    mean_n += sample.bytes;
    mean_t += sample.nanoseconds;
  }
  mean_n /= count;
  mean_t /= count;
  long double snn = 0, snt = 0, stt = 0, raw_nn = 0, raw_nt = 0;
  for (const CommSample &sample : samples) {
    const long double n = sample.bytes, t = sample.nanoseconds;
    snn += (n - mean_n) * (n - mean_n);
    snt += (n - mean_n) * (t - mean_t);
    stt += (t - mean_t) * (t - mean_t);
    raw_nn += n * n;
    raw_nt += n * t;
  }
  CommModel model;
  // Least squares slope; snn is above 0 because the sizes differ. Samples (100, 300) and (200,
  // 400) give b = 1 and a = 200.
  model.b = snt / snn;
  model.a = mean_t - model.b * mean_n;
  if (model.b < 0) {
    // The best line with b = 0 is the mean time.
    model.b = 0;
    model.a = mean_t;
  } else if (model.a < 0) {
    // The best line through the origin; its b is >= 0 since every n and t is.
    model.a = 0;
    // Samples (1, 1) and (2, 4) fit b = 3, a = -2 at first; through the origin b becomes 9 / 5 =
    // 1.8.
    model.b = raw_nn > 0 ? raw_nt / raw_nn : 0;
  }
  long double residual = 0;
  for (const CommSample &sample : samples) {
    const long double miss = sample.nanoseconds - (model.a + model.b * sample.bytes);
    residual += miss * miss;
  }
  fit->model = model;
  if (stt > 0) {
    fit->r2 = static_cast<double>(1 - residual / stt);
  } else {
    // Every time the same: the line is exact when it is flat.
    fit->r2 = residual == 0 ? 1.0 : 0.0;
  }
  return true;
}

// The first gradient is the time origin, so estimates[0] is not used: {5, 3, 4} gives {0, 3, 7}. A
// sum that would overflow stays at UINT64_MAX.
std::vector<uint64_t> ReadyTimes(const std::vector<uint64_t> &estimates) {
  std::vector<uint64_t> ready(estimates.size(), 0);
  for (size_t k = 1; k < estimates.size(); ++k) {
    ready[k] = estimates[k] > UINT64_MAX - ready[k - 1] ? UINT64_MAX : ready[k - 1] + estimates[k];
  }
  return ready;
}

// lasts must increase and end at the final position, or the tail goes unpriced. With ready {0, 3,
// 7}, sizes {1, 1, 1}, a = 2, b = 1 and lasts {1, 2}, the buckets run 3 to 7 and 7 to 10, so
// commEnd is 10 and exposed 3.
Plan PriceSplit(const PlanInput &input, const std::string &name, const std::vector<size_t> &lasts) {
  Plan plan;
  plan.name = name;
  plan.buckets.reserve(lasts.size());
  long double channel_free = 0;
  size_t first = 0;
  for (const size_t last : lasts) {
    Bytes bytes = 0;
    for (size_t k = first; k <= last; ++k) bytes += input.sizes[k];
    Bucket bucket;
    bucket.first = first;
    bucket.last = last;
    bucket.bytes = Saturate(bytes);
    bucket.start = std::max(channel_free, static_cast<long double>(input.ready[last]));
    bucket.end = bucket.start + Cost(input.model, bytes);
    channel_free = bucket.end;
    plan.largestBucketBytes = std::max(plan.largestBucketBytes, bucket.bytes);
    plan.buckets.push_back(bucket);
    first = last + 1;
  }
  plan.commEnd = channel_free;
  if (!input.ready.empty()) plan.exposed = plan.commEnd - input.ready.back();
  return plan;
}

Plan PriceLayout(const PlanInput &input, const std::string &name,
                 const std::vector<std::vector<size_t>> &layout) {
  const size_t count = input.sizes.size();
  const std::vector<size_t> lasts = LastsOfLayout(layout, count);
  if (!lasts.empty() || count == 0) return PriceSplit(input, name, lasts);
  Plan plan;
  plan.name = name;
  long double channel_free = 0;
  for (const std::vector<size_t> &positions : layout) {
    if (positions.empty()) continue;
    Bucket bucket;
    bucket.first = *std::min_element(positions.begin(), positions.end());
    bucket.last = *std::max_element(positions.begin(), positions.end());
    Bytes bytes = 0;
    for (const size_t k : positions) bytes += k < count ? input.sizes[k] : 0;
    bucket.bytes = Saturate(bytes);
    if (positions.size() != bucket.last - bucket.first + 1) bucket.some = positions;
    const uint64_t ready = bucket.last < count ? input.ready[bucket.last] : input.ready.back();
    bucket.start = std::max(channel_free, static_cast<long double>(ready));
    bucket.end = bucket.start + Cost(input.model, bytes);
    channel_free = bucket.end;
    plan.largestBucketBytes = std::max(plan.largestBucketBytes, bucket.bytes);
    plan.buckets.push_back(std::move(bucket));
  }
  plan.commEnd = channel_free;
  plan.exposed = plan.commEnd - input.ready.back();
  return plan;
}

Plan NoMerge(const PlanInput &input) {
  std::vector<size_t> lasts(input.sizes.size());
  for (size_t k = 0; k < lasts.size(); ++k) lasts[k] = k;
  return PriceSplit(input, "no_merge", lasts);
}

Plan OneBucket(const PlanInput &input) {
  std::vector<size_t> lasts;
  if (!input.sizes.empty()) lasts.push_back(input.sizes.size() - 1);
  return PriceSplit(input, "one_bucket", lasts);
}

std::string CapPlanName(uint64_t cap) { return "cap_" + std::to_string(cap); }

Plan CapPlan(const PlanInput &input, uint64_t cap) {
  std::vector<size_t> lasts;
  const size_t count = input.sizes.size();
  Bytes held = 0;
  for (size_t k = 0; k < count; ++k) {
    held += input.sizes[k];
    // A bucket closes once it reaches the cap, so it may exceed it: sizes {4, 4, 4} with cap 6
    // give buckets of 8 and 4.
    if (held >= cap || k + 1 == count) {
      lasts.push_back(k);
      held = 0;
    }
  }
  return PriceSplit(input, CapPlanName(cap), lasts);
}

Plan Optimal(const PlanInput &input) {
  const size_t count = input.sizes.size();
  // The search runs in doubles, which keep its inner loop fast (relative
  // error near 1e-16); the split it finds is priced in long doubles below.
  // sent[i] = b * S[i], S[i] the size of positions 0 .. i-1.
  std::vector<double> sent(count + 1, 0);
  Bytes running = 0;
  for (size_t i = 0; i < count; ++i) {
    running += input.sizes[i];
    sent[i + 1] = static_cast<double>(input.model.b * static_cast<long double>(running));
  }
  const double a = static_cast<double>(input.model.a);
  std::vector<double> best(count + 1, 0);  // F
  std::vector<size_t> cut(count + 1, 0);   // the i that gives F[j]
  // F[j] is the earliest end of sending positions 0 to j-1, the last bucket starting at i. Its a
  // and sent[j] are the same for every i and are added after the search. Time grows with the
  // square of count.
  for (size_t j = 1; j <= count; ++j) {
    const double ready = static_cast<double>(input.ready[j - 1]);
    double least = std::numeric_limits<double>::infinity();
    size_t at = 0;
    for (size_t i = 0; i < j; ++i) {
      const double value = std::max(best[i], ready) - sent[i];
      // The strict comparison keeps the smallest i among ties, which makes the last bucket the
      // larger one.
      if (value < least) {
        least = value;
        at = i;
      }
    }
    best[j] = least + a + sent[j];
    cut[j] = at;
  }
  std::vector<size_t> lasts;
  for (size_t j = count; j > 0; j = cut[j]) lasts.push_back(j - 1);
  std::reverse(lasts.begin(), lasts.end());
  // Priced like every other plan, so that equal splits show equal figures.
  return PriceSplit(input, "optimal", lasts);
}

long double LowerBound(const PlanInput &input) {
  if (input.sizes.empty()) return 0;
  // The last gradient's bucket cannot start before it is ready and carries at least its own bytes.
  return static_cast<long double>(input.ready.back()) + Cost(input.model, input.sizes.back());
}

std::vector<uint64_t> ReadyFromEnds(const std::vector<std::vector<uint64_t>> &ends) {
  if (ends.size() < rules::kMinLoops) return {};
  const size_t count = ends[0].size();
  for (const auto &loop : ends) {
    if (loop.size() != count) return {};
  }
  std::vector<uint64_t> ready(count, 0), values(ends.size());
  for (size_t k = 0; k < count; ++k) {
    for (size_t l = 0; l < ends.size(); ++l) values[l] = ends[l][k];
    ready[k] = TrimmedLoopMean(values);
  }
  // A later position is never ready before an earlier one.
  for (size_t k = 1; k < count; ++k) ready[k] = std::max(ready[k], ready[k - 1]);
  return ready;
}

std::vector<size_t> LastsOfLayout(const std::vector<std::vector<size_t>> &layout, size_t count) {
  std::vector<size_t> lasts;
  size_t next = 0;
  for (const std::vector<size_t> &bucket : layout) {
    for (const size_t k : bucket) {
      if (k != next) return {};
      ++next;
    }
    if (!bucket.empty()) lasts.push_back(bucket.back());
  }
  if (next != count) return {};
  return lasts;
}

PlanReport MakePlans(const std::vector<uint64_t> &estimates, const std::vector<uint64_t> &sizes,
                     const CommModel &model, const std::vector<uint64_t> &caps,
                     const PlanExtras &extras) {
  PlanInput input;
  input.ready = extras.ready.size() == estimates.size() && !extras.ready.empty()
                    ? extras.ready
                    : ReadyTimes(estimates);
  input.sizes = sizes;
  input.model = model;
  PlanReport report;
  report.model = model;
  report.backwardEnd = input.ready.empty() ? 0 : input.ready.back();
  report.lowerBound = LowerBound(input);
  report.plans.push_back(NoMerge(input));
  report.plans.push_back(OneBucket(input));
  std::vector<uint64_t> seen;
  for (const uint64_t cap : caps) {
    if (std::find(seen.begin(), seen.end(), cap) != seen.end()) continue;
    seen.push_back(cap);
    if (!extras.ddp) {
      report.plans.push_back(CapPlan(input, cap));
      continue;
    }
    report.plans.push_back(PriceLayout(input, DdpPlanName(cap, extras.firstBucket),
                                       DdpBuckets(sizes, cap, extras.firstBucket, extras.kinds)));
  }
  report.readyFromEnds = input.ready == extras.ready && !extras.ready.empty();
  if (!extras.measuredLayout.empty()) {
    // Every position once, in any order of buckets.
    std::vector<size_t> seen;
    for (const auto &bucket : extras.measuredLayout)
      seen.insert(seen.end(), bucket.begin(), bucket.end());
    std::sort(seen.begin(), seen.end());
    bool whole = seen.size() == sizes.size();
    for (size_t k = 0; whole && k < seen.size(); ++k) whole = seen[k] == k;
    if (whole) report.measured = PriceLayout(input, "measured", extras.measuredLayout);
  }
  report.plans.push_back(Optimal(input));
  report.ready = std::move(input.ready);
  report.sizes = std::move(input.sizes);
  return report;
}

namespace {

// a / b, 1 when both are 0 and infinite when only b is.
double Ratio(uint64_t a, uint64_t b) {
  if (b == 0) return a == 0 ? 1.0 : std::numeric_limits<double>::infinity();
  return static_cast<double>(a) / static_cast<double>(b);
}

}  // namespace

double ExposedRatio(const PlanReport &report, const Plan &plan) {
  return Ratio(report.ExposedNs(plan), report.ExposedNs(report.optimal()));
}

double OptimalSpeedUp(const PlanReport &report, const Plan &plan) {
  return Ratio(report.StepNs(plan), report.StepNs(report.optimal()));
}

long double Headroom(const PlanReport &report) {
  return report.plans.empty() ? 0 : report.optimal().commEnd - report.lowerBound;
}

uint64_t RoundNs(long double ns) {
  // Written this way so that NaN also gives 0.
  if (!(ns > 0)) return 0;
  if (ns >= 18446744073709551615.0L) return UINT64_MAX;
  return static_cast<uint64_t>(ns + 0.5L);
}

}  // namespace tools
}  // namespace vemra
