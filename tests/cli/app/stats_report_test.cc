// How the table words the statistics: units, the start stamp, a zero
// estimate, --top and the rank columns.
#include "tools/report/stats_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tools/report/stats.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vemra::tools::RunReport;

// Four loops, three positions: the start, a gap of estimate 0 that varies,
// a steady gap of 40.
RunReport SmallReport() {
  RunReport report;
  vemra::AnalysisDetail &detail = report.outcome.analysis;
  // A row is a loop and a column a gradient position, so the second gradient has the gaps 0, 0, 0
  // and 9.
  detail.gaps = {{100, 0, 40}, {200, 0, 40}, {300, 0, 40}, {400, 9, 40}};
  // For the second column, sqrt(81 / 3) = 5.196: the distances from the estimate 0 over four
  // loops.
  detail.deviation = {0, 5.196152422706632, 0};
  detail.unsteady = {false, true, false};
  report.outcome.gradients = {{"start", "g", "float32", 100, 8, 1, 0},
                              {"varies", "g", "float32", 0, 8, 1, 1},
                              {"steady", "g", "float32", 40, 8, 1, 2}};
  report.loopNumbers = {10, 20, 30, 40};
  // The statistics read the outcome and the loop numbers, and the summary reads the statistics, so
  // these steps must keep their order.
  report.stats = vemra::tools::ComputeStats(report.outcome, report.loopNumbers);
  report.summary = vemra::tools::Summarize(report.stats);
  return report;
}

TEST(StatsReportTest, UnitsStartStampAndZeroEstimate) {
  RunReport report = SmallReport();
  std::vector<std::string> lines = vemra::tools::SummaryLines(report);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "4 loops, 3 gradients; times in stamp units");
  EXPECT_THAT(lines[1], HasSubstr("total estimated backward time: 40 stamp units"));
  // The library flags "varies", but its one kept value does not vary.
  EXPECT_EQ(lines[2], "unsteady gradients: 0 of 2 (cv over the kept loop values above 0.05)");
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[3],
            "each estimate is made of 1 kept loop value (4 loops less the 3 largest), too few "
            "for a steady cv: profile at least 8 loops for 5");
  EXPECT_EQ(lines[4],
            "the library's stability warning (a deviation above 3 stamp units over every loop) "
            "names 1: varies (1)");
  report.timeUnit = vemra::tools::TimeUnit::kNanosecond;
  EXPECT_EQ(vemra::tools::SummaryLines(report)[0], "4 loops, 3 gradients; times in ns");

  EXPECT_THAT(
      vemra::tools::StatsCells(report, 0),
      ElementsAre("100", "200", "400", "(start stamp)", "-", "-", "1/4", "400@40 300@30 200@20"));
  EXPECT_THAT(vemra::tools::StatsCells(report, 1),
              ElementsAre("0", "0", "9", "0.00", "-", "no", "1/4", "9@40 0@30 0@20"));
  EXPECT_THAT(vemra::tools::StatsCells(report, 2),
              ElementsAre("40", "40", "40", "0.00", "0.000", "no", "1/4", "40@40 40@30 40@20"));
  EXPECT_EQ(vemra::tools::StatsColumns(report).size(), 8u);
}

// Fewer than five kept values per gradient (fewer than eight loops) draw one
// line that asks for more loops.
TEST(StatsReportTest, FewKeptValuesAskForMoreLoops) {
  const std::pair<size_t, const char *> cases[] = {
      {5,
       "each estimate is made of 2 kept loop values (5 loops less the 3 largest), too few "
       "for a steady cv: profile at least 8 loops for 5"},
      {7,
       "each estimate is made of 4 kept loop values (7 loops less the 3 largest), too few "
       "for a steady cv: profile at least 8 loops for 5"},
      {8, nullptr},
      {12, nullptr},
  };
  for (const auto &[loops, expected] : cases) {
    RunReport report = SmallReport();
    report.summary.loops = loops;
    const std::vector<std::string> lines = vemra::tools::SummaryLines(report);
    const auto found = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
      return line.rfind("each estimate is made of", 0) == 0;
    });
    if (expected == nullptr) {
      EXPECT_EQ(found, lines.end()) << loops;
    } else {
      ASSERT_NE(found, lines.end()) << loops;
      EXPECT_EQ(*found, expected);
    }
  }
}

TEST(StatsReportTest, TopLeavesOutTheStartAndSaysSo) {
  RunReport report = SmallReport();
  EXPECT_THAT(vemra::tools::TablePositions(report), ElementsAre(0, 1, 2));
  report.top = 1;
  // Position 0 has the largest estimate, 100, but as the start stamp it gives way to position 2
  // with 40.
  EXPECT_THAT(vemra::tools::TablePositions(report), ElementsAre(2));
  EXPECT_THAT(vemra::tools::SummaryLines(report).back(),
              HasSubstr("showing the 1 gradients with the largest estimates"));
}

TEST(StatsReportTest, RankColumnsUpToEightRanks) {
  RunReport report = SmallReport();
  for (size_t ranks : {3u, 9u}) {
    report.ranks.assign(ranks, {"r.csv", 40, {100, 0, 40}, false});
    report.spreads.assign(3, {0, 0, 0});
    const std::vector<std::string> header = vemra::tools::StatsColumns(report);
    EXPECT_EQ(header.size(), 8 + (ranks <= 8 ? ranks : 0) + 3) << ranks;
    EXPECT_EQ(header.back(), "slowest");
    EXPECT_EQ(vemra::tools::StatsCells(report, 1).size(), header.size());
  }
}

}  // namespace
