// The join of summary rows with estimated times, and the pipeline that runs
// analysis, summary reading and join for one work directory.
#include <gmock/gmock.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/globals.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "vemra/gradient_split_tune.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One line per record: op|group|type|time|size|graph|index.
std::vector<std::string> Records(const std::vector<GradientInfo> &records) {
  // Turns each record into one string, so a failed ElementsAre prints readable lines and the tests
  // need no equality operator on GradientInfo.
  std::vector<std::string> lines;
  for (const GradientInfo &r : records) {
    lines.push_back(r.opName + "|" + r.groupName + "|" + r.dataType + "|" + std::to_string(r.time) +
                    "|" + std::to_string(r.gradientSize) + "|" + std::to_string(r.graphId) + "|" +
                    std::to_string(r.index));
  }
  return lines;
}

// ---------------------------------------------------------------------------
// GetGradientInfo

class GradientInfoTest : public vemra_test::LogCaptureTest {};

// Every field differs between the three nodes, so a record that took its size, type or graph id
// from the wrong node would show in the expected strings.
const std::vector<GradientNode> kNodesPQR = {
    {"P", "gp", "float16", 100, 1}, {"Q", "gq", "float32", 200, 2}, {"R", "gr", "int8", 300, 3}};

// The order of the time list R, P, Q decides the order of the output, not the node order P, Q, R.
// The index is the position in the time list: R gets 0 although the output already holds one
// record. The log lines come from the whole output, so the earlier record is logged too.
TEST_F(GradientInfoTest, FollowsTheTimeListAndLogsEveryRecordOfTheOutput) {
  std::vector<GradientInfo> out = {{"old", "g", "t", 1, 2, 3, 9}};
  ASSERT_EQ(GetGradientInfo(kNodesPQR, {{"R", 30}, {"P", 10}, {"Q", 20}}, out), TUNE_OK);
  EXPECT_THAT(Records(out), ElementsAre("old|g|t|1|2|3|9", "R|gr|int8|30|300|3|0",
                                        "P|gp|float16|10|100|1|1", "Q|gq|float32|20|200|2|2"));
  EXPECT_THAT(
      Messages(),
      ElementsAre(
          "[GradientInfo] opName[old] groupName[g] dataType[t] time[1] gradientSize[2] graphId[3] "
          "index[9]",
          "[GradientInfo] opName[R] groupName[gr] dataType[int8] time[30] gradientSize[300] "
          "graphId[3] index[0]",
          "[GradientInfo] opName[P] groupName[gp] dataType[float16] time[10] gradientSize[100] "
          "graphId[1] index[1]",
          "[GradientInfo] opName[Q] groupName[gq] dataType[float32] time[20] gradientSize[200] "
          "graphId[2] index[2]"));
  EXPECT_THAT(Levels(), ElementsAre(vemra_test::kInfo, vemra_test::kInfo, vemra_test::kInfo,
                                    vemra_test::kInfo));
  EXPECT_EQ(Lines()[0].Function(), "GetGradientInfo");
}

// A signed format would print both maxima as -1; the expected text holds the full unsigned values
// of the 64-bit and 32-bit fields.
TEST_F(GradientInfoTest, UnsignedFieldsAreLoggedUnsigned) {
  std::vector<GradientInfo> out;
  ASSERT_EQ(GetGradientInfo({{"P", "g", "t", UINT64_MAX, UINT32_MAX}}, {{"P", UINT64_MAX}}, out),
            TUNE_OK);
  EXPECT_THAT(Messages(),
              ElementsAre("[GradientInfo] opName[P] groupName[g] dataType[t] "
                          "time[18446744073709551615] gradientSize[18446744073709551615] "
                          "graphId[4294967295] index[0]"));
}

// A node is not used up by a match: both times named P take the first node, and the second one is
// never reached. Two nodes against two times keeps the count check satisfied.
TEST_F(GradientInfoTest, FirstNodeOfANameWins) {
  std::vector<GradientInfo> out;
  ASSERT_EQ(GetGradientInfo({{"P", "first", "t", 1, 1}, {"P", "second", "t", 2, 2}},
                            {{"P", 10}, {"P", 20}}, out),
            TUNE_OK);
  EXPECT_THAT(Records(out), ElementsAre("P|first|t|10|1|1|0", "P|first|t|20|1|1|1"));
}

