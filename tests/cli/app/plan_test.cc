// The bucket plan: the optimum against every split, the fixed plans on a
// worked example, the comm model (ring and fitted table), the quantities of
// the command line and the plan's trace.
#include "tools/plan/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/base/units.h"
#include "tools/inputs/comm_table.h"
#include "tools/inputs/profile_reader.h"
#include "tools/inputs/trace_reader.h"
#include "tools/plan/plan_options.h"
#include "tools/report/plan_trace.h"

namespace vemra {
namespace tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A problem given as the profile gives it: gaps after position 0 and sizes.
struct Case {
  std::vector<double> gaps;  // gaps[k - 1] is position k's time
  std::vector<double> sizes;
  // Sending a bucket takes a + b * bytes: a is paid once per bucket, whatever its size.
  double a = 0;
  double b = 0;
};

// The comm end of the split whose bucket boundaries are the set bits of
// `cuts` (bit k: a bucket ends at position k), simulated step by step in
// doubles, independently of the planner.
double Simulate(const Case &c, uint64_t cuts) {
  const size_t count = c.sizes.size();
  // `ready` is when the current gradient exists, `channel` when the channel is free again, and
  // `bytes` what the open bucket holds so far.
  double ready = 0, channel = 0, bytes = 0;
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) ready += c.gaps[k - 1];
    bytes += c.sizes[k];
    // The last position closes its bucket whether or not its bit is set, so no gradient is left
    // unsent.
    if ((cuts >> k & 1) != 0 || k + 1 == count) {
      // A bucket starts once its last gradient is ready and the channel is free. With a gap of 10,
      // sizes 4 and 6, a = 2 and b = 1, two buckets end at 6 and then at max(6, 10) + 2 + 6 = 18,
      // while one bucket ends at 10 + 2 + 10 = 22.
      channel = std::max(channel, ready) + c.a + c.b * bytes;
      bytes = 0;
    }
  }
  return channel;
}

// Tries each of the 2^(count - 1) splits, which is 1024 for the 11 positions used at most. The
// count must be at least 1, and a much larger one would take too long.
double BruteForce(const Case &c) {
  const size_t count = c.sizes.size();
  double best = INFINITY;
  for (uint64_t cuts = 0; cuts < (uint64_t{1} << (count - 1)); ++cuts) {
    best = std::min(best, Simulate(c, cuts));
  }
  return best;
}

// Turns a plan into the form Simulate() takes. The bit of the final position is set as well, which
// changes nothing there. Positions must stay below 64.
uint64_t CutsOf(const Plan &plan) {
  uint64_t cuts = 0;
  for (const Bucket &bucket : plan.buckets) cuts |= uint64_t{1} << bucket.last;
  return cuts;
}

PlanInput InputOf(const Case &c) {
  std::vector<uint64_t> estimates = {123456789};  // a start stamp, not a time
  for (const double gap : c.gaps) estimates.push_back(static_cast<uint64_t>(gap));
  PlanInput input;
  // ReadyTimes() sets position 0 to zero and sums the later gaps, so the stamp put in front must
  // not show up in any result.
  input.ready = ReadyTimes(estimates);
  // The casts lose nothing, because the random gaps and sizes are whole numbers, also after a gap
  // is multiplied by 3.
  for (const double size : c.sizes) input.sizes.push_back(static_cast<uint64_t>(size));
  input.model.a = c.a;
  input.model.b = c.b;
  return input;
}

Case RandomCase(std::mt19937_64 &random, size_t count) {
  Case c;
  // Zero is in each range on purpose: gradients ready at the same moment, empty gradients and
  // buckets without a fixed cost are all legal input.
  std::uniform_int_distribution<int> gap(0, 100), size(0, 60), a(0, 40);
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) c.gaps.push_back(gap(random));
    c.sizes.push_back(size(random));
  }
  c.a = a(random);
  // A multiple of 1/8 from 0 to 2. With whole gaps and sizes the simulated sums are exact in
  // doubles, so a difference from the planner is not rounding in the simulation.
  c.b = std::uniform_int_distribution<int>(0, 16)(random) / 8.0;  // exact in binary
  return c;
}

