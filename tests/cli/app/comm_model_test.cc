// The communication model learned from a run's all-reduces, on timelines
// written out by hand: the lines recovered from all-reduces during and after
// the backward pass, one straddling its end, two channels, the backward
// pass's slowdown against a profile without communication, and DDP's knob
// searched, and the other ranks' lateness read beside the tuned rank's.
#include "tools/plan/comm_model.h"

#include <gtest/gtest.h>

#include "tools/plan/learned_comm.h"
#include "tools/report/comm_report.h"

namespace vemra {
namespace tools {
namespace {

constexpr uint64_t kMB = 1000000;
constexpr uint64_t kMs = 1000000;

// Overlap: 1 ms + 2 ns/B; after: 0.6 ms + 0.6 ns/B.
CommCostModel KnownModel(uint32_t channels) {
  CommCostModel model;
  model.overlap.model = {1.0L * kMs, 2};
  model.after.model = {0.6L * kMs, 0.6L};
  model.overlapMeasured = model.afterMeasured = true;
  model.channels = channels;
  return model;
}

// An all-reduce's bytes, start and end.
struct Span {
  uint64_t bytes, start, end;
};

ObservedLoop Loop(std::vector<uint64_t> ready, const std::vector<Span> &reduces, uint64_t exposed,
                  uint64_t step = 0) {
  ObservedLoop loop;
  loop.ready = std::move(ready);
  for (const Span &s : reduces) {
    ObservedAllReduce r;
    r.bytes = s.bytes;
    r.start = s.start;
    r.end = s.end;
    loop.allReduces.push_back(r);
  }
  loop.exposed = exposed;
  loop.step = step;
  return loop;
}

TEST(CommModelFit, RecoversTheLinesDuringAndAfterTheBackwardPass) {
  // Backward pass ends at 30 ms in every loop. Overlapping: 1 MB in 3 ms,
  // 3 MB in 7 ms; after: 2 MB in 1.8 ms, 6 MB in 4.2 ms. The 4 MB bucket of
  // the third loop starts at 24 ms: 6 ms of its 9 overlapping (two thirds),
  // the last third of its 3 ms after-cost past 30 ms: it ends at 31 ms.
  ObservedRun run;
  run.loops.push_back(
      Loop({0, 10 * kMs, 30 * kMs},
           {{kMB, 1 * kMs, 4 * kMs}, {3 * kMB, 12 * kMs, 19 * kMs}, {2 * kMB, 30 * kMs, 31800000}},
           1800000));
  run.loops.push_back(
      Loop({0, 10 * kMs, 30 * kMs},
           {{kMB, 2 * kMs, 5 * kMs}, {3 * kMB, 13 * kMs, 20 * kMs}, {6 * kMB, 31 * kMs, 35200000}},
           5200000));
  run.loops.push_back(Loop({0, 10 * kMs, 30 * kMs},
                           {{4 * kMB, 24 * kMs, 31 * kMs}, {2 * kMB, 31 * kMs, 32800000}},
                           2800000));
  CommCostModel model;
  std::string error;
  ASSERT_TRUE(FitCommCostModel({run}, 2, &model, &error)) << error;
  EXPECT_TRUE(model.overlapMeasured);
  EXPECT_TRUE(model.afterMeasured);
  EXPECT_EQ(model.channels, 2u);
  EXPECT_EQ(model.overlap.samples, 5u);  // the straddler counts, scaled to 9 ms
  EXPECT_EQ(model.after.samples, 3u);
  EXPECT_NEAR(static_cast<double>(model.overlap.model.a), 1e6, 1);
  EXPECT_NEAR(static_cast<double>(model.overlap.model.b), 2, 1e-6);
  EXPECT_NEAR(static_cast<double>(model.after.model.a), 0.6e6, 1);
  EXPECT_NEAR(static_cast<double>(model.after.model.b), 0.6, 1e-6);
  EXPECT_NEAR(model.overlap.r2, 1, 1e-9);
  EXPECT_LT(model.overlap.rmsResidual, 1);
  EXPECT_LT(model.after.maxResidual, 1);
}

TEST(CommModelFit, OneSizeTakesTheOtherLinesLatencyOrIsCarriedInProportion) {
  ObservedRun run;
  run.loops.push_back(Loop({0, 20 * kMs}, {{2 * kMB, 1 * kMs, 9 * kMs}}, 0));
  run.loops.push_back(Loop({0, 20 * kMs}, {{2 * kMB, 2 * kMs, 12 * kMs}}, 0));
  CommCostModel model;
  std::string error;
  ASSERT_TRUE(FitCommCostModel({run}, 1, &model, &error)) << error;
  EXPECT_TRUE(model.overlap.proportional);
  EXPECT_EQ(model.overlap.sizes, 1u);
  EXPECT_NEAR(static_cast<double>(model.overlap.model.b), 4.5, 1e-9);  // 9 ms for 2 MB
  EXPECT_EQ(model.overlap.model.a, 0);
  EXPECT_NEAR(static_cast<double>(model.overlap.maxResidual), 1e6, 1);
  EXPECT_FALSE(model.afterMeasured);
  EXPECT_EQ(model.after.model.b, model.overlap.model.b);

  // Beside a line of two sizes (1 ms + 2 ns/B), one size takes its latency:
  // 4 MB after the backward pass in 3.4 ms is 1 ms + 0.6 ns/B.
  ObservedRun both;
  both.loops.push_back(
      Loop({0, 20 * kMs},
           {{kMB, 1 * kMs, 4 * kMs}, {3 * kMB, 10 * kMs, 17 * kMs}, {4 * kMB, 20 * kMs, 23400000}},
           3400000));
  ASSERT_TRUE(FitCommCostModel({both}, 1, &model, &error)) << error;
  EXPECT_TRUE(model.after.latencyBorrowed);
  EXPECT_FALSE(model.after.proportional);
  EXPECT_NEAR(static_cast<double>(model.after.model.a), 1e6, 1e-3);
  EXPECT_NEAR(static_cast<double>(model.after.model.b), 0.6, 1e-9);

  ObservedRun silent;
  silent.loops.push_back(Loop({0, 20 * kMs}, {}, 0));
  EXPECT_FALSE(FitCommCostModel({silent}, 1, &model, &error));
  EXPECT_NE(error.find("no all-reduce"), std::string::npos) << error;
}

TEST(CommModelSimulation, ChannelsAndABucketStraddlingTheBackwardEnd) {
  // Four 1 MB gradients ready at 0, 5, 6 and 10 ms (the backward pass's
  // end), the last one 2 MB, each in a bucket of its own.
  const std::vector<long double> ready = {0, 5.0L * kMs, 6.0L * kMs, 10.0L * kMs};
  const std::vector<uint64_t> sizes = {kMB, kMB, kMB, 2 * kMB};
  const std::vector<std::vector<size_t>> layout = {{0}, {1}, {2}, {3}};
  struct Case {
    uint32_t channels;
    std::vector<std::pair<double, double>> spans;  // ms
    double exposed;                                // ms
  };
  const Case cases[] = {
      // One channel: bucket 2 waits for bucket 1 (until 8 ms), runs two
      // thirds of its 3 ms overlapping, the rest of its 1.2 ms after-cost
      // after 10 ms; bucket 3 waits for it and costs 1.8 ms after.
      {1, {{0, 3}, {5, 8}, {8, 10.4}, {10.4, 12.2}}, 2.2},
      // Two channels: nothing waits.
      {2, {{0, 3}, {5, 8}, {6, 9}, {10, 11.8}}, 1.8},
  };
  for (const Case &c : cases) {
    const SimulatedLoop loop = SimulateLoop(KnownModel(c.channels), ready, sizes, layout);
    ASSERT_EQ(loop.buckets.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(static_cast<double>(loop.buckets[i].start) / kMs, c.spans[i].first, 1e-9)
          << c.channels << " channels, bucket " << i;
      EXPECT_NEAR(static_cast<double>(loop.buckets[i].end) / kMs, c.spans[i].second, 1e-9)
          << c.channels << " channels, bucket " << i;
    }
    EXPECT_NEAR(static_cast<double>(loop.exposed) / kMs, c.exposed, 1e-9) << c.channels;
    EXPECT_EQ(loop.backwardEnd, 10.0L * kMs);
  }
  // One bucket of everything: launched at the end, after-cost of 5 MB.
  const SimulatedLoop one = SimulateLoop(KnownModel(2), ready, sizes, {{0, 1, 2, 3}});
  EXPECT_NEAR(static_cast<double>(one.exposed) / kMs, 0.6 + 3.0, 1e-9);
}

// A profile without communication, and the same job with one 1 MB bucket per
// gradient whose all-reduces slow the backward pass by half their time
// (overlap cost 3 ms, after-cost 1.2 ms).
std::vector<ObservedRun> SlowedJob() {
  ObservedRun baseline;
  baseline.name = "baseline";
  baseline.baseline = true;
  baseline.loops.push_back(Loop({0, 10 * kMs, 20 * kMs}, {}, 0, 36 * kMs));
  ObservedRun run;
  run.name = "run";
  run.buckets = {{0}, {1}, {2}};
  // Bucket 0 [0, 3]; gradient 1 ready at 10 + 1.5; bucket 1 [11.5, 14.5];
  // gradient 2 ready at 20 + 3; bucket 2 [23, 24.2].
  run.loops.push_back(
      Loop({0, 11500000, 23 * kMs},
           {{kMB, 0, 3 * kMs}, {kMB, 11500000, 14500000}, {kMB, 23 * kMs, 24200000}}, 1200000,
           40 * kMs));
  return {baseline, run};
}

TEST(CommModelSlowdown, LearnedAgainstABaselineAndUndoneForOtherLayouts) {
  const std::vector<ObservedRun> runs = SlowedJob();
  const ObservedRun &run = runs[1];
  CommCostModel model;
  std::string error;
  ASSERT_TRUE(FitCommCostModel(runs, 1, &model, &error)) << error;
  EXPECT_TRUE(model.slowdown.fitted);
  EXPECT_TRUE(model.slowdown.fromBaseline);
  EXPECT_EQ(model.slowdown.points, 2u);
  EXPECT_NEAR(static_cast<double>(model.slowdown.slowdown), 0.5, 1e-12);
  EXPECT_NEAR(static_cast<double>(model.slowdown.baseBackward), 20e6, 1e-3);

  const std::vector<long double> base = BaseReadyTimes(model, run.loops[0]);
  ASSERT_EQ(base.size(), 3u);
  EXPECT_NEAR(static_cast<double>(base[1]), 10e6, 1e-3);
  EXPECT_NEAR(static_cast<double>(base[2]), 20e6, 1e-3);

  // The run's own layout reproduces its backward pass, exposed time and step.
  const std::vector<uint64_t> sizes = {kMB, kMB, kMB};
  const LayoutPrediction own = PredictLayout(model, run, sizes, run.buckets);
  EXPECT_NEAR(static_cast<double>(own.backward), 23e6, 1);
  EXPECT_NEAR(static_cast<double>(own.exposed), 1.2e6, 1);
  EXPECT_NEAR(static_cast<double>(own.step), 40e6, 1);
  // One bucket sent after the backward pass: no slowdown, 3 MB after.
  const LayoutPrediction one = PredictLayout(model, run, sizes, {{0, 1, 2}});
  EXPECT_NEAR(static_cast<double>(one.backward), 20e6, 1);
  EXPECT_NEAR(static_cast<double>(one.exposed), 3.6e6, 1);
  EXPECT_NEAR(static_cast<double>(one.step), 40e6 - 24.2e6 + 23.6e6, 1);

  // Without the baseline, one profile's single loop shows no variation.
  ASSERT_TRUE(FitCommCostModel({run}, 1, &model, &error)) << error;
  EXPECT_FALSE(model.slowdown.fitted);
  EXPECT_EQ(model.slowdown.slowdown, 0);
}

// Two ranks on clocks 1 s apart. The tuned rank starts its backward pass at
// 100 ms and has its gradients (0.5, 0.5 and 2 MB) ready at 1, 10 and
// 20 ms; the other rank starts 0.5 ms later and ends 4.5 ms later. Both
// leave bucket {0, 1} at 13 ms and bucket {2} at 28 ms: the tuned rank's
// second all-reduce ran 8 ms, of which 4.5 ms waited for the late rank.
RankTimeline TimelineOf(uint64_t clock, uint64_t backwardStart, std::vector<uint64_t> ready,
                        std::vector<std::pair<uint64_t, uint64_t>> spans) {
  MeasuredLoop loop;
  loop.loop = 7;
  loop.backwardStart = clock + backwardStart;
  loop.backwardEnd = loop.backwardStart + ready.back();
  const std::vector<std::vector<size_t>> positions = {{0, 1}, {2}};
  const uint64_t bytes[] = {kMB, 2 * kMB};
  for (size_t i = 0; i < spans.size(); ++i) {
    MeasuredAllReduce r;
    r.start = clock + spans[i].first;
    r.end = clock + spans[i].second;
    r.bytes = bytes[i];
    r.positions = positions[i];
    loop.allReduces.push_back(r);
  }
  FinishLoop(&loop);
  RankTimeline timeline;
  timeline.comm.loops.push_back(loop);
  timeline.readyEnds.push_back(std::move(ready));
  timeline.loopNumbers.push_back(7);
  return timeline;
}

TEST(CommModelPeers, ALateRankIsSetOnTheClockAndItsWaitIsNotTakenForWork) {
  const std::vector<uint64_t> sizes = {kMB / 2, kMB / 2, 2 * kMB};
  const RankTimeline own = TimelineOf(0, 100 * kMs, {1 * kMs, 10 * kMs, 20 * kMs},
                                      {{110 * kMs, 113 * kMs}, {120 * kMs, 128 * kMs}});
  const uint64_t clock = 1000 * kMs;
  const RankTimeline late = TimelineOf(clock, 100500000, {1 * kMs, 10500000, 24 * kMs},
                                       {{111 * kMs, 113 * kMs}, {124500000, 128 * kMs}});
  const ObservedRun run = ObservedFromProfile("rank0", own, sizes, false, {&late});
  ASSERT_EQ(run.loops.size(), 1u);
  const ObservedLoop &loop = run.loops[0];
  ASSERT_EQ(loop.peerLag.size(), 3u);
  const double lags[] = {0.5, 1.0, 4.5};
  for (size_t k = 0; k < 3; ++k)
    EXPECT_NEAR(static_cast<double>(loop.peerLag[k]) / kMs, lags[k], 1e-9);
  ASSERT_EQ(loop.allReduces.size(), 2u);
  EXPECT_NEAR(static_cast<double>(*loop.allReduces[0].peerStart) / kMs, 11, 1e-9);
  EXPECT_NEAR(static_cast<double>(loop.allReduces[1].WorkStart()) / kMs, 24.5, 1e-9);
  EXPECT_NEAR(static_cast<double>(loop.JobBackwardEnd()) / kMs, 24.5, 1e-9);
  EXPECT_EQ(loop.exposed, 8 * kMs);

  // The lines hold the work: 2 ms for 1 MB overlapping, 3.5 ms for 2 MB after.
  CommCostModel model;
  std::string error;
  ASSERT_TRUE(FitCommCostModel({run}, 1, &model, &error)) << error;
  EXPECT_NEAR(static_cast<double>(model.overlap.model.b), 2, 1e-9);
  EXPECT_NEAR(static_cast<double>(model.after.model.b), 1.75, 1e-9);
  // The run's own layout comes back, the late rank replayed as it was (its
  // growth with the all-reduces beside it is the next test's); one bucket of
  // all 3 MB leaves at 24.5 ms and costs 5.25 ms after.
  model.lagGrowth = LagGrowthFit();
  const LayoutPrediction same = PredictLayout(model, run, sizes, run.buckets);
  EXPECT_NEAR(static_cast<double>(same.exposed) / kMs, 8, 1e-9);
  const LayoutPrediction one = PredictLayout(model, run, sizes, {{0, 1, 2}});
  EXPECT_NEAR(static_cast<double>(one.exposed) / kMs, 4.5 + 5.25, 1e-9);

  // Read alone, the tuned rank takes the 8 ms for the 2 MB bucket's cost.
  const ObservedRun alone = ObservedFromProfile("rank0", own, sizes, false);
  EXPECT_TRUE(alone.loops[0].peerLag.empty());
  ASSERT_TRUE(FitCommCostModel({alone}, 1, &model, &error)) << error;
  EXPECT_NEAR(static_cast<double>(model.after.model.b), 4, 1e-9);

  // A rank whose loop has another count of all-reduces is not set beside it.
  RankTimeline short_of_one = late;
  short_of_one.comm.loops[0].allReduces.pop_back();
  EXPECT_TRUE(
      ObservedFromProfile("rank0", own, sizes, false, {&short_of_one}).loops[0].peerLag.empty());
}

TEST(CommModelPeers, TheLatenessGrowsWithTheAllReducesBesideTheBackwardPass) {
  // Three 10 ms all-reduces back to back from 0 ms: before gradients 0..3
  // (ready at 0, 10, 20 and 30 ms) ran 0, 10, 20 and 30 ms of them, and the
  // last rank lagged 1 ms + 0.2 ns per ns of that.
  ObservedRun run;
  ObservedLoop loop =
      Loop({0, 10 * kMs, 20 * kMs, 30 * kMs},
           {{kMB, 0, 10 * kMs}, {kMB, 10 * kMs, 20 * kMs}, {kMB, 20 * kMs, 30 * kMs}}, 0);
  loop.peerLag = {1.0L * kMs, 3.0L * kMs, 5.0L * kMs, 7.0L * kMs};
  run.loops.push_back(loop);
  CommCostModel fitted;
  std::string error;
  ASSERT_TRUE(FitCommCostModel({run}, 1, &fitted, &error)) << error;
  EXPECT_TRUE(fitted.lagGrowth.fitted);
  EXPECT_NEAR(static_cast<double>(fitted.lagGrowth.growth), 0.2, 1e-12);
  const std::vector<long double> base = BaseLag(fitted, run.loops[0]);
  ASSERT_EQ(base.size(), 4u);
  for (const long double lag : base) EXPECT_NEAR(static_cast<double>(lag), 1e6, 1e-3);

  // One bucket sent after the backward pass has nothing beside it: the last
  // rank is 1 ms late, not 7, and the 4 MB cost 0.6 + 2.4 ms after.
  CommCostModel model = KnownModel(1);
  model.lagGrowth = fitted.lagGrowth;
  const std::vector<long double> ready = {0, 10.0L * kMs, 20.0L * kMs, 30.0L * kMs};
  const std::vector<uint64_t> sizes(4, kMB);
  const SimulatedLoop one = SimulateLoop(model, ready, sizes, {{0, 1, 2, 3}}, base);
  EXPECT_NEAR(static_cast<double>(one.exposed) / kMs, 1 + 3.0, 1e-9);
  // Without growth the loop's lateness is replayed as it was.
  model.lagGrowth = LagGrowthFit();
  const SimulatedLoop replayed = SimulateLoop(model, ready, sizes, {{0, 1, 2, 3}}, loop.peerLag);
  EXPECT_NEAR(static_cast<double>(replayed.exposed) / kMs, 7 + 3.0, 1e-9);
}

TEST(CommModelPeers, RanksOfOneRunAreToldFromOtherRunsByTheirAllReducesEnds) {
  // Two runs of two ranks each. The ranks of a run leave every all-reduce
  // together (the second rank's clock 1 s ahead, with one 5 ms outlier); the
  // runs' steps differ by 3 ms.
  const auto rank = [](uint64_t clock, uint64_t step, uint64_t outlier) {
    RankTimeline t;
    for (uint64_t l = 0; l < 4; ++l) {
      MeasuredLoop loop;
      loop.loop = l;
      for (uint64_t i = 0; i < 3; ++i) {
        MeasuredAllReduce r;
        r.end = clock + l * step + (i + 1) * 20 * kMs + (l == 2 && i == 1 ? outlier : 0);
        r.start = r.end - 5 * kMs;
        loop.allReduces.push_back(r);
      }
      t.comm.loops.push_back(loop);
    }
    return t;
  };
  const RankTimeline a0 = rank(0, 400 * kMs, 0), a1 = rank(1000 * kMs, 400 * kMs, 5 * kMs);
  const RankTimeline b0 = rank(0, 403 * kMs, 0), b1 = rank(7000 * kMs, 403 * kMs, 0);
  EXPECT_TRUE(SameRun(a0, a1));
  EXPECT_FALSE(SameRun(a0, b0));
  EXPECT_EQ(GroupByRun({&a0, &b0, &a1, &b1}), (std::vector<std::vector<size_t>>{{0, 2}, {1, 3}}));
  RankTimeline none;
  EXPECT_FALSE(SameRun(a0, none));
}

TEST(CommModelChannels, AsManyAsReproduceTheProfilesAtMostTheTracesUnlessGiven) {
  // Three 1 MB gradients ready at 0, 10 and 10 ms; 2 ns/B whenever an
  // all-reduce runs. The run sends gradients 1 and 2 in one bucket after the
  // backward pass; a calibration profile sends them in two, and its trace
  // shows them on two worker threads, the second taken up only once the
  // first is done: the two did not reduce side by side.
  const std::vector<uint64_t> sizes(3, kMB);
  ObservedRun run;
  run.name = "run";
  run.buckets = {{0}, {1, 2}};
  ObservedRun calibration;
  calibration.name = "calibration";
  calibration.buckets = {{0}, {1}, {2}};
  for (int l = 0; l < 3; ++l) {
    run.loops.push_back(
        Loop({0, 10 * kMs, 10 * kMs}, {{kMB, 0, 2 * kMs}, {2 * kMB, 10 * kMs, 14 * kMs}}, 4 * kMs));
  }
  for (int l = 0; l < 3; ++l) {
    // A slower job: its backward pass ends at 12 ms.
    calibration.loops.push_back(
        Loop({0, 12 * kMs, 12 * kMs},
             {{kMB, 0, 2 * kMs}, {kMB, 12 * kMs, 14 * kMs}, {kMB, 14 * kMs, 16 * kMs}}, 4 * kMs));
  }
  LearnSettings settings;
  settings.traceChannels = 2;
  LearnedCommReport learned;
  std::string error;
  ASSERT_TRUE(LearnComm({run, calibration}, sizes, settings, &learned, &error)) << error;
  EXPECT_EQ(learned.model.channels, 1u);
  EXPECT_EQ(learned.traceChannels, 2u);
  ASSERT_EQ(learned.reproductions.size(), 2u);
  EXPECT_NEAR(static_cast<double>(learned.reproductions[1].predicted.exposed), 4e6, 1);
  EXPECT_EQ(LearnedCommLines(learned, 200)[0],
            "communication learned from the trace (1 all-reduce in flight: the trace shows 2 "
            "worker channels, and fewer reproduce the profiles best):");
  // The layouts are priced on the loops of both profiles: the median of
  // backward passes of 10 and 12 ms.
  settings.caps = {kMB};
  ASSERT_TRUE(LearnComm({run, calibration}, sizes, settings, &learned, &error)) << error;
  ASSERT_EQ(learned.layouts.size(), 1u);
  EXPECT_NEAR(static_cast<double>(learned.layouts[0].predicted.backward), 11e6, 1);
  settings.caps.clear();
  // Without the calibration both counts reproduce the run: the trace's stands.
  ASSERT_TRUE(LearnComm({run}, sizes, settings, &learned, &error)) << error;
  EXPECT_EQ(learned.model.channels, 2u);
  // --comm-channels is taken as it is.
  settings.channels = 2;
  ASSERT_TRUE(LearnComm({run, calibration}, sizes, settings, &learned, &error)) << error;
  EXPECT_EQ(learned.model.channels, 2u);
  EXPECT_NEAR(static_cast<double>(learned.reproductions[1].predicted.exposed), 2e6, 1);
}

// Contiguous buckets in position order: the first closes once it holds
// `first` bytes, every later one once it holds `cap`.
std::vector<std::vector<size_t>> CapRule(const std::vector<uint64_t> &sizes, uint64_t cap,
                                         uint64_t first) {
  std::vector<std::vector<size_t>> buckets(1);
  uint64_t held = 0;
  for (size_t k = 0; k < sizes.size(); ++k) {
    buckets.back().push_back(k);
    held += sizes[k];
    if (held >= (buckets.size() == 1 ? first : cap) && k + 1 < sizes.size()) {
      buckets.emplace_back();
      held = 0;
    }
  }
  return buckets;
}

// Eight 1 MiB gradients ready every 10 ms, bucketed by CapRule; overlap
// costs 5 ms whatever the size.
struct EightGradients {
  static constexpr uint64_t kMiB = uint64_t{1} << 20;
  std::vector<uint64_t> sizes = std::vector<uint64_t>(8, kMiB);
  ObservedRun run;
  CommCostModel model;
  LayoutRule rule = [this](uint64_t cap, uint64_t first) { return CapRule(sizes, cap, first); };