// P, Q and R could all be joined, so a lookup before the count check would leave three new
// records. The untouched output and the single error line show that the counts are compared first.
// This failure returns TUNE_ERR_DATA, while a failed lookup returns TUNE_ERR_INVALID.
TEST_F(GradientInfoTest, CountMismatchFailsBeforeAnyLookup) {
  std::vector<GradientInfo> out = {{"old", "g", "t", 1, 2, 3, 9}};
  EXPECT_EQ(GetGradientInfo(kNodesPQR, {{"P", 1}, {"Q", 2}, {"R", 3}, {"X", 4}}, out),
            TUNE_ERR_DATA);
  EXPECT_THAT(Records(out), ElementsAre("old|g|t|1|2|3|9"));
  EXPECT_THAT(Messages(), ElementsAre("GraNode size[3] and BpTimeInfo size[4] are not match"));
  EXPECT_THAT(Levels(), ElementsAre(vemra_test::kError));
}

// The duplicate P makes the counts equal at 3, so the lookup is reached and only R fails. The two
// records joined before it stay in the output, but record lines are written only after all lookups
// succeeded. Q has index 1 from the time list although its node is at position 2.
TEST_F(GradientInfoTest, FailedLookupKeepsTheRecordsBeforeItAndLogsNoRecord) {
  std::vector<GradientInfo> out;
  EXPECT_EQ(
      GetGradientInfo({{"P", "g1", "t", 1, 1}, {"P", "g2", "t", 2, 2}, {"Q", "g3", "t", 3, 3}},
                      {{"P", 10}, {"Q", 20}, {"R", 30}}, out),
      TUNE_ERR_INVALID);
  EXPECT_THAT(Records(out), ElementsAre("P|g1|t|10|1|1|0", "Q|g3|t|20|3|3|1"));
  EXPECT_THAT(Messages(), ElementsAre("Can't find opName[R] in Gradient Node"));
}

TEST_F(GradientInfoTest, NamesMatchOnlyWhole) {
  // The names cover case, a trailing carriage return, a leading space, a longer name with P as its
  // prefix, and an empty name. The log is reset in each round so that only that round's message is
  // compared.
  for (const char *name : {"p", "P\r", " P", "PP", ""}) {
    SCOPED_TRACE(name);
    vemra_test::LogCapture::Get().Reset();
    std::vector<GradientInfo> out;
    EXPECT_EQ(GetGradientInfo({{"P", "g", "t", 1, 1}}, {{name, 10}}, out), TUNE_ERR_INVALID);
    EXPECT_THAT(Messages(),
                ElementsAre(std::string("Can't find opName[") + name + "] in Gradient Node"));
  }
}

// Zero nodes match zero times, so the join itself accepts empty input. GetGradientNode still fails
// for an empty task list, because its analysis step refuses it earlier.
TEST_F(GradientInfoTest, EmptyListsSucceedSilently) {
  std::vector<GradientInfo> out;
  EXPECT_EQ(GetGradientInfo({}, {}, out), TUNE_OK);
  EXPECT_THAT(out, IsEmpty());
  EXPECT_THAT(Lines(), IsEmpty());
}

// ---------------------------------------------------------------------------
// GetGradientNode

using Profiling = std::vector<std::vector<ProfilingMetric>>;

// Four equal loops of model "m": an unrelated task, then one redirect task per
// name. Redirect k starts 10 * k after the previous one ended, so the times
// are 100 (the first start stamp), then 10, 20, ...
Profiling ValidProfiling(const std::vector<std::string> &redirects) {
  // The Conv2D task starts at 0 and comes first. If it were taken for a redirect task, the first
  // time would be 0 instead of 100.
  std::vector<ProfilingMetric> loop = {{"m", "prepare", "Conv2D", 0, 50}};
  uint64_t start = 100;
  for (size_t k = 0; k < redirects.size(); ++k) {
    // With three names the tasks run 100 to 105, 115 to 120 and 140 to 145, which gives the times
    // 100, 10 and 20.
    if (k > 0) start += 10 * k;
    loop.push_back({"m", redirects[k], "TensorRedirect", start, start + 5});
    start += 5;
  }
  // The estimate leaves out the three largest values of a position, so four loops are the fewest
  // that leave one. Equal loops also keep the deviation at zero, so no warning is due.
  return Profiling(4, loop);
}

// Expected paths go through realpath as well, because the temporary directory may itself lie
// behind a link.
std::string Resolved(const std::string &path) {
  char buffer[PATH_MAX] = {};
  EXPECT_NE(realpath(path.c_str(), buffer), nullptr) << path;
  return buffer;
}

// `dir` lengthened with "/." components to exactly `length` bytes.
std::string Padded(const std::string &dir, size_t length) {
  // Neither "/." nor a final "/" changes which directory is meant. From 10 bytes to 15 the loop
  // reaches 12 and 14, and the single slash fills the last byte.
  std::string path = dir;
  while (path.size() + 2 <= length) path += "/.";
  if (path.size() < length) path += "/";
  return path;
}