// Relative for large values, but never stricter than 1e-9 in absolute terms, so that values near
// zero can still match.
bool Near(double x, double y) { return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(y)); }

// The buckets cover 0..L-1 in order, each non-empty.
void ExpectCover(const Plan &plan, size_t count) {
  // The first position not yet covered. A gap or an overlap between buckets shows as a mismatch
  // with `first`, and a missing tail as a mismatch with the count.
  size_t next = 0;
  for (const Bucket &bucket : plan.buckets) {
    EXPECT_EQ(bucket.first, next) << plan.name;
    EXPECT_GE(bucket.last, bucket.first) << plan.name;
    next = bucket.last + 1;
  }
  EXPECT_EQ(next, count) << plan.name;
}

TEST(PlanTest, OptimalMatchesEverySplitAndBeatsTheOtherPlans) {
  std::mt19937_64 random(20261225);
  for (int trial = 0; trial < 400; ++trial) {
    // Cycles through 1 to 11 positions, few enough to try each split by brute force.
    const Case c = RandomCase(random, 1 + trial % 11);
    const PlanInput input = InputOf(c);
    const Plan optimal = Optimal(input);
    SCOPED_TRACE("trial " + std::to_string(trial));
    ExpectCover(optimal, c.sizes.size());
    EXPECT_TRUE(Near(static_cast<double>(optimal.commEnd), BruteForce(c)));
    // Its figures are those of its own split.
    EXPECT_TRUE(Near(static_cast<double>(optimal.commEnd), Simulate(c, CutsOf(optimal))));
    // The small allowance here and below is for rounding in the planner's own sums; without it,
    // two plans that tie could fail by a last digit.
    EXPECT_GE(optimal.commEnd + 1e-9L, LowerBound(input));
    for (const Plan &other : {NoMerge(input), OneBucket(input), CapPlan(input, 50)}) {
      ExpectCover(other, c.sizes.size());
      EXPECT_TRUE(Near(static_cast<double>(other.commEnd), Simulate(c, CutsOf(other))))
          << other.name;
      EXPECT_LE(optimal.commEnd, other.commEnd + 1e-9L) << other.name;
    }
  }
}

TEST(PlanTest, PropertiesOfTheModel) {
  std::mt19937_64 random(7);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    // Up to 40 positions, beyond what brute force can check, so this test relies on relations that
    // must hold between plans instead.
    Case c = RandomCase(random, 1 + trial % 40);
    // With no cost per bucket, sending each gradient at once is optimal.
    Case free_buckets = c;
    // Merging pays off only by saving a. Without it, waiting to fill a bucket can only delay bytes
    // that could already be on the channel.
    free_buckets.a = 0;
    const PlanInput without_a = InputOf(free_buckets);
    EXPECT_TRUE(Near(static_cast<double>(NoMerge(without_a).commEnd),
                     static_cast<double>(Optimal(without_a).commEnd)));
    // Every time (the gaps, a and the time per byte) three times as long:
    // the comm end three times as late, by the same split.
    Case slow = c;
    for (double &gap : slow.gaps) gap *= 3;
    slow.a *= 3;
    slow.b *= 3;
    const Plan base = Optimal(InputOf(c));
    const Plan scaled = Optimal(InputOf(slow));
    EXPECT_TRUE(Near(static_cast<double>(scaled.commEnd), 3 * static_cast<double>(base.commEnd)));
    // Compares just the number of buckets; the boundaries themselves are not checked.
    EXPECT_EQ(scaled.buckets.size(), base.buckets.size());
  }
}

