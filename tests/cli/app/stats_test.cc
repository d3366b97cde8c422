// Per-gradient statistics against figures worked out by hand from small gap
// matrices, with the per-loop values, deviations and flags taken from the
// library's own analysis of a profile built from those matrices.
#include "tools/report/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "src/profiling_analysis.h"
#include "tests/cli/app/gap_profile.h"
#include "tests/support/log_capture.h"

namespace {

using vemra::AnalysisDetail;
using vemra::tools::ComputeStats;
using vemra::tools::DroppedValue;
using vemra::tools::GradientStats;
using vemra::tools::LargestEstimates;
using vemra::tools::StatsSummary;
using vemra::tools::Summarize;
using Matrix = std::vector<std::vector<uint64_t>>;

struct Analysed {
  AnalysisDetail detail;
  std::vector<uint64_t> estimates;
};

Analysed Analyse(const Matrix &gaps) {
  vemra_test::LogCapture::Get().Reset();
  Analysed analysed;
  std::vector<BPTimeInfo> times;
  const vemra::tools::LoopList loops = vemra_test::LoopsFromGaps(gaps);
  EXPECT_EQ(vemra::GetBPTimeFromProfiling(loops, times, &analysed.detail), TUNE_OK);
  EXPECT_EQ(analysed.detail.gaps, gaps) << "the fixture builds another matrix";
  for (const BPTimeInfo &info : times) analysed.estimates.push_back(info.time);
  return analysed;
}

std::vector<std::pair<uint64_t, uint64_t>> Dropped(const GradientStats &s) {
  std::vector<std::pair<uint64_t, uint64_t>> dropped;
  for (const DroppedValue &d : s.dropped) dropped.emplace_back(d.value, d.loop);
  return dropped;
}

struct Expected {
  uint64_t min, median, max, estimate;
  double sd;  // the library's, over all loops
  bool libraryUnsteady;
  double keptSd;  // over the kept values, around the estimate
  bool unsteady;  // cv above 0.05
  std::optional<double> cv;
  std::vector<std::pair<uint64_t, uint64_t>> dropped;  // value, loop
};

void ExpectStats(const std::vector<GradientStats> &stats, const std::vector<Expected> &expected,
                 uint32_t loops) {
  ASSERT_EQ(stats.size(), expected.size());
  for (size_t j = 0; j < stats.size(); ++j) {
    SCOPED_TRACE("position " + std::to_string(j));
    const GradientStats &s = stats[j];
    const Expected &e = expected[j];
    EXPECT_EQ(s.position, j);
    EXPECT_EQ(s.isStart, j == 0);
    EXPECT_EQ(s.loops, loops);
    EXPECT_EQ(s.kept, loops - 3);
    EXPECT_EQ(s.min, e.min);
    EXPECT_EQ(s.median, e.median);
    EXPECT_EQ(s.max, e.max);
    EXPECT_EQ(s.estimate, e.estimate);
    EXPECT_NEAR(s.sd, e.sd, 1e-12);
    EXPECT_EQ(s.libraryUnsteady, e.libraryUnsteady);
    EXPECT_NEAR(s.keptSd, e.keptSd, 1e-12);
    EXPECT_EQ(s.unsteady, e.unsteady);
    ASSERT_EQ(s.cv.has_value(), e.cv.has_value());
    if (e.cv) {
      EXPECT_NEAR(*s.cv, *e.cv, 1e-12);
    }
    EXPECT_EQ(Dropped(s), e.dropped);
  }
}

// Five loops numbered 3, 5, ..., 11. Column 1 in loop order 10 50 20 30 40:
// sorted 10 20 30 40 50, estimate (10 + 20) / 2 = 15, median sorted[2] = 30;
// deviation sqrt((25 + 1225 + 25 + 225 + 625) / 4) = sqrt(531.25). Column 2:
// 7 7 7 7 0, estimate (0 + 7) / 2 = 3; a gap below the estimate counts as far
// as one above: sqrt((4 * 16 + 9) / 4) = sqrt(18.25). Of the four equal 7s
// the later loops are the ones left out. Over the kept values: column 1
// keeps 10 20, sqrt(25 + 25) = 7.07, cv 0.47; column 2 keeps 7 0,
// sqrt(16 + 9) = 5, cv 5 / 3: both unsteady, column 2 the larger cv.
TEST(StatsTest, OddLoopCountByHand) {
  const Matrix gaps = {{1000, 10, 7}, {1010, 50, 7}, {1020, 20, 7}, {1030, 30, 7}, {1040, 40, 0}};
  const Analysed analysed = Analyse(gaps);
  const std::vector<GradientStats> stats =
      ComputeStats(analysed.detail, analysed.estimates, {3, 5, 7, 9, 11});
  ExpectStats(stats,
              {
                  {1000,
                   1020,
                   1040,
                   1005,
                   0,
                   false,
                   0,
                   false,
                   std::nullopt,
                   {{1040, 11}, {1030, 9}, {1020, 7}}},
                  {10,
                   30,
                   50,
                   15,
                   23.04886114323222,
                   true,
                   std::sqrt(50.0),
                   true,
                   std::sqrt(50.0) / 15,
                   {{50, 5}, {40, 11}, {30, 9}}},
                  {0, 7, 7, 3, 4.272001872658765, true, 5, true, 5.0 / 3, {{7, 9}, {7, 7}, {7, 5}}},
              },
              5);

  const StatsSummary summary = Summarize(stats);
  EXPECT_EQ(summary.loops, 5u);
  EXPECT_EQ(summary.gradients, 3u);
  EXPECT_EQ(summary.totalTime, 18u);  // 15 + 3; the start stamp is no time spent
  EXPECT_EQ(summary.unsteady, 2u);
  EXPECT_EQ(summary.largestCv, (std::vector<size_t>{2, 1}));
  // A looser threshold lets column 1 pass.
  const std::vector<GradientStats> loose =
      ComputeStats(analysed.detail, analysed.estimates, {3, 5, 7, 9, 11}, 0.5);
  EXPECT_FALSE(loose[1].unsteady);
  EXPECT_TRUE(loose[2].unsteady);
  EXPECT_TRUE(loose[1].libraryUnsteady);
}

// Four loops, no loop numbers given (the row index stands in). Column 1 in
// loop order 8 2 6 4: sorted 2 4 6 8, median the lower middle 4 (not 5, not
// 6); estimate 2; deviation sqrt((36 + 0 + 16 + 4) / 3). Column 2 is 0 0 0 9:
// estimate 0, so no cv, though its deviation sqrt(81 / 3) is flagged. Column
// 3 never varies: cv 0. One kept value has no deviation of its own: cv 0,
// steady, however the library flags the column.
TEST(StatsTest, EvenLoopCountZeroEstimateAndSteadyColumn) {
  const Matrix gaps = {{100, 8, 0, 5}, {200, 2, 0, 5}, {300, 6, 0, 5}, {400, 4, 9, 5}};
  const Analysed analysed = Analyse(gaps);
  const std::vector<GradientStats> stats = ComputeStats(analysed.detail, analysed.estimates, {});
  ExpectStats(
      stats,
      {
          {100, 200, 400, 100, 0, false, 0, false, std::nullopt, {{400, 3}, {300, 2}, {200, 1}}},
          {2, 4, 8, 2, 4.320493798938574, true, 0, false, 0.0, {{8, 0}, {6, 2}, {4, 3}}},
          {0, 0, 9, 0, 5.196152422706632, true, 0, false, std::nullopt, {{9, 3}, {0, 2}, {0, 1}}},
          {5, 5, 5, 5, 0, false, 0, false, 0.0, {{5, 3}, {5, 2}, {5, 1}}},
      },
      4);

  const StatsSummary summary = Summarize(stats);
  EXPECT_EQ(summary.totalTime, 7u);
  EXPECT_EQ(summary.unsteady, 0u);
  // Neither the zero estimate (no cv) nor a steady column (cv 0) is listed.
  EXPECT_TRUE(summary.largestCv.empty());
}

// Seven loops numbered 1 ... 7, column 1 in loop order 100 1 300 2 200 3 4:
// sorted 1 2 3 4 100 200 300, median sorted[3] = 4, estimate (1 + 2 + 3 + 4)
// / 4 = 2.5 truncated; deviation sqrt(137618 / 6); over the kept values
// sqrt((1 + 0 + 1 + 4) / 3) = sqrt(2).
TEST(StatsTest, SevenLoopsMedianAmongTheKeptValues) {
  const Matrix gaps = {{10, 100}, {11, 1}, {12, 300}, {13, 2}, {14, 200}, {15, 3}, {16, 4}};
  const Analysed analysed = Analyse(gaps);
  ExpectStats(ComputeStats(analysed.detail, analysed.estimates, {1, 2, 3, 4, 5, 6, 7}),
              {
                  {10, 13, 16, 11, 0, false, 0, false, std::nullopt, {{16, 7}, {15, 6}, {14, 5}}},
                  {1,
                   4,
                   300,
                   2,
                   151.4474606367942,
                   true,
                   std::sqrt(2.0),
                   true,
                   std::sqrt(2.0) / 2,
                   {{300, 3}, {200, 5}, {100, 1}}},
              },
              7);
}

TEST(StatsTest, RecordsGiveTheEstimates) {
  vemra::TuneOutcome outcome;
  const Analysed analysed = Analyse({{100, 8}, {200, 2}, {300, 6}, {400, 4}});
  outcome.analysis = analysed.detail;
  outcome.gradients = {{"grad0", "g", "float", 100, 64, 1, 0},
                       {"grad1", "g", "float", 2, 64, 1, 1}};
  const std::vector<GradientStats> stats = ComputeStats(outcome, {7, 8, 9, 10});
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[1].estimate, 2u);
  EXPECT_EQ(Dropped(stats[1]),
            (std::vector<std::pair<uint64_t, uint64_t>>{{8, 7}, {6, 9}, {4, 10}}));
}