// The limit stands in the message as the literal text "(PATH_MAX)", not as a number, and the same
// message serves for too long and for unresolvable paths.
std::string PathError(const std::string &work_path) {
  return "path_len > (PATH_MAX) or workPath[" + work_path + "] is invalid";
}

// The rows are in the opposite order to the redirect tasks, so the result shows that the times set
// the order. The last row belongs to graph n; if it were kept, three nodes would face two times
// and the join would fail.
const char kSummary[] =
    "trace_node_name,group_name,data_type,gradient_size(byte),graph_id\n"
    "g1,group1,float32,2048,m\n"
    "g0,group0,float16,1024,m\n"
    "g1,other_model,float32,1,n\n";

// The summary reader compares graph cells with the global g_modelName, so the fixture sets it to
// the "m" used by the profiling data and the summaries, and puts the old value back for later
// tests.
class GradientNodeTest : public vemra_test::LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    Log().EnableOnly({});  // error lines only: the failure chain
    saved_model_name_ = g_modelName;
    g_modelName = "m";
  }
  void TearDown() override { g_modelName = saved_model_name_; }

  vemra_test::TempDir dir_;

 private:
  std::string saved_model_name_;
};

TEST_F(GradientNodeTest, WorkPathThatCannotBeResolvedFailsBeforeTheAnalysis) {
  // An empty task list would make the analysis log a line of its own.
  const std::string paths[] = {Padded(dir_.path(), PATH_MAX + 1), dir_.Path("missing"), "",
                               dir_.Path("missing/..")};
  // The lengths and names cover one byte above the limit, an absent entry, an empty path, and
  // "missing/..", which cancels out as text but cannot be resolved because its first component
  // does not exist.
  for (const std::string &path : paths) {
    SCOPED_TRACE(path.size() > 200 ? "long path" : path);
    vemra_test::LogCapture::Get().Reset();
    // Reset switches every level on again, so the restriction to error lines has to be repeated
    // after it.
    Log().EnableOnly({});
    std::vector<GradientInfo> out = {{"old", "g", "t", 1, 2, 3, 9}};
    EXPECT_EQ(GetGradientNode({}, path, out), TUNE_ERR_INVALID);
    EXPECT_THAT(Records(out), ElementsAre("old|g|t|1|2|3|9"));
    EXPECT_THAT(Messages(), ElementsAre(PathError(path)));
    EXPECT_EQ(Lines()[0].Function(), "GetGradientNode");
  }
}

// The limit is inclusive: 4096 bytes pass and 4097 fail. Success of the path step is seen from the
// next step's error, since the empty task list stops the analysis.
TEST_F(GradientNodeTest, WorkPathOfExactly4096BytesIsResolved) {
  const std::string path = Padded(dir_.path(), PATH_MAX);
  ASSERT_EQ(path.size(), 4096u);
  std::vector<GradientInfo> out;
  EXPECT_EQ(GetGradientNode({}, path, out), TUNE_ERR_INVALID);
  EXPECT_THAT(Messages(), ElementsAre("taskProfilingList is invalid para",
                                      "GetBPTimeFromProfiling failed, ret:1"));
}