// Six positions, gaps of 1.0, 1.0, 2.0, 2.5 and 3.0 ms after position 0,
// sizes of 30, 1, 1, 12, 16 and 2 MB, a = 1.0 ms, b = 0.10 ms/MB.
TEST(PlanTest, WorkedExample) {
  const std::vector<uint64_t> estimates = {1700000000000, 1000000, 1000000,
                                           2000000,       2500000, 3000000};
  const std::vector<uint64_t> sizes = {30000000, 1000000, 1000000, 12000000, 16000000, 2000000};
  CommModel model;
  model.a = 1e6L;
  model.b = 0.1L;
  const PlanReport report = MakePlans(estimates, sizes, model, {25000000, 25000000});
  EXPECT_EQ(report.backwardEnd, 9500000u);
  EXPECT_EQ(RoundNs(report.lowerBound), 10700000u);
  struct Expected {
    const char *name;
    std::vector<std::pair<size_t, size_t>> buckets;
    uint64_t exposed;
    uint64_t largest;
  };
  const Expected expected[] = {
      {"no_merge", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}, 2700000, 30000000},
      {"one_bucket", {{0, 5}}, 7200000, 62000000},
      {"cap_25000000", {{0, 0}, {1, 4}, {5, 5}}, 2200000, 30000000},
      {"optimal", {{0, 0}, {1, 3}, {4, 4}, {5, 5}}, 1200000, 30000000},
  };
  ASSERT_EQ(report.plans.size(), 4u);  // the repeated cap is planned once
  for (size_t p = 0; p < 4; ++p) {
    const Plan &plan = report.plans[p];
    EXPECT_EQ(plan.name, expected[p].name);
    std::vector<std::pair<size_t, size_t>> buckets;
    for (const Bucket &bucket : plan.buckets) buckets.emplace_back(bucket.first, bucket.last);
    EXPECT_EQ(buckets, expected[p].buckets) << plan.name;
    EXPECT_EQ(RoundNs(plan.exposed), expected[p].exposed) << plan.name;
    EXPECT_EQ(RoundNs(plan.commEnd), 9500000 + expected[p].exposed) << plan.name;
    EXPECT_EQ(plan.largestBucketBytes, expected[p].largest) << plan.name;
  }
  // The optimum reaches the lower bound here.
  EXPECT_LT(std::fabs(static_cast<double>(Headroom(report))), 1e-6);
  // no_merge leaves 2.7 ms exposed, the optimum 1.2 ms: the exposed ratio
  // is 2.25, and a step of 9.5 + 2.7 ms becomes one of 9.5 + 1.2 ms.
  EXPECT_EQ(report.StepNs(report.plans[0]), 12200000u);
  EXPECT_EQ(report.StepNs(report.optimal()), 10700000u);
  EXPECT_DOUBLE_EQ(ExposedRatio(report, report.plans[0]), 2.25);
  EXPECT_DOUBLE_EQ(OptimalSpeedUp(report, report.plans[0]), 12.2 / 10.7);
  EXPECT_DOUBLE_EQ(ExposedRatio(report, report.optimal()), 1.0);
  EXPECT_DOUBLE_EQ(OptimalSpeedUp(report, report.optimal()), 1.0);
}

