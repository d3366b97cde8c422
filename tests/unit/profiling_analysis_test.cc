// Stability check, backward-pass time estimation and redirect task extraction.
#include "src/profiling_analysis.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using vemra_test::kDebug;
using vemra_test::kError;
using vemra_test::kInfo;
using vemra_test::kWarning;

using Loops = std::vector<std::vector<ProfilingMetric>>;
using Matrix = std::vector<std::vector<uint64_t>>;

// The square of 2^32 is 2^64, which wraps to 0 in 64 bits, so this difference exposes a deviation
// computed in plain 64-bit arithmetic.
constexpr uint64_t k2To32 = uint64_t{1} << 32;
constexpr uint64_t k2To62 = uint64_t{1} << 62;

ProfilingMetric Task(const std::string &opType, const std::string &opName, uint64_t start,
                     uint64_t end, const std::string &modelName = "resnet") {
  // The struct takes the op name before the op type, the reverse of this helper's parameters.
  return {modelName, opName, opType, start, end};
}

ProfilingMetric Redirect(const std::string &opName, uint64_t start, uint64_t end) {
  return Task("TensorRedirect", opName, start, end);
}

// `loops` loops of `tasks` redirect tasks "g0", "g1", ...: task m of loop l
// starts at 100 * m + l and lasts 10, so column 0 holds l and every gap is 90.
Loops WellFormed(int loops, int tasks) {
  // The gap is (100 * (m + 1) + l) - (100 * m + l + 10) = 90 in every loop, so all columns after
  // the first have deviation 0 until a test changes a stamp.
  Loops result(loops);
  for (int l = 0; l < loops; ++l) {
    for (int m = 0; m < tasks; ++m) {
      const uint64_t start = 100 * m + l;
      result[l].push_back(Redirect("g" + std::to_string(m), start, start + 10));
    }
  }
  return result;
}

// One loop per value, each with a single redirect task starting at it.
Loops StartStamps(const std::vector<uint64_t> &values) {
  // One task per loop gives a single column that holds the raw start stamps, so the estimate can
  // be tested on arbitrary numbers.
  Loops result;
  for (uint64_t value : values) result.push_back({Redirect("g0", value, value)});
  return result;
}

// Tasks are added first and AddLoop then closes their loop, so a loop without tasks still counts.
// Each entry gets the address of the op name inside `loops`, so the loops must stay alive while
// the list is in use.
vemra::TBEList ToTBEList(const Loops &loops) {
  vemra::TBEList list;
  for (const std::vector<ProfilingMetric> &loop : loops) {
    for (const ProfilingMetric &task : loop) {
      list.AddTask({&task.opName, task.taskStartTime, task.taskEndTime});
    }
    list.AddLoop();
  }
  return list;
}

std::vector<BPTimeInfo> Estimates(const std::vector<uint64_t> &times) {
  std::vector<BPTimeInfo> list;
  // The names op0, op1 and so on carry the column number, which the expected warnings quote.
  for (size_t j = 0; j < times.size(); ++j) list.push_back({"op" + std::to_string(j), times[j]});
  return list;
}

std::vector<uint64_t> Times(const std::vector<BPTimeInfo> &list) {
  std::vector<uint64_t> times;
  for (const BPTimeInfo &entry : list) times.push_back(entry.time);
  return times;
}

// Debug lines are off by default because the estimation writes one for every loop and position.
// Reset brings them back, so tests that reset in a loop and want them hidden have to restrict the
// levels again.
class ProfilingAnalysisTest : public vemra_test::LogCaptureTest {
 protected:
  // Lines of every level but debug.
  void SetUp() override {
    LogCaptureTest::SetUp();
    Log().EnableOnly({kInfo, kWarning, kError});
  }

  static std::vector<std::string> Functions() {
    std::vector<std::string> names;
    for (const vemra_test::LogLine &line : Lines()) names.push_back(line.Function());
    return names;
  }
};