TEST_F(GradientNodeTest, FailedAnalysisStopsBeforeTheSummaryIsRead) {
  // No summary file: reading it would add the open failure.
  struct Case {
    const char *name;
    Profiling profiling;
    std::vector<std::string> messages;
  };
  Profiling no_redirect = ValidProfiling({"g0"});
  // Entry 0 of each loop is the Conv2D task, so entry 1 is the redirect. One loop without a
  // redirect task is enough to fail.
  no_redirect[2][1].opType = "Tensorredirect";
  const Case cases[] = {
      {"empty", {}, {"taskProfilingList is invalid para", "GetBPTimeFromProfiling failed, ret:1"}},
      {"loop without redirect task",
       no_redirect,
       {"can't not find TensorRedirect, error!", "GetBPTimeFromProfiling failed, ret:4"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vemra_test::LogCapture::Get().Reset();
    Log().EnableOnly({});
    std::vector<GradientInfo> out = {{"old", "g", "t", 1, 2, 3, 9}};
    // The analysis codes 1 and 4 appear only in the log line; the caller gets TUNE_ERR_INVALID for
    // both.
    EXPECT_EQ(GetGradientNode(c.profiling, dir_.path(), out), TUNE_ERR_INVALID);
    EXPECT_THAT(Records(out), ElementsAre("old|g|t|1|2|3|9"));
    EXPECT_THAT(Messages(), ::testing::ElementsAreArray(c.messages));
  }
}

// No summary exists, so the open error reveals the path that was built. A regular file as work
// path resolves without error and fails only at the open. The root yields a double slash because
// "/" is joined with "/gradient_summary.csv"; that case is left out if the root really holds such
// a file.
TEST_F(GradientNodeTest, SummaryIsLookedForInTheResolvedDirectory) {
  const std::string real = dir_.MakeDir("real");
  const std::string link = dir_.Path("link");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  const std::string file = dir_.Write("a_file", "not a directory");
  struct Case {
    std::string work_path;
    std::string summary_path;
  };
  std::vector<Case> cases = {
      {real, Resolved(real) + "/gradient_summary.csv"},
      {link, Resolved(real) + "/gradient_summary.csv"},
      {real + "/../real/.", Resolved(real) + "/gradient_summary.csv"},
      {file, Resolved(file) + "/gradient_summary.csv"},
  };
  if (access("/gradient_summary.csv", F_OK) != 0) {
    cases.push_back({"/", "//gradient_summary.csv"});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.work_path);
    vemra_test::LogCapture::Get().Reset();
    Log().EnableOnly({});
    std::vector<GradientInfo> out = {{"old", "g", "t", 1, 2, 3, 9}};
    EXPECT_EQ(GetGradientNode(ValidProfiling({"g0"}), c.work_path, out), TUNE_ERR_INVALID);
    EXPECT_THAT(Records(out), ElementsAre("old|g|t|1|2|3|9"));
    EXPECT_THAT(Messages(), ElementsAre("open file:" + c.summary_path + " failed",
                                        "FileStreamRead failed, ret:3"));
  }
}

// Changes the working directory for the scope.
class WorkingDirectory {
 public:
  // The old directory is stored as an absolute path before chdir, so the way back does not depend
  // on the new directory.
  explicit WorkingDirectory(const std::string &dir) : saved_(Resolved(".")) {
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~WorkingDirectory() { EXPECT_EQ(chdir(saved_.c_str()), 0); }

 private:
  std::string saved_;
};

TEST_F(GradientNodeTest, JoinsTimesAndRowsThroughLinksAndRelativePaths) {
  dir_.MakeDir("run");
  dir_.Write("run/gradient_summary.csv", kSummary);
  ASSERT_EQ(symlink("run", dir_.Path("link").c_str()), 0);
  // This local is destroyed at the end of the test body, before the fixture's dir_, so the process
  // has left the directory by then.
  WorkingDirectory cwd(dir_.path());
  for (const char *work_path : {"run", "./link", "link/", "run/../run"}) {
    SCOPED_TRACE(work_path);
    vemra_test::LogCapture::Get().Reset();
    Log().EnableOnly({});
    std::vector<GradientInfo> out = {{"old", "g", "t", 1, 2, 3, 9}};
    EXPECT_EQ(GetGradientNode(ValidProfiling({"g0", "g1"}), work_path, out), TUNE_OK);
    // Graph id 0 is the conversion of the text "m", which has no digits. The new indexes start at
    // 0 after the old record.
    EXPECT_THAT(Records(out), ElementsAre("old|g|t|1|2|3|9", "g0|group0|float16|100|1024|0|0",
                                          "g1|group1|float32|10|2048|0|1"));
    EXPECT_THAT(Lines(), IsEmpty());
  }
}

TEST_F(GradientNodeTest, FailedJoinIsReportedWithItsCode) {
  struct Case {
    const char *summary;
    std::vector<std::string> records;  // appended before the failure
    std::vector<std::string> messages;
  };
  // In the first case the filter drops g1, leaving one node for two times. In the second G1
  // differs in case, so g0 is joined first and stays. Its group and type columns are absent and
  // fall back to cell 0, "g0"; the size comes from the same cell and converts to 0.
  const Case cases[] = {
      {"trace_node_name,graph_id\ng0,m\ng1,n\n",
       {},
       {"GraNode size[1] and BpTimeInfo size[2] are not match", "GetGradientInfo failed, ret:4"}},
      {"trace_node_name,graph_id\ng0,m\nG1,m\n",
       {"g0|g0|g0|100|0|0|0"},
       {"Can't find opName[g1] in Gradient Node", "GetGradientInfo failed, ret:1"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.summary);
    vemra_test::LogCapture::Get().Reset();
    Log().EnableOnly({});
    dir_.Write("gradient_summary.csv", c.summary);
    std::vector<GradientInfo> out;
    EXPECT_EQ(GetGradientNode(ValidProfiling({"g0", "g1"}), dir_.path(), out), TUNE_ERR_INVALID);
    EXPECT_THAT(Records(out), ::testing::ElementsAreArray(c.records));
    EXPECT_THAT(Messages(), ::testing::ElementsAreArray(c.messages));
  }
}

}  // namespace