TEST(PlanTest, EdgeCasesOfThePlans) {
  // One position: one bucket after the (zero) backward pass.
  PlanInput one;
  one.ready = {0};
  one.sizes = {10};
  one.model.a = 5;
  one.model.b = 1;
  // Ready at 0, so the end is just the cost of the bucket: 5 + 1 * 10 = 15.
  EXPECT_EQ(RoundNs(Optimal(one).commEnd), 15u);
  EXPECT_EQ(Optimal(one).buckets.size(), 1u);
  // A bucket closes once it holds the cap exactly.
  PlanInput even;
  even.ready = {0, 1, 2};
  even.sizes = {10, 10, 10};
  // Positions 0 and 1 make 20 bytes, which reaches the cap and closes the bucket; position 2 is
  // left to a second one.
  const Plan at_cap = CapPlan(even, 20);
  ASSERT_EQ(at_cap.buckets.size(), 2u);
  EXPECT_EQ(at_cap.buckets[0].last, 1u);
  EXPECT_EQ(at_cap.name, "cap_20");
  // Sizes whose sum passes 64 bits: the caps count exactly, the largest
  // bucket saturates.
  PlanInput huge;
  huge.ready = {0, 1, 2};
  // The first two sizes are 2^63 each and sum to 2^64, which 64 bits would wrap to 0. The cap
  // would then never be reached and all three positions would share one bucket, so the expected
  // split proves a wider sum.
  huge.sizes = {UINT64_MAX / 2 + 1, UINT64_MAX / 2 + 1, 1};
  const Plan capped = CapPlan(huge, UINT64_MAX);
  ASSERT_EQ(capped.buckets.size(), 2u);
  EXPECT_EQ(capped.buckets[0].last, 1u);
  EXPECT_EQ(capped.largestBucketBytes, UINT64_MAX);
  // Ready times saturate rather than wrap.
  EXPECT_THAT(ReadyTimes({5, UINT64_MAX - 1, 7}), ElementsAre(0, UINT64_MAX - 1, UINT64_MAX));
}

TEST(CommModelTest, RingAllReduce) {
  // 4 ranks, 5 us per step, 10 GB/s: a = 6 * 5 us, b = 1.5 / 10 GB/s.
  const CommModel ring = RingAllReduce(4, 5000, 10000000000);
  // A ring of 4 ranks takes 2 * (4 - 1) = 6 steps, each with the latency of 5000 ns.
  EXPECT_DOUBLE_EQ(static_cast<double>(ring.a), 30000.0);
  // Each rank sends 2 * 3/4 = 1.5 times the message. 10 GB/s is 10 bytes per nanosecond, so a byte
  // costs 0.15 ns.
  EXPECT_DOUBLE_EQ(static_cast<double>(ring.b), 0.15);
}

TEST(CommModelTest, FitsTheTableByLeastSquares) {
  CommFit fit;
  std::string error;
  // On a line: exact.
  ASSERT_TRUE(FitCommModel({{1000, 5250}, {1000000, 255000}, {4000000, 1005000}}, &fit, &error));
  EXPECT_NEAR(static_cast<double>(fit.model.a), 5000.0, 1e-6);
  EXPECT_NEAR(static_cast<double>(fit.model.b), 0.25, 1e-12);
  EXPECT_DOUBLE_EQ(fit.r2, 1.0);
  // Scattered: a + b n by least squares, R^2 from the residuals.
  ASSERT_TRUE(FitCommModel({{0, 10}, {10, 30}, {20, 20}, {30, 60}}, &fit, &error));
  // The means are 15 and 30, the slope 700 / 500 = 1.4 and the intercept 30 - 1.4 * 15 = 9.
  EXPECT_NEAR(static_cast<double>(fit.model.b), 1.4, 1e-12);
  EXPECT_NEAR(static_cast<double>(fit.model.a), 9.0, 1e-9);
  // The residuals 1, 7, -17 and 9 have squares summing to 420, against 1400 around the mean: 1 -
  // 420 / 1400 = 0.7.
  EXPECT_NEAR(fit.r2, 0.7, 1e-12);
  EXPECT_LT(fit.r2, kPoorFitR2);
  // A negative intercept is no cost: the line goes through the origin.
  ASSERT_TRUE(FitCommModel({{10, 0}, {20, 20}, {30, 40}}, &fit, &error));
  EXPECT_EQ(fit.model.a, 0);
  // The free line would be 2n - 20. Through the origin the slope is the sum of n * t over the sum
  // of n * n, 1600 / 1400, and not the slope of 2 with its intercept cut off.
  EXPECT_NEAR(static_cast<double>(fit.model.b), 1600.0 / 1400.0, 1e-12);
  // Times that fall with the size: the flat line of their mean.
  ASSERT_TRUE(FitCommModel({{10, 40}, {20, 20}}, &fit, &error));
  EXPECT_EQ(fit.model.b, 0);
  EXPECT_NEAR(static_cast<double>(fit.model.a), 30.0, 1e-12);
  // One size measured twice gives no slope.
  EXPECT_FALSE(FitCommModel({{10, 40}, {10, 50}}, &fit, &error));
  // Equal sizes have no spread, and the slope would be a division by zero.
  EXPECT_THAT(error, HasSubstr("two different message sizes"));
}