// 17 rows; row 0 lies 2^32 above the estimate in column 1 and 2^32 below it
// in column 2, every other cell on the estimate.
Matrix WideGaps() {
  // Seventeen rows make the divisor 16, so one difference of 2^32 gives the square root of 2^64 /
  // 16, which is 2^30 or 1073741824. Column 2 starts at 4 * 2^32 to leave room for the subtraction
  // without unsigned wraparound.
  Matrix time(17, {0, 10, 4 * k2To32, 8});
  time[0][1] += k2To32;
  time[0][2] -= k2To32;
  return time;
}

// --- CheckTimeSd -------------------------------------------------------------

TEST_F(ProfilingAnalysisTest, CheckTimeSdRejectsMalformedShapes) {
  // The shape checks come before any arithmetic: first the row count, the width of row 0 and the
  // number of estimates in one message, then each row against row 0. Only the first bad row is
  // named, so row 3 of the fourth case goes unreported. Without rows the width is printed as 0.
  struct Case {
    const char *name;
    Matrix time;
    size_t estimates;
    const char *message;
  } cases[] = {
      {"no row",
       {},
       0,
       "time.size:0 <= 1 or time[0].size:0 or bpTimeInfo.size:0 != time[0].size, invalid"},
      {"empty row 0",
       {{}, {1}},
       0,
       "time.size:2 <= 1 or time[0].size:0 or bpTimeInfo.size:0 != time[0].size, invalid"},
      {"one estimate too many",
       {{1, 2}, {1, 2}},
       3,
       "time.size:2 <= 1 or time[0].size:2 or bpTimeInfo.size:3 != time[0].size, invalid"},
      {"row 2 shorter, row 3 too",
       {{1, 2}, {1, 2}, {1}, {1}},
       2,
       "time[2].size[1] != time[0].size[2]"},
      {"row 1 longer", {{1}, {1, 2}}, 1, "time[1].size[2] != time[0].size[1]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Log().Reset();
    std::vector<BPTimeInfo> estimates = Estimates(std::vector<uint64_t>(c.estimates, 0));
    EXPECT_EQ(CheckTimeSd(c.time, estimates), TUNE_ERR_INVALID);
    EXPECT_THAT(Messages(), ElementsAre(c.message));
    EXPECT_THAT(Levels(), ElementsAre(kError));
    EXPECT_THAT(Functions(), ElementsAre("CheckTimeSd"));
  }
}

TEST_F(ProfilingAnalysisTest, CheckTimeSdWarnsAboutColumnsAboveThreeAroundTheEstimate) {
  // Squares are summed around the given estimate, not the mean, and divided by the row count minus
  // one. For 10, 10, 16 around 10 that is 36 / 2 = 18, whose root 4.24 is printed as 4. For 10 and
  // 13 it is 9 / 1, and the root 3 is not above the limit. Column 0 holds start stamps, which
  // differ between loops by nature, and is skipped.
  struct Case {
    const char *name;
    Matrix time;
    std::vector<uint64_t> estimates;
    std::vector<std::string> warnings;
  } cases[] = {
      {"one row, far from the estimate", {{0, 1000}}, {5, 5}, {}},
      {"one column", {{0}, {1000}, {7}}, {5}, {}},
      {"column 0 is never measured", {{0, 10}, {1000000, 10}}, {5, 10}, {}},
      {"squares 0, 0, 36 over 2 rows: 4.24",
       {{0, 10}, {0, 10}, {0, 16}},
       {0, 10},
       {"the j:1 opName:op1 standard deviation:4 is too big"}},
      {"exactly 3.0 passes", {{0, 10}, {0, 13}}, {0, 10}, {}},
      {"below the estimate counts like above",
       {{0, 7}, {0, 7}},
       {0, 10},
       {"the j:1 opName:op1 standard deviation:4 is too big"}},
      {"each column on its own",
       {{0, 10, 5, 20}, {0, 30, 5, 20}},
       {0, 10, 5, 20},
       {"the j:1 opName:op1 standard deviation:20 is too big"}},
      // 64-bit squares of differences of 2^32 wrap to 0; over 17 rows one such
      // difference gives 2^32 / 4.
      {"differences of 2^32",
       WideGaps(),
       {0, 10, 4 * k2To32, 8},
       {"the j:1 opName:op1 standard deviation:1073741824 is too big",
        "the j:2 opName:op2 standard deviation:1073741824 is too big"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Log().Reset();
    std::vector<BPTimeInfo> estimates = Estimates(c.estimates);
    // A large deviation only warns; the result stays TUNE_OK and the estimates remain usable.
    EXPECT_EQ(CheckTimeSd(c.time, estimates), TUNE_OK);
    EXPECT_THAT(Messages(), ElementsAreArray(c.warnings));
    for (int level : Levels()) EXPECT_EQ(level, kWarning);
    // Only a deviation above the limit asks for the warning level.
    EXPECT_EQ(Log().questions(kWarning), static_cast<int>(c.warnings.size()));
  }
}

// The deviation of 10 is above the limit, so the level is asked for once. A disabled level
// suppresses the line but does not change the return value.
TEST_F(ProfilingAnalysisTest, CheckTimeSdWarningWrittenOnlyWhenEnabled) {
  const Matrix time = {{0, 10}, {0, 20}};
  std::vector<BPTimeInfo> estimates = Estimates({0, 10});
  Log().EnableOnly({kError});
  EXPECT_EQ(CheckTimeSd(time, estimates), TUNE_OK);
  EXPECT_THAT(Lines(), IsEmpty());
  EXPECT_EQ(Log().questions(kWarning), 1);
}

// --- Estimation from the redirect lists -----------------------------------------

TEST_F(ProfilingAnalysisTest, CheckTaskTBEListWritesCountsOnlyOnSuccess) {
  // The value 77 cannot come from these lists, so finding it afterwards proves that a failed check
  // wrote neither count.
  uint32_t loop_num = 77;
  uint32_t task_num = 77;
  EXPECT_EQ(vemra::CheckTaskTBEList(ToTBEList({}), loop_num, task_num), TUNE_ERR_INVALID);
  Loops loops = WellFormed(3, 2);
  loops[2].pop_back();
  EXPECT_EQ(vemra::CheckTaskTBEList(ToTBEList(loops), loop_num, task_num), TUNE_ERR_INVALID);
  EXPECT_EQ(loop_num, 77u);
  EXPECT_EQ(task_num, 77u);
  EXPECT_THAT(Messages(), ElementsAre("taskTBEList.size is 0, invalid",
                                      "taskTBEList[2].size[1] is not same to the "
                                      "taskTBEList[0].size[2]"));

  // Two loops without tasks pass this check with a task count of 0. In the full estimation such
  // input is refused later, by the shape check of CheckTimeSd.
  EXPECT_EQ(vemra::CheckTaskTBEList(ToTBEList(Loops(2)), loop_num, task_num), TUNE_OK);
  EXPECT_EQ(loop_num, 2u);
  EXPECT_EQ(task_num, 0u);
}

// Column 0 is the start stamp, and each further cell is the start minus the end of the task before
// it: 1057 - 1050 = 7 and 2003 - 2001 = 2. Tasks that touch, such as 1010 after 1010, give 0 and
// are allowed.
TEST_F(ProfilingAnalysisTest, GetTBETimeBuildsStartStampsAndGaps) {
  const Loops loops = {
      {Redirect("a", 1000, 1010), Redirect("b", 1010, 1050), Redirect("c", 1057, 1060)},
      {Redirect("a", 2000, 2001), Redirect("b", 2003, 2004), Redirect("c", 2004, 2004)},
  };
  Matrix time(2, std::vector<uint64_t>(3, 0));
  EXPECT_EQ(vemra::GetTBETime(ToTBEList(loops), time), TUNE_OK);
  EXPECT_EQ(time, (Matrix{{1000, 0, 7}, {2000, 2, 0}}));
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(ProfilingAnalysisTest, GetTBETimeRejectsATaskStartingBeforeItsPredecessorEnded) {
  const Loops loops = {
      {Redirect("a", 10, 20), Redirect("b", 25, 30), Redirect("c", 40, 41)},
      {Redirect("a", 50, 60), Redirect("b", 60, 100), Redirect("c", 99, 120)},
  };
  // Filled with 5 to show where the work stopped. Cell [1][2] fails because 99 lies before the end
  // at 100, and it keeps the 5; an unsigned difference would have wrapped to a huge time. The 5 in
  // [0][1] is computed, 25 - 20.
  Matrix time(2, std::vector<uint64_t>(3, 5));
  EXPECT_EQ(vemra::GetTBETime(ToTBEList(loops), time), TUNE_ERR_INVALID);
  EXPECT_THAT(Messages(), ElementsAre("taskStartTime[99] < the pre taskStartTime[100], invliad"));
  EXPECT_EQ(time, (Matrix{{10, 5, 10}, {50, 0, 5}}));
}

TEST_F(ProfilingAnalysisTest, EstimateIsTheFlooredMeanWithoutTheThreeLargest) {
  // The three largest values are dropped whatever their loop, and the rest is averaged with
  // integer division. Five loops keep 10 and 20, giving 15. Seven keep 1 to 4, and 10 / 4 gives 2.
  // With ties, three of the four nines go, and (9 + 1) / 2 is 5.
  struct Case {
    const char *name;
    std::vector<uint64_t> values;
    uint64_t estimate;
  } cases[] = {
      {"4 loops: the smallest", {40, 10, 30, 20}, 10},
      {"5 loops", {10, 50, 20, 30, 40}, 15},
      {"7 loops: 10 / 4", {1, 2, 3, 4, 100, 200, 300}, 2},
      {"ties among the largest", {9, 9, 9, 9, 1}, 5},
      {"beyond double precision", {k2To62 + 1, UINT64_MAX, UINT64_MAX, UINT64_MAX}, k2To62 + 1},
      // The five kept stamps sum beyond 2^64.
      {"sum beyond 64 bits",
       {k2To62 + 7, k2To62 + 1, k2To62 + 6, k2To62 + 2, k2To62 + 5, k2To62 + 3, k2To62 + 4, k2To62},
       k2To62 + 2},
      {"all at the maximum", std::vector<uint64_t>(7, UINT64_MAX), UINT64_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Reset also enables the debug level, which the line checked at the end of this loop needs.
    Log().Reset();
    const Loops loops = StartStamps(c.values);
    std::vector<BPTimeInfo> result;
    EXPECT_EQ(vemra::GetAndCheckTBETime(ToTBEList(loops), result), TUNE_OK);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].opName, "g0");
    EXPECT_EQ(result[0].time, c.estimate);
    const std::string kept = std::to_string(c.values.size() - 3);
    // This is the last line because a single column is column 0, which CheckTimeSd does not
    // measure, so no warning can follow.
    EXPECT_EQ(Messages().back(),
              "Valid Qorv Loops[" + kept + "] Op[g0] time[" + std::to_string(c.estimate) + "]");
  }
}

TEST_F(ProfilingAnalysisTest, EstimationWritesItsLinesInColumnOrder) {
  Log().Reset();  // every level
  Loops loops = WellFormed(4, 2);
  // Dropping 91, 92 and 93 leaves 90. The deviation around it is the root of (0 + 1 + 4 + 9) / 3,
  // about 2.16, which stays under the limit and adds no warning.
  for (int l = 0; l < 4; ++l) loops[l][1].taskStartTime += l;  // gaps 90, 91, 92, 93
  std::vector<BPTimeInfo> result;
  EXPECT_EQ(vemra::GetAndCheckTBETime(ToTBEList(loops), result), TUNE_OK);
  EXPECT_THAT(Messages(),
              ElementsAre("Current Qorv Run Loop[4]", "Qorv Time[0] Index[0] Op[g0]",
                          "Qorv Time[1] Index[1] Op[g0]", "Qorv Time[2] Index[2] Op[g0]",
                          "Qorv Time[3] Index[3] Op[g0]", "Valid Qorv Loops[1] Op[g0] time[0]",
                          "Qorv Time[90] Index[0] Op[g1]", "Qorv Time[91] Index[1] Op[g1]",
                          "Qorv Time[92] Index[2] Op[g1]", "Qorv Time[93] Index[3] Op[g1]",
                          "Valid Qorv Loops[1] Op[g1] time[90]"));
  EXPECT_THAT(Levels(), ElementsAre(kInfo, kDebug, kDebug, kDebug, kDebug, kDebug, kDebug, kDebug,
                                    kDebug, kDebug, kDebug));
  for (const std::string &function : Functions()) EXPECT_EQ(function, "GetAndCheckTBETime");
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[1].opName, "g1");
  EXPECT_EQ(result[1].time, 90u);

  Log().Reset();
  Log().EnableOnly({kInfo, kWarning, kError});
  // Needed because entries are appended: with the two old ones left in, the number of estimates
  // would not match the two columns and CheckTimeSd would fail.
  result.clear();
  EXPECT_EQ(vemra::GetAndCheckTBETime(ToTBEList(loops), result), TUNE_OK);
  EXPECT_THAT(Messages(), ElementsAre("Current Qorv Run Loop[4]"));
  // Four loops times two positions give eight value lines, and each position adds one result line,
  // ten in all.
  EXPECT_EQ(Log().questions(kDebug), 4 * 2 + 2);  // once per line, written or not
}

TEST_F(ProfilingAnalysisTest, EstimationFailuresAndTheirChains) {
  // The cases follow the order of the steps: list shape, gaps, loop count, names per position,
  // deviation check. Each failing step logs its own line, and a caller that passes the failure on
  // adds one with the code.
  struct Case {
    const char *name;
    Loops loops;
    size_t entries_before;
    std::vector<std::string> messages;
    // Positions finished before the failure stay in the result, so a name mismatch at position 1
    // leaves the entry for g0.
    size_t entries_after;
  } cases[] = {
      {"no loop",
       {},
       0,
       {"taskTBEList.size is 0, invalid", "the taskTBEList is invalid, ret:1"},
       0},
      {"loop 2 shorter",
       [] {
         Loops l = WellFormed(4, 2);
         l[2].pop_back();
         return l;
       }(),
       0,
       {"taskTBEList[2].size[1] is not same to the taskTBEList[0].size[2]",
        "the taskTBEList is invalid, ret:1"},
       0},
      {"a task starts one unit early",
       [] {
         Loops l = WellFormed(4, 2);
         // Task 0 of loop 1 runs from 1 to 11, so the new start is 10, one unit before its end.
         l[1][1].taskStartTime = l[1][0].taskEndTime - 1;
         return l;
       }(),
       0,
       {"taskStartTime[10] < the pre taskStartTime[11], invliad", "GetTBETime failed, ret:1"},
       0},
      {"3 loops",
       WellFormed(3, 2),
       0,
       {"Current Qorv Run Loop[3]", "Invalid Loop Num[3] is more than All Loop Num[3]"},
       0},
      {"loop 2 names position 1 differently",
       [] {
         Loops l = WellFormed(5, 3);
         l[2][1].opName = "g1x";
         return l;
       }(),
       0,
       {"Current Qorv Run Loop[5]",
        "taskTBEList[2][1].opName[g1x] is not same to the taskTBEList[0][1].opName[g1]"},
       1},
      // Loop 1 fails at position 2 but loop 3 at position 1, which comes first;
      // loop 4 fails at position 1 too but after loop 3.
      {"the first position wins over the first loop",
       [] {
         // The names are compared position by position, with the loops inside. Position 1 is
         // checked in all loops before position 2, so loop 3 is reported although loop 1 differs
         // too.
         Loops l = WellFormed(5, 3);
         l[1][2].opName = "x";
         l[3][1].opName = "g";
         l[4][1].opName = "y";
         return l;
       }(),
       0,
       {"Current Qorv Run Loop[5]",
        "taskTBEList[3][1].opName[g] is not same to the taskTBEList[0][1].opName[g1]"},
       1},
      {"a list not empty on entry",
       WellFormed(4, 2),
       1,
       {"Current Qorv Run Loop[4]",
        "time.size:4 <= 1 or time[0].size:2 or bpTimeInfo.size:3 != time[0].size, invalid",
        "CheckTimeSd failed, ret:1"},
       3},
      {"4 empty loops",
       Loops(4),
       0,
       {"Current Qorv Run Loop[4]",
        "time.size:4 <= 1 or time[0].size:0 or bpTimeInfo.size:0 != time[0].size, invalid",
        "CheckTimeSd failed, ret:1"},
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Log().Reset();
    Log().EnableOnly({kInfo, kWarning, kError});
    // One earlier entry plus two new ones makes three estimates for two columns. The estimation
    // completes, and only the deviation check at the end notices the surplus, so all three entries
    // stay.
    std::vector<BPTimeInfo> result(c.entries_before, BPTimeInfo{"earlier", 1});
    EXPECT_EQ(vemra::GetAndCheckTBETime(ToTBEList(c.loops), result), TUNE_ERR_INVALID);
    EXPECT_THAT(Messages(), ElementsAreArray(c.messages));
    EXPECT_EQ(result.size(), c.entries_after);
  }
}

// Within a position each loop is first compared by name and then logged. Loops 0 and 1 have
// therefore written their value lines when loop 2 fails, and no result line for g1 follows.
TEST_F(ProfilingAnalysisTest, NameMismatchStopsAfterTheLinesOfTheLoopsBeforeIt) {
  Log().Reset();
  Loops loops = WellFormed(4, 2);
  loops[2][1].opName = "other";
  std::vector<BPTimeInfo> result;
  EXPECT_EQ(vemra::GetAndCheckTBETime(ToTBEList(loops), result), TUNE_ERR_INVALID);
  const std::vector<std::string> messages = Messages();
  EXPECT_THAT(std::vector<std::string>(messages.end() - 3, messages.end()),
              ElementsAre("Qorv Time[90] Index[0] Op[g1]", "Qorv Time[90] Index[1] Op[g1]",
                          "taskTBEList[2][1].opName[other] is not same to the "
                          "taskTBEList[0][1].opName[g1]"));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].opName, "g0");
}

// --- GetBPTimeFromProfiling -------------------------------------------------------

TEST_F(ProfilingAnalysisTest, ExtractionKeepsOnlyRedirectTasksOfEveryLoop) {
  // Loops of different lengths around the same redirect tasks; near-miss op
  // types are not redirect tasks.
  Loops loops = WellFormed(4, 3);
  // This task ends at 500, between g0 and g1. If it were taken for a redirect task, g1 at 100
  // would start before its end and the call would fail.
  loops[0].insert(loops[0].begin() + 1, Task("tensorRedirect", "n", 0, 500));
  loops[2].insert(loops[2].begin(), Task("TensorRedirectX", "n", 0, 0));
  loops[2].push_back(Task("Conv2D", "conv", 0, 0));
  // This brings loop 3 to four tasks, the size of loop 0, so only loops 1 and 2 get a size line.
  // Different sizes are logged but do not fail the call.
  loops[3].push_back(Task("TensorRedirec", "n", 5, 0));
  std::vector<BPTimeInfo> result;
  EXPECT_EQ(GetBPTimeFromProfiling(loops, result), TUNE_OK);
  EXPECT_THAT(Messages(), ElementsAre("taskProfilingList[1].size[3] is not same to the "
                                      "taskProfilingList[0].size[4]",
                                      "taskProfilingList[2].size[5] is not same to the "
                                      "taskProfilingList[0].size[4]",
                                      "Current Qorv Run Loop[4]"));
  EXPECT_THAT(Functions(), ElementsAre("GetBPTimeFromProfiling", "GetBPTimeFromProfiling",
                                       "GetAndCheckTBETime"));
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].opName, "g0");
  EXPECT_EQ(result[2].opName, "g2");
  // Column 0 holds the stamps 0 to 3, and the smallest remains. The gaps are measured between
  // neighbouring redirect tasks, so the tasks placed between them change nothing.
  EXPECT_THAT(Times(result), ElementsAre(0, 90, 90));
}

