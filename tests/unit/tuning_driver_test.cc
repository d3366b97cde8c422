// The entry point: the profiling dump, the model name, the failure chain and
// a whole run against a temporary work directory and tune bank.
#include <gmock/gmock.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "src/fusion_update.h"
#include "src/globals.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "vemra/gradient_split_tune.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using vemra_test::kDebug;
using vemra_test::kError;
using vemra_test::kInfo;

using Loops = std::vector<std::vector<ProfilingMetric>>;

constexpr const char *kSuccess = "[GradientFusionTune]Fusion tune run success.";
const std::string kWaiting = R"([{"modelvalue":{"gradientTime":[0,0,0,0,0],"mode":1}}])";
// Sizes and times stand in task order g0, g1, g2. The sizes come from the m1 rows of the fixture's
// summary, which lists g2 first, so an update that kept the row order of that file would give 512,
// 4096, 1024. The five waiting zeros give way to three times, and mode stays as it was.
const std::string kPatched =
    R"([{"modelvalue":{"gradientSize":[4096,1024,512],"gradientTime":[120,45,30],"mode":1}}])";

// Four identical loops with three gradients g0, g1, g2 whose estimated times
// are 120, 45 and 30, and another task between them.
Loops FourLoops() {
  // Each time is the start of a redirect task minus the end of the redirect task before it, or
  // minus 0 for the first: g0 gives 120 - 0 = 120, g1 gives 245 - 200 = 45 and g2 gives 330 - 300
  // = 30. The Mul task ends at 210, so measuring g1 from it would give 35 and fail the comparison
  // with kPatched.
  const std::vector<ProfilingMetric> loop = {
      {"m1", "g0", "TensorRedirect", 120, 200},
      {"m1", "mul", "Mul", 200, 210},
      {"m1", "g1", "TensorRedirect", 245, 300},
      {"m1", "g2", "TensorRedirect", 330, 400},
  };
  return Loops(4, loop);
}

using vemra_test::ScopedEnv;

// Gives each test a work directory with a gradient summary and a separate tune bank, and points
// the environment at them. bank_ has to stay declared before bank_path_, since members are built
// in declaration order and bank_path_ is initialised from bank_.path(). The library file is not
// created here, so a test that has to get past the path search writes it first.
class TuningDriverTest : public vemra_test::LogCaptureTest {
 protected:
  TuningDriverTest()
      : soc_("VEMRA_SOC_VERSION", "S1"), bank_path_("TUNE_BANK_PATH", bank_.path().c_str()) {
    // The row of model "other" gives g1 the size 7: a lookup by gradient name alone could take it
    // instead of 1024.
    vemra_test::WriteFile(work_.Path("gradient_summary.csv"),
                          "graph_id,trace_node_name,group_name,data_type,gradient_size(byte)\n"
                          "m1,g2,grp,float16,512\n"
                          "other,g1,grp,float16,7\n"
                          "m1,g0,grp,float32,4096\n"
                          "m1,g1,grp,float16,1024\n");
    // No profile in these tests uses this name, so an untouched global can be told from one that
    // the run has set.
    g_modelName = "previous";
  }

  std::string Library() const { return bank_.Path("S1_gradient_fusion.json"); }
  int Tune(const Loops &loops) { return VemraGradientFusionTune(loops, work_.path()); }
  // Lines written under the entry point's name.
  std::vector<vemra_test::LogLine> OwnLines() const {
    std::vector<vemra_test::LogLine> own;
    for (const vemra_test::LogLine &line : Lines()) {
      if (line.Function() == "VemraGradientFusionTune") own.push_back(line);
    }
    return own;
  }

  vemra_test::TempDir work_;
  vemra_test::TempDir bank_;
  ScopedEnv soc_;
  ScopedEnv bank_path_;
};