TEST(CommTableTest, ReadsTheColumnsInTheirUnits) {
  std::vector<CommSample> samples;
  std::string error;
  ASSERT_TRUE(ParseCommTable(
      "\xEF\xBB\xBF# measured with 8 ranks\r\nsize, bytes ,time_us\r\nx,1024, 12.5\r\n\r\n"
      "y,1048576,210.0625\n",
      "comm.csv", &samples, &error))
      << error;
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].bytes, 1024u);
  EXPECT_EQ(samples[0].nanoseconds, 12500u);
  EXPECT_EQ(samples[1].nanoseconds, 210063u);  // rounded to the nanosecond
  ASSERT_TRUE(ParseCommTable("time_ms,bytes\n1.5,10\n2,20\n", "c", &samples, &error));
  EXPECT_EQ(samples[0].nanoseconds, 1500000u);
  ASSERT_TRUE(ParseCommTable("bytes,time_ns\n10,7\n20,9\n", "c", &samples, &error));
  EXPECT_EQ(samples[1].nanoseconds, 9u);

  struct Bad {
    const char *text;
    const char *error;
  };
  const Bad bad[] = {
      {"", "comm.csv: no header line"},
      {"size,time_us\n1,2\n", "comm.csv:1: no column \"bytes\" (header: \"size\", \"time_us\")"},
      {"bytes,time\n1,2\n", "comm.csv:1: no time column"},
      {"bytes,time_us,time_ns\n", "names both \"time_us\" and \"time_ns\""},
      {"bytes,bytes,time_us\n", "names \"bytes\" twice"},
      {"bytes,time_us\n1,2\n", "comm.csv: 1 row of times; the fit needs at least 2"},
      {"bytes,time_us\n", "comm.csv: 0 rows of times"},
      {"bytes,time_us\n1,2\n\n2\n", "comm.csv:4: 1 cells where the header has at least 2"},
      {"bytes,time_us\n1,2\n1.5,2\n", "comm.csv:3: bytes \"1.5\" is not an unsigned integer"},
      {"bytes,time_us\n18446744073709551616,2\n",
       "bytes \"18446744073709551616\" overflows an unsigned 64-bit"},
      {"bytes,time_us\n1,2\n2,-3\n", "comm.csv:3: time_us \"-3\" is negative"},
      {"bytes,time_us\n1,abc\n", "comm.csv:2: time_us \"abc\" is not a decimal number"},
  };
  for (const Bad &b : bad) {
    samples = {{1, 1}};
    EXPECT_FALSE(ParseCommTable(b.text, "comm.csv", &samples, &error)) << b.text;
    EXPECT_THAT(error, HasSubstr(b.error)) << b.text;
    EXPECT_TRUE(samples.empty()) << b.text;
  }
}

TEST(CommTableTest, FileErrorsNameTheFile) {
  vemra_test::TempDir dir;
  std::vector<CommSample> samples;
  std::string error;
  const std::string good = dir.Write("comm.csv", "bytes,time_us\n8,1\n16,2\n");
  ASSERT_TRUE(ReadCommTable(good, &samples, &error)) << error;
  EXPECT_EQ(samples.size(), 2u);
  EXPECT_FALSE(ReadCommTable(dir.Path("none.csv"), &samples, &error));
  EXPECT_EQ(error, "cannot read " + dir.Path("none.csv") + ": No such file or directory");
  EXPECT_FALSE(ReadCommTable(dir.path(), &samples, &error));
  EXPECT_THAT(error, HasSubstr("Is a directory"));
  // An endless file: only a limit on the bytes read, not on a size asked for beforehand, can end
  // this call.
  EXPECT_FALSE(ReadCommTable("/dev/zero", &samples, &error));
  EXPECT_THAT(error, HasSubstr("larger than 16 MiB"));
}