TEST(StatsTest, InconsistentShapesGiveNothing) {
  AnalysisDetail detail;
  detail.gaps = {{1, 2}, {1, 2}, {1, 2}, {1, 2}};
  detail.deviation = {0, 0};
  detail.unsteady = {false, false};
  EXPECT_EQ(ComputeStats(detail, {1, 2}, {}).size(), 2u);
  EXPECT_TRUE(ComputeStats(detail, {1}, {}).empty());
  detail.gaps[2].pop_back();
  EXPECT_TRUE(ComputeStats(detail, {1, 2}, {}).empty());
  EXPECT_TRUE(ComputeStats(AnalysisDetail(), {}, {}).empty());
}

// The summary's cv list and the table's top list, on figures set directly.
TEST(StatsTest, RankingsAreDeterministic) {
  std::vector<GradientStats> stats(6);
  const uint64_t estimates[] = {900000, 40, 70, 40, 10, 70};
  const double cvs[] = {0, 0.5, 0.25, 0.5, 0.75, 0.5};
  for (size_t j = 0; j < stats.size(); ++j) {
    stats[j].position = j;
    stats[j].isStart = j == 0;
    stats[j].estimate = estimates[j];
    if (j > 0) stats[j].cv = cvs[j];
  }
  EXPECT_EQ(Summarize(stats).largestCv, (std::vector<size_t>{4, 1, 3}));
  EXPECT_EQ(Summarize(stats).totalTime, 230u);
  // The start stamp is never among the largest; equal estimates by position.
  EXPECT_EQ(LargestEstimates(stats, 3), (std::vector<size_t>{2, 5, 1}));
  EXPECT_EQ(LargestEstimates(stats, 99), (std::vector<size_t>{2, 5, 1, 3, 4}));
  EXPECT_EQ(LargestEstimates(stats, 0), (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
}

TEST(StatsTest, TotalSaturates) {
  EXPECT_EQ(vemra::tools::TotalTime({UINT64_MAX, 5, 7}), 12u);
  EXPECT_EQ(vemra::tools::TotalTime({0, UINT64_MAX - 1, 7}), UINT64_MAX);
  EXPECT_EQ(vemra::tools::TotalTime({}), 0u);
}

}  // namespace
