// The entry point scans the tasks for the analysis while it dumps them. The
// lines and codes of the stages must be exactly those of the same stages
// called on their own, which scan the tasks themselves.
#include <gmock/gmock.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "src/globals.h"
#include "src/profiling_analysis.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "vemra/gradient_split_tune.h"

namespace {

using ::testing::ElementsAreArray;
using vemra_test::kDebug;

using Loops = std::vector<std::vector<ProfilingMetric>>;

constexpr const char *kEntry = "VemraGradientFusionTune";

// `loops` loops of a "Mul" task before each of the redirect tasks g0, g1,
// g2, with steady gaps.
Loops Profile(int loops) {
  Loops result(loops);
  for (int l = 0; l < loops; ++l) {
    for (int m = 0; m < 3; ++m) {
      const uint64_t start = 1000 * m + l;
      result[l].push_back({"m1", "mul" + std::to_string(m), "Mul", start, start + 5});
      result[l].push_back(
          {"m1", "g" + std::to_string(m), "TensorRedirect", start + 10, start + 20});
    }
  }
  return result;
}

struct Case {
  const char *name;
  Loops loops;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"well formed", Profile(5)});
  cases.push_back({"empty list", {}});
  Loops first_empty = Profile(4);
  first_empty[0].clear();
  cases.push_back({"loop 0 empty", first_empty});
  Loops later_empty = Profile(5);
  later_empty[2].clear();
  cases.push_back({"loop 2 empty", later_empty});
  Loops foreign = Profile(6);
  foreign[3][4].modelName = "m2";  // a non-redirect task
  cases.push_back({"foreign model in loop 3", foreign});
  Loops foreign_last = Profile(4);
  foreign_last[0].back().modelName = "m1 ";
  cases.push_back({"foreign model at the end of loop 0", foreign_last});
  Loops no_redirect_then_foreign = Profile(5);
  for (ProfilingMetric &task : no_redirect_then_foreign[1]) {
    if (task.opType == "TensorRedirect") task.opType = "Tensorredirect";
  }
  no_redirect_then_foreign[2][0].modelName = "m2";
  cases.push_back({"loop 1 without redirect, loop 2 foreign", no_redirect_then_foreign});
  Loops foreign_without_redirect = no_redirect_then_foreign;
  foreign_without_redirect[1][5].modelName = "m2";
  cases.push_back({"loop 1 foreign and without redirect", foreign_without_redirect});
  cases.push_back({"three loops", Profile(3)});
  Loops renamed = Profile(5);
  renamed[2][3].opName = "g1x";
  cases.push_back({"op name differs in loop 2", renamed});
  Loops early = Profile(5);
  early[4][3].taskStartTime = early[4][1].taskEndTime - 1;
  cases.push_back({"redirect task starting early", early});
  Loops uneven = Profile(5);
  uneven[1].push_back({"m1", "extra", "Add", 9000, 9001});
  cases.push_back({"loops of different lengths", uneven});
  Loops other_summary_name = Profile(5);
  for (std::vector<ProfilingMetric> &loop : other_summary_name) loop[5].opName = "g9";
  cases.push_back({"gradient missing from the summary", other_summary_name});
  return cases;
}

class RedirectScanTest : public vemra_test::LogCaptureTest {
 protected:
  RedirectScanTest() {
    unsetenv("VEMRA_SOC_VERSION");
    work_.Write("gradient_summary.csv",
                "graph_id,trace_node_name,group_name,data_type,gradient_size(byte)\n"
                "m1,g0,grp,float32,4096\n"
                "m1,g1,grp,float16,1024\n"
                "m1,g2,grp,float16,512\n");
  }

  // Every captured line as "function|level|message".
  static std::vector<std::string> Described(const std::vector<vemra_test::LogLine> &lines) {
    std::vector<std::string> described;
    for (const vemra_test::LogLine &line : lines) {
      described.push_back(line.Function() + "|" + std::to_string(line.level) + "|" +
                          line.Message());
    }
    return described;
  }

  vemra_test::TempDir work_;
};

TEST_F(RedirectScanTest, EntryPointStagesWriteWhatTheStagesWriteAlone) {
  for (const Case &c : Cases()) {
    SCOPED_TRACE(c.name);
    // The stage alone, with the model name the entry point would set.
    vemra_test::LogCapture::Get().Reset();
    if (!c.loops.empty() && !c.loops[0].empty()) g_modelName = c.loops[0][0].modelName;
    std::vector<GradientInfo> alone_records;
    const int alone_ret = GetGradientNode(c.loops, work_.path(), alone_records);
    const std::vector<std::string> alone = Described(Lines());

    // The entry point: its start line and dump, then the stage's lines and,
    // on failure, its own line with the stage's code.
    vemra_test::LogCapture::Get().Reset();
    const int ret = VemraGradientFusionTune(c.loops, work_.path());
    std::vector<vemra_test::LogLine> dump;
    std::vector<vemra_test::LogLine> stage;
    for (const vemra_test::LogLine &line : Lines()) {
      if (line.Function() == kEntry && line.level == kDebug) {
        dump.push_back(line);
      } else if (line.Function() != kEntry) {
        stage.push_back(line);
      }
    }
    size_t tasks = 0;
    for (const std::vector<ProfilingMetric> &loop : c.loops) tasks += loop.size();
    EXPECT_EQ(dump.size(), tasks);
    EXPECT_GE(Log().questions(kDebug), static_cast<int>(tasks));

    const std::vector<std::string> described = Described(stage);
    ASSERT_GE(described.size(), alone.size());
    EXPECT_THAT(std::vector<std::string>(described.begin(), described.begin() + alone.size()),
                ElementsAreArray(alone));
    if (alone_ret != TUNE_OK) {
      EXPECT_EQ(ret, TUNE_ERR_INVALID);
      EXPECT_EQ(Lines().back().Message(),
                "[GradientFusionTune]GetGradientNode fail, ret " + std::to_string(alone_ret));
    } else {
      // No SoC version is set: the path search fails after the stage.
      EXPECT_EQ(alone_records.size(), 3u);
      EXPECT_THAT(Lines().back().Message(),
                  ::testing::StartsWith("[GradientFusionTune]GetTuneFusionPath fail, ret "));
    }
  }
}

}  // namespace