TEST(QuantityTest, ParsesNumbersWithTheirUnits) {
  using Parser = bool (*)(const std::string &, uint64_t *, std::string *);
  struct Good {
    Parser parse;
    const char *text;
    uint64_t value;
  };
  const Good good[] = {
      {ParseLatency, "0ns", 0},
      {ParseLatency, "5us", 5000},
      {ParseLatency, "1.5 ms", 1500000},
      {ParseLatency, "2s", 2000000000},
      {ParseLatency, "2.5e-1us", 250},
      {ParseLatency, "0.4ns", 0},
      {ParseBandwidth, "1B/s", 1},
      {ParseBandwidth, "12.5GB/s", 12500000000},
      {ParseBandwidth, "100 MB/s", 100000000},
      {ParseBandwidth, "3KB/s", 3000},
      {ParseBandwidth, "1.5KiB/s", 1536},
      {ParseBandwidth, "2MiB/s", 2097152},
      {ParseBandwidth, "25GiB/s", 26843545600},
      {ParseBandwidth, "25000000000B/s", 25000000000},
      {ParseBucketCap, "25MiB", kDefaultBucketCap},
      {ParseBucketCap, "25MB", 25000000},
      {ParseBucketCap, "1B", 1},
      {ParseBucketCap, "0.5KiB", 512},
      {ParseBucketCap, "4KB", 4000},
      {ParseBucketCap, "1GB", 1000000000},
      {ParseBucketCap, "1GiB", 1073741824},
      {ParseBucketCap, "18446744073709551615B", UINT64_MAX},
      // The micro sign, rates in bits, and letter case where it changes
      // no prefix.
      {ParseLatency, "5\xC2\xB5s", 5000},
      {ParseLatency, "5 US", 5000},
      {ParseBandwidth, "100Gbit/s", 12500000000},
      {ParseBandwidth, "100 Gbps", 12500000000},
      {ParseBandwidth, "8 bit/s", 1},
      {ParseBandwidth, "1Kbit/s", 125},
      {ParseBandwidth, "25gB/s", 25000000000},
      {ParseBucketCap, "4kB", 4000},
      {ParseBucketCap, "2giB", 2147483648},
      {ParseBucketCap, "1TiB", uint64_t{1} << 40},
      {ParseBucketCap, "1TB", 1000000000000},
  };
  for (const Good &g : good) {
    uint64_t value = 7;
    std::string error;
    EXPECT_TRUE(g.parse(g.text, &value, &error)) << g.text << ": " << error;
    EXPECT_EQ(value, g.value) << g.text;
  }
  struct Bad {
    Parser parse;
    const char *text;
    const char *error;
  };
  const Bad bad[] = {
      {ParseLatency, "5", "\"5\" is not a time: it needs a number and a unit (ns, us, ms or s)"},
      {ParseLatency, "-1us", "\"-1us\" is negative"},
      {ParseLatency, "5 min", "is not a time"},
      {ParseLatency, "us", "is not a time"},
      {ParseLatency, "1e30s", "is too large"},
      {ParseBandwidth, "10",
       "it needs a number and a unit (B/s, KB/s, MB/s, GB/s, KiB/s, MiB/s, GiB/s, bit/s, "
       "Kbit/s, Mbit/s, Gbit/s or Gbps)"},
      {ParseBandwidth, "0GB/s", "\"0GB/s\" is no bandwidth"},
      {ParseBandwidth, "0.4B/s", "is no bandwidth"},
      {ParseBandwidth, "10 Gb/s", "is not a rate: it needs a number and a unit"},
      {ParseBandwidth, "10 Gb/s", "; did you mean 10Gbit/s or 10GB/s?"},
      {ParseBandwidth, "25mb/s", "; did you mean 25MB/s?"},
      {ParseBandwidth, "25GB", "; did you mean 25GB/s?"},
      {ParseLatency, "5 MS", "; did you mean 5ms?"},
      {ParseLatency, "2h", "\"2h\" is not a time: it needs a number and a unit (ns, us, ms or s)"},
      {ParseBucketCap, "4G", "; did you mean 4GiB or 4GB?"},
      {ParseBucketCap, "25mb", "; did you mean 25MB?"},
      {ParseBucketCap, "2Gb", "is not a size"},
      {ParseBucketCap, "2gib", "; did you mean 2GiB?"},
      {ParseBandwidth, "-1MB/s", "is negative"},
      {ParseBucketCap, "0MiB", "\"0MiB\" is no cap"},
      {ParseBucketCap, "25", "is not a size"},
      {ParseBucketCap, "25mib", "is not a size"},
      {ParseBucketCap, "17179869184GiB", "is too large"},
      {ParseBucketCap, "", "is not a size"},
  };
  for (const Bad &b : bad) {
    uint64_t value = 7;
    std::string error;
    EXPECT_FALSE(b.parse(b.text, &value, &error)) << b.text;
    EXPECT_THAT(error, HasSubstr(b.error)) << b.text;
    EXPECT_EQ(value, 7u) << b.text;
  }
  // Without a number no unit is a suggestion.
  for (const Bad &b : {Bad{ParseBucketCap, "abc", ""}, Bad{ParseBucketCap, "G", ""},
                       Bad{ParseLatency, "ms", ""}, Bad{ParseBandwidth, "Gb/s", ""}}) {
    uint64_t value = 7;
    std::string error;
    EXPECT_FALSE(b.parse(b.text, &value, &error)) << b.text;
    EXPECT_THAT(error, Not(HasSubstr("did you mean"))) << error;
  }
}