  EightGradients(const EightGradients &) = delete;  // the rule refers to this one's sizes
  EightGradients() {
    std::vector<uint64_t> ready;
    for (uint64_t k = 0; k < 8; ++k) ready.push_back(k * 10 * kMs);
    run.loops.push_back(Loop(ready, {}, 0));
    model.overlap.model = {5.0L * kMs, 0};
  }
};

TEST(CommModelRecommend, FindsTheCapThatShrinksTheLastBucketOrKeepsTheDefault) {
  // After the backward pass 5 ms + 2 ns/B: the last bucket alone is
  // exposed, and the smaller it is, the less.
  EightGradients job;
  const uint64_t mib = EightGradients::kMiB;
  const std::vector<uint64_t> &sizes = job.sizes;
  const ObservedRun &run = job.run;
  CommCostModel &model = job.model;
  model.after.model = {5.0L * kMs, 2};
  const LayoutRule &rule = job.rule;

  Recommendation rec = Recommend(model, run, sizes, rule, 25 * mib, mib, false, {});
  EXPECT_EQ(rec.byDefault.cap, 25 * mib);
  EXPECT_EQ(rec.byDefault.buckets, (std::vector<std::vector<size_t>>{{0}, {1, 2, 3, 4, 5, 6, 7}}));
  EXPECT_NEAR(static_cast<double>(rec.byDefault.predicted.exposed), 5e6 + 2.0 * 7 * mib, 1);
  EXPECT_EQ(rec.best.cap, mib);  // the first of the caps that leave gradient 7 alone
  EXPECT_EQ(rec.best.firstBucket, mib);
  EXPECT_NEAR(static_cast<double>(rec.best.predicted.exposed), 5e6 + 2.0 * mib, 1);
  EXPECT_NEAR(static_cast<double>(rec.stepSaving), 2.0 * 6 * mib, 1);
  EXPECT_FALSE(rec.withinError);
  EXPECT_EQ(rec.searched.size(), 25u);  // the default, then 1 .. 25 MiB but the default

  // A model that missed its own run by more than the saving keeps the default.
  Reproduction miss;
  miss.measured.backward = 70e6;
  miss.predicted.backward = 70e6 + 20e6;
  rec = Recommend(model, run, sizes, rule, 25 * mib, mib, false, {miss});
  EXPECT_NEAR(static_cast<double>(rec.error), 20e6, 1);
  EXPECT_TRUE(rec.withinError);

  // With the first bucket searched too, a first bucket of 0 MiB (gradient 0
  // alone) is tried and gives no better step here: the answer stays.
  rec = Recommend(model, run, sizes, rule, 25 * mib, mib, true, {});
  EXPECT_EQ(rec.best.cap, mib);
  EXPECT_EQ(rec.best.firstBucket, mib);
  EXPECT_EQ(rec.searched.size(), 25u + 8 * 25u);
}

TEST(CommModelRecommend, TheErrorHoldsWhatTheFitCannotTell) {
  // A line seen at one size fits any latency: with the after line carried
  // in proportion to its one size (7 MiB), the small last bucket of a 1 MiB
  // cap looks cheap; were its cost all latency, no cap would save anything.
  EightGradients job;
  const uint64_t mib = EightGradients::kMiB;
  CommCostModel &model = job.model;
  model.after.model = {0, (5.0L * kMs + 2.0L * 7 * mib) / (7 * mib)};
  model.after.sizes = 1;
  model.after.minBytes = 7 * mib;
  model.afterMeasured = true;
  LearnedCommReport learned;
  learned.recommendation = Recommend(model, job.run, job.sizes, job.rule, 25 * mib, mib, false, {});
  const Recommendation &rec = learned.recommendation;
  EXPECT_EQ(rec.best.cap, mib);
  EXPECT_NEAR(static_cast<double>(rec.stepSaving),
              static_cast<double>(model.after.model.b * 6 * mib), 1);
  EXPECT_NEAR(static_cast<double>(rec.errorParts.latencyOpen), static_cast<double>(rec.stepSaving),
              1);
  EXPECT_TRUE(rec.withinError);
  EXPECT_EQ(
      RecommendationText(learned),
      "keep the default: the best found, bucket_cap_mb=1, saves 16.87 ms per step against the "
      "default 25 MiB, within the model's error of 16.87 ms (a line seen at one bucket size "
      "leaves its latency open: --calibrate with a profile at another cap tells it)");

  // Two profiles, one bucket after the backward pass each, of 1 and 3 MB:
  // together they give the after line 2 ms + 1 ns/B and reproduce both
  // exactly; each alone carries its one size in proportion, and predicts
  // the other with a miss of 1.33 and of 4 ms.
  const std::vector<uint64_t> two = {2 * kMB, kMB};
  ObservedRun small, large;
  small.name = "small";
  small.buckets = {{0}, {1}};
  large.name = "large";
  large.buckets = {{0, 1}};
  for (int l = 0; l < 3; ++l) {
    small.loops.push_back(
        Loop({0, 10 * kMs}, {{2 * kMB, 0, 4 * kMs}, {kMB, 10 * kMs, 13 * kMs}}, 3 * kMs));
    large.loops.push_back(Loop({0, 10 * kMs}, {{3 * kMB, 10 * kMs, 15 * kMs}}, 5 * kMs));
  }
  LearnedCommReport both;
  std::string error;
  ASSERT_TRUE(LearnComm({small, large}, two, LearnSettings(), &both, &error)) << error;
  ASSERT_EQ(both.reproductions.size(), 2u);
  for (const Reproduction &r : both.reproductions) {
    EXPECT_NEAR(static_cast<double>(r.predicted.exposed), static_cast<double>(r.measured.exposed),
                1);
    ASSERT_TRUE(r.heldOut.has_value());
  }
  EXPECT_NEAR(static_cast<double>(both.reproductions[0].heldOut->exposed), 5e6 / 3, 1);
  EXPECT_NEAR(static_cast<double>(both.reproductions[1].heldOut->exposed), 9e6, 1);
  EXPECT_NEAR(static_cast<double>(both.recommendation.errorParts.heldOut), 4e6, 1);
  EXPECT_GE(both.recommendation.error, both.recommendation.errorParts.heldOut);
  EXPECT_EQ(ReproductionText(both.reproductions[1]),
            "large: exposed measured 5.00 ms, predicted 5.00 ms; backward 10.00 ms, 10.00 ms; "
            "fitted without it: exposed 9.00 ms, backward 10.00 ms");
  // One profile alone has nothing to be held out against.
  ASSERT_TRUE(LearnComm({small}, two, LearnSettings(), &both, &error)) << error;
  EXPECT_FALSE(both.reproductions[0].heldOut.has_value());

  // A slowdown fitted to two points, the baseline and the run: one bucket
  // after the backward pass saves 0.6 ms by the slowdown it avoids, and
  // costs 2.4 ms without it.
  const std::vector<ObservedRun> slowed = SlowedJob();
  CommCostModel fitted;
  ASSERT_TRUE(FitCommCostModel(slowed, 1, &fitted, &error)) << error;
  ASSERT_EQ(fitted.slowdown.points, 2u);
  const LayoutRule split = [mib](uint64_t cap, uint64_t) {
    return cap == mib ? std::vector<std::vector<size_t>>{{0}, {1}, {2}}
                      : std::vector<std::vector<size_t>>{{0, 1, 2}};
  };
  learned.recommendation =
      Recommend(fitted, slowed[1], std::vector<uint64_t>(3, kMB), split, mib, mib, false, {});
  EXPECT_EQ(rec.best.cap, 2 * mib);
  EXPECT_NEAR(static_cast<double>(rec.stepSaving), 0.6e6, 1);
  EXPECT_NEAR(static_cast<double>(rec.errorParts.slowdownOpen), 3e6, 1);
  EXPECT_TRUE(rec.withinError);
  EXPECT_EQ(RecommendationText(learned),
            "keep the default: the best found, bucket_cap_mb=2, saves 0.60 ms per step against the "
            "default 1 MiB, within the model's error of 3.00 ms (a slowdown fitted to two "
            "profiles goes through both, whatever the jobs' own luck: --calibrate with a profile "
            "at another cap checks it)");
}

}  // namespace
}  // namespace tools
}  // namespace vemra
