// A whole tuning through the shared library, as a host runs it: profiled
// loops and a work directory in, the tune bank's fusion library file patched.
#include <gmock/gmock.h>
#include <stdlib.h>
#include <vemra/gradient_split_tune.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::Contains;
using vemra_test::kInfo;

class HostTuningTest : public vemra_test::LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    setenv("VEMRA_SOC_VERSION", "Ascend910B", 1);
    setenv("TUNE_BANK_PATH", bank_.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VEMRA_SOC_VERSION");
    unsetenv("TUNE_BANK_PATH");
  }

  vemra_test::TempDir work_;
  vemra_test::TempDir bank_;
};

// Five loops of one model; each loop runs two gradients' redirect tasks with
// other work around them. Per position the three largest loop values are
// dropped: times 100 (start stamps 100..104) and 20 (gaps 20..24).
std::vector<std::vector<ProfilingMetric>> FiveLoops() {
  std::vector<std::vector<ProfilingMetric>> loops;
  for (uint64_t l = 0; l < 5; ++l) {
    loops.push_back({
        {"net", "conv", "Conv2D", 10, 90},
        {"net", "grad/conv_w", "TensorRedirect", 100 + l, 150},
        {"net", "relu", "Relu", 150, 160},
        {"net", "grad/fc_w", "TensorRedirect", 170 + l, 200},
    });
  }
  return loops;
}

TEST_F(HostTuningTest, AWholeTuningPatchesTheWaitingEntriesOfTheTuneBank) {
  vemra_test::WriteFile(work_.Path("gradient_summary.csv"),
                        "trace_node_name,group_name,data_type,gradient_size(byte),graph_id\n"
                        "grad/fc_w,hccl_world_group,float16,2048,net\n"
                        "grad/conv_w,hccl_world_group,float32,65536,net\n");
  const std::string library = bank_.Path("Ascend910B_gradient_fusion.json");
  vemra_test::WriteFile(library, R"([
  {"modelName": "net", "modelvalue": {"gradientSize": [0, 0, 0, 0, 0], "gradientTime": [1, 2]}},
  {"modelName": "old", "modelvalue": {"gradientSize": [8], "gradientTime": [9]}}
]
)");
  Log().EnableOnly({kInfo});

  EXPECT_EQ(VemraGradientFusionTune(FiveLoops(), work_.path()), TUNE_OK);
  const std::string patched =
      R"([{"modelName":"net","modelvalue":{"gradientSize":[65536,2048],"gradientTime":[100,20]}},)"
      R"({"modelName":"old","modelvalue":{"gradientSize":[8],"gradientTime":[9]}}])";
  EXPECT_EQ(vemra_test::ReadFile(library), patched);
  EXPECT_EQ(Lines().front().Message(), "Start gradient auto tuning.");
  EXPECT_EQ(Lines().back().Message(), "[GradientFusionTune]Fusion tune run success.");
  EXPECT_THAT(Messages(), Contains("[GradientInfo] opName[grad/conv_w] groupName[hccl_world_group] "
                                   "dataType[float32] time[100] gradientSize[65536] graphId[0] "
                                   "index[0]"));

  // Nothing waits any more: a second run rewrites the same bytes.
  EXPECT_EQ(VemraGradientFusionTune(FiveLoops(), work_.path()), TUNE_OK);
  EXPECT_EQ(vemra_test::ReadFile(library), patched);
}

TEST_F(HostTuningTest, AFailingRunReturnsOneOfTheHostCodes) {
  const std::string library = bank_.Path("Ascend910B_gradient_fusion.json");
  vemra_test::WriteFile(library, "[] trailing");
  vemra_test::WriteFile(work_.Path("gradient_summary.csv"),
                        "trace_node_name,gradient_size(byte),graph_id\n"
                        "grad/conv_w,1,net\n"
                        "grad/fc_w,2,net\n");
  EXPECT_EQ(VemraGradientFusionTune({}, work_.path()), TUNE_ERR_INVALID);
  EXPECT_EQ(VemraGradientFusionTune(FiveLoops(), work_.path()), TUNE_ERR_FILE);
  EXPECT_EQ(Lines().back().Message(),
            "[Read][File]load file[" + library + "] to json fail. please check json file!");
  EXPECT_EQ(vemra_test::ReadFile(library), "[] trailing");
}

}  // namespace