// A cv or a threshold is a fraction or a percentage; a number above 1 is
// taken for neither.
TEST(QuantityTest, FractionsAndPercentages) {
  struct Case {
    const char *text;
    double fraction;  // -1: refused
    const char *error;
  };
  const Case cases[] = {
      {"0.05", 0.05, ""},
      {"5%", 0.05, ""},
      {" 2.5 % ", 0.025, ""},
      {"1", 1, ""},
      {"0", 0, ""},
      {"150%", 1.5, ""},
      {"5", -1,
       "\"5\" is above 1, so it is no fraction: for 5 percent write 5% (a cv of 0.05 "
       "is 5%)"},
      {"-0.1", -1,
       "\"-0.1\" is not a cv: it needs a number from 0 to 1 (0.05) or a "
       "percentage (5%)"},
      {"x", -1, "is not a cv"},
      {"%", -1, "is not a cv"},
  };
  for (const Case &c : cases) {
    double fraction = -7;
    double percent = -7;
    std::string error;
    const bool ok = ParseFraction(c.text, &fraction, &error, "a cv", &percent);
    EXPECT_EQ(ok, c.fraction >= 0) << c.text << ": " << error;
    if (ok) {
      EXPECT_DOUBLE_EQ(fraction, c.fraction) << c.text;
      EXPECT_DOUBLE_EQ(percent, c.fraction * 100) << c.text;
    } else {
      EXPECT_THAT(error, HasSubstr(c.error)) << c.text;
      EXPECT_EQ(fraction, -7) << c.text;
    }
  }
}

