// DDP's bucket rule against layouts worked out by hand, and the measured
// communication of a loop: its exposed time, the run's layout and median.
#include "tools/plan/ddp_buckets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/inputs/measured_comm.h"

namespace vemra {
namespace tools {
namespace {

using Layout = std::vector<std::vector<size_t>>;

TEST(DdpBucketsTest, LayoutsWorkedOutByHand) {
  constexpr uint64_t K = 1024, M = kMiB;
  struct Case {
    const char *what;
    std::vector<uint64_t> sizes;
    uint64_t cap;
    uint64_t first;
    std::vector<std::string> kinds;
    Layout expected;
  };
  const Case cases[] = {
      {"the first bucket closes at 1 MiB whatever the cap",
       {512 * K, 512 * K, 512 * K},
       25 * M,
       M,
       {},
       {{0, 1}, {2}}},
      {"a gradient larger than the cap is a bucket of its own, never split",
       {2 * M, 10 * M, 3 * M, 3 * M},
       5 * M,
       M,
       {},
       {{0}, {1}, {2, 3}}},
      {"a cap reached exactly closes the bucket",
       {M, 2 * M, 3 * M, 1},
       5 * M,
       M,
       {},
       {{0}, {1, 2}, {3}}},
      {"a bucket closes once it reaches the cap, so it can exceed it",
       {M, 4 * M, 2 * M, 1},
       5 * M,
       M,
       {},
       {{0}, {1, 2}, {3}}},
      // The sizes of a real job's gradients in ready order (Linear 256-512,
      // LayerNorm 512, Linear 512-1024, Linear 1024-256, float32): DDP's own
      // rebuilt_bucket_sizes at bucket_cap_mb=1 were 1049600, 2101248, 530432.
      {"a real job at a cap of 1 MiB",
       {1024, 1048576, 4096, 2097152, 2048, 2048, 2048, 524288},
       M,
       M,
       {},
       {{0, 1}, {2, 3}, {4, 5, 6, 7}}},
      {"the same job at 100 MiB: the first bucket, then one",
       {1024, 1048576, 4096, 2097152, 2048, 2048, 2048, 524288},
       100 * M,
       M,
       {},
       {{0, 1}, {2, 3, 4, 5, 6, 7}}},
      {"a first bucket limit of 0 closes it after one gradient",
       {8, 8, 8},
       16,
       0,
       {},
       {{0}, {1, 2}}},
      {"kinds fill buckets of their own; open ones follow by first position",
       {M, 4, M, M, 4},
       M,
       M,
       {"float", "half", "float", "float", "half"},
       {{0}, {2}, {3}, {1, 4}}},
      {"no gradient, no bucket", {}, M, M, {}, {}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DdpBuckets(c.sizes, c.cap, c.first, c.kinds), c.expected) << c.what;
  }
  EXPECT_EQ(DdpPlanName(25 * M), "ddp_26214400");
  EXPECT_EQ(DdpPlanName(25 * M, 0), "ddp_26214400_first_0");
}

MeasuredAllReduce AllReduce(uint64_t start, uint64_t end, uint32_t channel, uint64_t launch,
                            std::vector<size_t> positions) {
  MeasuredAllReduce all_reduce;
  all_reduce.start = start;
  all_reduce.end = end;
  all_reduce.channelIndex = channel;
  all_reduce.launch = launch;
  all_reduce.positions = std::move(positions);
  return all_reduce;
}

TEST(MeasuredCommTest, ExposedIsTheLastToEndAfterTheBackwardPass) {
  // Two buckets in flight on two channels: the one launched last ends first.
  MeasuredLoop loop;
  loop.backwardStart = 100;
  loop.backwardEnd = 1000;
  loop.allReduces = {AllReduce(210, 1500, 0, 200, {0, 1}), AllReduce(950, 1200, 1, 900, {2}),
                     AllReduce(1210, 1300, 1, 1100, {3})};
  FinishLoop(&loop);
  EXPECT_EQ(loop.commEnd, 1500u);
  EXPECT_EQ(loop.exposed, 500u);
  EXPECT_TRUE(loop.allReduces[0].duringBackward);
  EXPECT_TRUE(loop.allReduces[1].duringBackward);
  EXPECT_FALSE(loop.allReduces[2].duringBackward);
  EXPECT_EQ(loop.Buckets(), (Layout{{0, 1}, {2}, {3}}));

  // Communication that ended before the backward pass did exposes nothing;
  // without a launch the start tells whether it overlapped.
  MeasuredLoop hidden;
  hidden.backwardEnd = 1000;
  hidden.allReduces = {AllReduce(10, 900, 0, 0, {0})};
  hidden.allReduces[0].launch.reset();
  FinishLoop(&hidden);
  EXPECT_EQ(hidden.exposed, 0u);
  EXPECT_TRUE(hidden.allReduces[0].duringBackward);
}

TEST(MeasuredCommTest, TheRunsLayoutAndMedian) {
  MeasuredComm comm;
  EXPECT_EQ(comm.ExposedMedian(), 0u);
  EXPECT_TRUE(comm.Buckets().empty());
  // The first loop still has the buckets DDP built before rebuilding them.
  const Layout before = {{0}, {1, 2, 3}};
  const Layout rebuilt = {{0, 1}, {2, 3}};
  const uint64_t exposed[] = {70, 30, 10, 20};
  for (size_t l = 0; l < 4; ++l) {
    MeasuredLoop loop;
    loop.loop = l;
    const Layout &layout = l == 0 ? before : rebuilt;
    for (const auto &positions : layout)
      loop.allReduces.push_back(AllReduce(0, 0, 0, 0, positions));
    loop.exposed = exposed[l];
    comm.loops.push_back(loop);
  }
  EXPECT_EQ(comm.Buckets(), rebuilt);
  EXPECT_EQ(comm.ExposedPerLoop(), (std::vector<uint64_t>{70, 30, 10, 20}));
  EXPECT_EQ(comm.ExposedMedian(), 25u);  // the mean of 20 and 30
  comm.loops.pop_back();
  EXPECT_EQ(comm.ExposedMedian(), 30u);
}

}  // namespace
}  // namespace tools
}  // namespace vemra