// Loops of 3 and 5 tasks must give 8 lines, so the column count may not be taken from loop 0. The
// last start time is 2^64 - 1, which a signed or a 32-bit conversion would print wrongly. The
// missing work directory makes the run fail, which shows that the dump does not depend on the
// stages succeeding.
TEST_F(TuningDriverTest, DumpsEveryTaskOfLoopsOfDifferentLengths) {
  Loops loops(2);
  for (int col = 0; col < 3; ++col) loops[0].push_back({"m1", "a", "A", 1, 2});
  for (int col = 0; col < 4; ++col) loops[1].push_back({"m1", "b", "B", 3, 4});
  loops[1].push_back({"m2", "op", "Type", 18446744073709551615ull, 5});

  EXPECT_EQ(VemraGradientFusionTune(loops, work_.Path("missing")), TUNE_ERR_INVALID);
  std::vector<std::string> dump;
  for (const vemra_test::LogLine &line : OwnLines()) {
    if (line.level != kDebug) continue;
    EXPECT_EQ(line.format,
              "[%s:%d]%s(%d) : [GradientFusionTune][ProfilingInfo] Row[%zu] Col[%zu] "
              "modelName[%s] opType[%s]                        opName[%s] taskStart time[%llu] "
              "taskEnd time[%llu]");
    // Cuts off the task fields and leaves the row and column, whose order is compared below.
    dump.push_back(line.Message().substr(0, line.Message().find(" modelName")));
  }
  EXPECT_THAT(dump, ElementsAre("[GradientFusionTune][ProfilingInfo] Row[0] Col[0]",
                                "[GradientFusionTune][ProfilingInfo] Row[0] Col[1]",
                                "[GradientFusionTune][ProfilingInfo] Row[0] Col[2]",
                                "[GradientFusionTune][ProfilingInfo] Row[1] Col[0]",
                                "[GradientFusionTune][ProfilingInfo] Row[1] Col[1]",
                                "[GradientFusionTune][ProfilingInfo] Row[1] Col[2]",
                                "[GradientFusionTune][ProfilingInfo] Row[1] Col[3]",
                                "[GradientFusionTune][ProfilingInfo] Row[1] Col[4]"));
  EXPECT_THAT(Messages(), Contains("[GradientFusionTune][ProfilingInfo] Row[1] Col[4] "
                                   "modelName[m2] opType[Type]                        opName[op] "
                                   "taskStart time[18446744073709551615] taskEnd time[5]"));
}

TEST_F(TuningDriverTest, AsksForDebugOncePerTaskAndWritesNoDumpWhenDisabled) {
  Log().EnableOnly({kInfo});
  EXPECT_EQ(VemraGradientFusionTune(FourLoops(), work_.Path("missing")), TUNE_ERR_INVALID);
  // Four loops of four tasks give 16; asking once per loop would give 4.
  EXPECT_EQ(Log().questions(kDebug), 16);
  for (const vemra_test::LogLine &line : Lines()) EXPECT_NE(line.level, kDebug) << line.text;
  EXPECT_EQ(Lines().front().Message(), "Start gradient auto tuning.");
}

TEST_F(TuningDriverTest, ModelNameIsTakenFromTheFirstTaskBeforeAnyValidation) {
  const ProfilingMetric task = {"m9", "g0", "TensorRedirect", 1, 2};
  // The name is set even though the run then fails. In the third case loop 1 has a task, but it
  // does not stand in for the missing first task of loop 0.
  const std::pair<Loops, std::string> cases[] = {
      {{{task}}, "m9"},            // fails later: too few loops
      {{}, "previous"},            // no first task
      {{{}, {task}}, "previous"},  // loop 0 empty
  };
  for (const auto &[loops, expected] : cases) {
    // The global outlives a run, so without this reset the "m9" of the first case would still be
    // there in the second.
    g_modelName = "previous";
    EXPECT_EQ(Tune(loops), TUNE_ERR_INVALID);
    EXPECT_EQ(g_modelName, expected);
  }
}