TEST_F(ProfilingAnalysisTest, ExtractionFailuresAndTheirCodes) {
  const std::string kOtherModel =
      "the 3_th modelName[vgg] is not same to the 0_th modelName[resnet]";
  const std::string kNoRedirect = "can't not find TensorRedirect, error!";
  // Loops are handled one after another, and within a loop the model names of all its tasks are
  // compared before redirect tasks are looked for. TUNE_ERR_DATA is returned only for a loop
  // without a redirect task; the other failures give TUNE_ERR_INVALID.
  struct Case {
    const char *name;
    // Each case edits a new copy of four loops with two redirect tasks, so the table states only
    // what differs from valid input.
    std::function<void(Loops &)> change;
    int code;
    std::vector<std::string> messages;
    size_t entries = 0;  // left in the result
  } cases[] = {
      {"no loop",
       [](Loops &l) { l.clear(); },
       TUNE_ERR_INVALID,
       {"taskProfilingList is invalid para"}},
      {"loop 0 empty",
       [](Loops &l) { l[0].clear(); },
       TUNE_ERR_INVALID,
       {"taskProfilingList is invalid para"}},
      {"another model's plain task in loop 3",
       [](Loops &l) { l[3].insert(l[3].begin() + 1, Task("Conv2D", "c", 0, 0, "vgg")); },
       TUNE_ERR_INVALID,
       {"taskProfilingList[3].size[3] is not same to the "
        "taskProfilingList[0].size[2]",
        kOtherModel}},
      {"an empty loop after loop 0",
       [](Loops &l) { l[1].clear(); },
       TUNE_ERR_DATA,
       {"taskProfilingList[1].size[0] is not same to the taskProfilingList[0].size[2]",
        kNoRedirect}},
      {"loop 1 without redirect, loop 2 of another model",
       [](Loops &l) {
         // Loop 1 already fails for lack of a redirect task, so the other model name in loop 2 is
         // never reported.
         for (ProfilingMetric &task : l[1]) task.opType = "Conv2D";
         l[2][0].modelName = "vgg";
       },
       TUNE_ERR_DATA,
       {kNoRedirect}},
      {"loop 1 without redirect and of another model",
       [](Loops &l) {
         for (ProfilingMetric &task : l[1]) task.opType = "Conv2D";
         // Here both faults are in the same loop, and the model name is the one reported. The
         // names must be equal as a whole; the shared prefix "resnet" is not enough.
         l[1][1].modelName = "resnet50";
       },
       TUNE_ERR_INVALID,
       {"the 1_th modelName[resnet50] is not same to the 0_th modelName[resnet]"}},
      {"3 loops",
       [](Loops &l) { l.pop_back(); },
       TUNE_ERR_INVALID,
       {"Current Qorv Run Loop[3]", "Invalid Loop Num[3] is more than All Loop Num[3]",
        "GetTBETime failed, ret:1"}},
      {"unequal redirect counts",
       [](Loops &l) { l[2][1].opType = "Conv2D"; },
       TUNE_ERR_INVALID,
       {"taskTBEList[2].size[1] is not same to the taskTBEList[0].size[2]",
        "the taskTBEList is invalid, ret:1", "GetTBETime failed, ret:1"}},
      {"loop 2 names position 1 differently",
       [](Loops &l) { l[2][1].opName = "g2"; },
       TUNE_ERR_INVALID,
       {"Current Qorv Run Loop[4]",
        "taskTBEList[2][1].opName[g2] is not same to the taskTBEList[0][1].opName[g1]",
        "GetTBETime failed, ret:1"},
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Log().Reset();
    Log().EnableOnly({kInfo, kWarning, kError});
    Loops loops = WellFormed(4, 2);
    c.change(loops);
    std::vector<BPTimeInfo> result;
    EXPECT_EQ(GetBPTimeFromProfiling(loops, result), c.code);
    EXPECT_THAT(Messages(), ElementsAreArray(c.messages));
    EXPECT_EQ(result.size(), c.entries);
  }
}

TEST_F(ProfilingAnalysisTest, ExtractionChainNamesEachFunction) {
  Loops loops = WellFormed(4, 2);
  // Task 0 of loop 3 runs from 3 to 13, hence the 13 in the message.
  loops[3][1].taskStartTime = 0;
  std::vector<BPTimeInfo> result;
  EXPECT_EQ(GetBPTimeFromProfiling(loops, result), TUNE_ERR_INVALID);
  // The second and third lines have the same text but come from different callers, so only the
  // function field tells the levels of the chain apart.
  EXPECT_THAT(Messages(), ElementsAre("taskStartTime[0] < the pre taskStartTime[13], invliad",
                                      "GetTBETime failed, ret:1", "GetTBETime failed, ret:1"));
  EXPECT_THAT(Functions(),
              ElementsAre("GetTBETime", "GetAndCheckTBETime", "GetBPTimeFromProfiling"));
  EXPECT_THAT(Levels(), ElementsAre(kError, kError, kError));
}

}  // namespace