TEST(PlanTraceTest, ReadsBackAsTracksOfSlices) {
  // The stamp 999 is dropped, so the gradients are ready at 0, 1500, 3501 and 3751.
  const std::vector<uint64_t> estimates = {999, 1500, 2001, 250};
  CommModel model;
  model.a = 100;
  model.b = 0.5;
  const PlanReport report = MakePlans(estimates, {10, 20, 30, 4000}, model, {40});
  const std::vector<std::string> names = {"grad/a", "grad \"b\"", "grad\xff", "grad/d"};
  vemra_test::TempDir dir;
  const std::string path = dir.Path("plan.json");
  std::string error;
  ASSERT_TRUE(WritePlanTrace(path, report, names, &error)) << error;
  EXPECT_EQ(vemra_test::DirectoryEntries(dir.path()), std::set<std::string>{"plan.json"});
  const std::string text = vemra_test::ReadFile(path);

  // The tracks as loops, one per tid.
  TraceOptions options;
  // Reads the track id as the loop number, so that each track of the plan's trace comes back as
  // one loop.
  options.fields = {{"loop", "tid"}, {"model_name", "pid"}};
  Profile profile;
  ProfileError read_error;
  ASSERT_TRUE(ParseTrace(text.data(), text.size(), path, options, &profile, &read_error))
      << read_error.Message();
  ASSERT_EQ(profile.loopNumbers.size(), 1 + report.plans.size());
  const std::vector<ProfilingMetric> &backward = profile.loops[0];
  ASSERT_EQ(backward.size(), 4u);
  // A gradient's slice covers the gap before it, from the previous ready time to its own. Position
  // 0 has no gap and is a slice of length zero, which must still be written.
  const uint64_t starts[] = {0, 0, 1500, 3501}, ends[] = {0, 1500, 3501, 3751};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(backward[k].opType, "gradient");
    EXPECT_EQ(backward[k].taskStartTime, starts[k]) << k;
    EXPECT_EQ(backward[k].taskEndTime, ends[k]) << k;
  }
  EXPECT_EQ(backward[1].opName, "grad \"b\"");
  EXPECT_EQ(backward[2].opName, "grad\xEF\xBF\xBD");  // invalid UTF-8 replaced
  for (size_t p = 0; p < report.plans.size(); ++p) {
    const Plan &plan = report.plans[p];
    const std::vector<ProfilingMetric> &track = profile.loops[p + 1];
    // The backward pass is track 1 and the plans follow from 2 in the order of the report, so the
    // fourth and last plan, the optimal one, is track 5.
    EXPECT_EQ(profile.loopNumbers[p + 1], p + 2);
    ASSERT_EQ(track.size(), plan.buckets.size()) << plan.name;
    for (size_t i = 0; i < track.size(); ++i) {
      const Bucket &bucket = plan.buckets[i];
      EXPECT_EQ(track[i].opType, "bucket");
      EXPECT_EQ(
          track[i].opName,
          "bucket " + std::to_string(bucket.first) +
              (bucket.first == bucket.last ? std::string() : "-" + std::to_string(bucket.last)));
      EXPECT_EQ(track[i].taskStartTime, RoundNs(plan.buckets[i].start)) << plan.name;
      EXPECT_EQ(track[i].taskEndTime, RoundNs(plan.buckets[i].end)) << plan.name;
    }
  }
  EXPECT_EQ(profile.loops[1].back().taskEndTime, RoundNs(report.plans[0].commEnd));
  EXPECT_THAT(text, HasSubstr("{\"name\": \"thread_name\", \"ph\": \"M\", \"pid\": 1, \"tid\": 5, "
                              "\"args\": {\"name\": \"optimal\"}}"));

  // A trace that cannot be written leaves the old file.
  vemra_test::WriteFile(path, "old");
  EXPECT_FALSE(WritePlanTrace(dir.Path("missing/plan.json"), report, names, &error));
  EXPECT_THAT(error, HasSubstr("cannot write the plan trace " + dir.Path("missing/plan.json")));
  // Here the target is a directory, so the write fails although the place itself exists. The
  // checks below show that neither failure touches plan.json or leaves a temporary file in the
  // directory.
  EXPECT_FALSE(WritePlanTrace(dir.path(), report, names, &error));
  EXPECT_EQ(vemra_test::ReadFile(path), "old");
  EXPECT_EQ(vemra_test::DirectoryEntries(dir.path()), std::set<std::string>{"plan.json"});
}

}  // namespace
}  // namespace tools
}  // namespace vemra