// The code inside a stage's message and the code of the run are different things: without a tune
// bank setting the path search reports 3, yet the run returns 1. Faults in the content of the
// library make the run itself return 3.
TEST_F(TuningDriverTest, AFailingStageEndsTheRunWithItsLineAndCode) {
  struct Case {
    const char *name;
    const char *work;     // null: the prepared work directory
    const char *library;  // content of the library file; null: no file
    bool tune_bank;       // false: neither TUNE_BANK_PATH nor HOME is set
    int code;
    std::string last;  // message of the last line
  };
  const std::string library_path = Library();
  const Case cases[] = {
      {"bad work path", "/nonexistent/work", kWaiting.c_str(), true, 1,
       "[GradientFusionTune]GetGradientNode fail, ret 1"},
      {"no tune bank setting", nullptr, kWaiting.c_str(), false, 1,
       "[GradientFusionTune]GetTuneFusionPath fail, ret 3"},
      {"no library file", nullptr, nullptr, true, 1,
       "[GradientFusionTune]GetTuneFusionPath fail, ret 1"},
      {"unreadable library", nullptr, "[{", true, 3,
       "[Read][File]load file[" + library_path + "] to json fail. please check json file!"},
      {"library of another shape", nullptr, "{\"a\":1}", true, 3,
       "[Read][File]file[" + library_path +
           "] is not a gradient fusion library: [json.exception.type_error.305] cannot use "
           "operator[] with a numeric argument with object"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Log().Reset();
    // Removes the library written for the case before, so that a null library really means no
    // file.
    std::remove(library_path.c_str());
    if (c.library != nullptr) vemra_test::WriteFile(library_path, c.library);
    // Declared outside the if, so that the changed environment lasts through the run below and
    // ends with this iteration.
    std::optional<ScopedEnv> no_bank, no_home;
    if (!c.tune_bank) {
      no_bank.emplace("TUNE_BANK_PATH", nullptr);
      no_home.emplace("HOME", nullptr);
    }
    const std::string work = c.work == nullptr ? work_.path() : c.work;

    EXPECT_EQ(VemraGradientFusionTune(FourLoops(), work), c.code);
    ASSERT_FALSE(Lines().empty());
    EXPECT_EQ(Lines().back().Message(), c.last);
    EXPECT_EQ(Lines().back().level, kError);
    EXPECT_EQ(Lines().back().Function(), "VemraGradientFusionTune");
    EXPECT_THAT(Messages(), Not(Contains(kSuccess)));
    // A run that fails must leave the library exactly as it was written above.
    if (c.library != nullptr) {
      EXPECT_EQ(vemra_test::ReadFile(library_path), c.library);
    }
  }
}

TEST_F(TuningDriverTest, AFailedWriteEndsTheRunWithCodeThreeAndNoSuccessLine) {
  vemra_test::WriteFile(Library(), kWaiting);
  // Starts from the system's operations and replaces fsync alone, so the failure comes from the
  // write and not from reading the library.
  vemra::FileOps failing = vemra::SystemFileOps();
  failing.fsync = [](int) {
    errno = EIO;
    return -1;
  };
  const vemra::FileOps saved = vemra::SetFileOps(failing);
  const int result = Tune(FourLoops());
  // Put back before the first expectation, so that the checks below and later tests work with the
  // operations that were set before.
  vemra::SetFileOps(saved);

  EXPECT_EQ(result, TUNE_ERR_FILE);
  EXPECT_EQ(Lines().back().Message(), "[Write][File]write file[" + Library() +
                                          "] fail: " + std::strerror(EIO) + ", file unchanged.");
  EXPECT_THAT(Messages(), Not(Contains(kSuccess)));
  EXPECT_EQ(vemra_test::ReadFile(Library()), kWaiting);
}

TEST_F(TuningDriverTest, ASuccessfulRunPatchesTheLibraryBetweenStartAndSuccessLines) {
  vemra_test::WriteFile(Library(), kWaiting);
  // With info alone enabled the task dump stays out, which leaves the start and success lines as
  // the entry point's own.
  Log().EnableOnly({kInfo});

  EXPECT_EQ(Tune(FourLoops()), TUNE_OK);
  EXPECT_EQ(vemra_test::ReadFile(Library()), kPatched);
  EXPECT_EQ(g_modelName, "m1");
  std::vector<std::string> own;
  for (const vemra_test::LogLine &line : OwnLines()) {
    EXPECT_EQ(line.level, kInfo) << line.text;
    own.push_back(line.Message());
  }
  EXPECT_THAT(own, ElementsAre("Start gradient auto tuning.", kSuccess));
  EXPECT_EQ(Lines().front().Message(), "Start gradient auto tuning.");
  EXPECT_EQ(Lines().back().Message(), kSuccess);
  EXPECT_GT(Lines().size(), 2u) << "the stages write their own info lines in between";
}

}  // namespace
