#include "src/tuning_driver.h"

#include "src/fusion_update.h"
#include "src/globals.h"
#include "src/gradient_matching.h"
#include "src/log.h"
#include "vemra/gradient_split_tune.h"

namespace vemra {
namespace {

constexpr char kLogFunction[] = "VemraGradientFusionTune";

// The entry point up to the gradient records: the start line, the dump of
// the tasks, the model name and GetGradientNode(), with the entry point's
// lines.
int GatherGradients(const ProfileTasks &tasks, const std::string &workPath,
                    std::vector<GradientInfo> &gradientInfo, AnalysisDetail *detail) {
  VEMRA_LOG_IF_ENABLED(platform::kLogInfo, kLogFunction, "Start gradient auto tuning.");
  // Set before anything is validated: the summary reader filters by it, and
  // it stays set when a later stage fails.
  const auto set_model_name = [&tasks] {
    if (tasks.modelName() != nullptr) g_modelName = *tasks.modelName();
  };
  int ret;
  if (tasks.redirectsOnly()) {
    set_model_name();
    ret = GetGradientNode(tasks, workPath, gradientInfo, detail);
  } else {
    // The dump walks every task; the analysis's scan runs in the same walk,
    // so that the analysis reads no task again. The scan writes nothing: the
    // analysis reports its findings in the usual order. Released once the
    // analysis has used it.
    const std::vector<std::vector<ProfilingMetric>> &taskProfilingList = tasks.lists();
    RedirectScan scan(taskProfilingList);
    for (size_t row = 0; row < taskProfilingList.size(); ++row) {
      scan.ScanLoop(row, [row](size_t col, const ProfilingMetric &task) {
        VEMRA_LOG_IF_ENABLED(
            platform::kLogDebug, kLogFunction,
            "[GradientFusionTune][ProfilingInfo] Row[%zu] Col[%zu] modelName[%s] opType[%s]"
            "                        opName[%s] taskStart time[%llu] taskEnd time[%llu]",
            row, col, task.modelName.c_str(), task.opType.c_str(), task.opName.c_str(),
            static_cast<unsigned long long>(task.taskStartTime),
            static_cast<unsigned long long>(task.taskEndTime));
      });
    }
    set_model_name();
    ret = GetGradientNode(ProfileTasks(taskProfilingList, &scan), workPath, gradientInfo, detail);
  }
  if (ret != TUNE_OK) {
    VEMRA_LOG_AS(platform::kLogError, kLogFunction,
                 "[GradientFusionTune]GetGradientNode fail, ret %d", ret);
    return TUNE_ERR_INVALID;
  }
  return TUNE_OK;
}

}  // namespace

int EstimateGradients(const ProfileTasks &tasks, const std::string &workPath,
                      TuneOutcome *outcome) {
  std::vector<GradientInfo> own_gradients;
  return GatherGradients(tasks, workPath, outcome != nullptr ? outcome->gradients : own_gradients,
                         outcome != nullptr ? &outcome->analysis : nullptr);
}

int VemraGradientFusionTune(const ProfileTasks &tasks, const std::string &workPath,
                            const UpdateRequest &request, TuneOutcome *outcome) {
  std::vector<GradientInfo> own_gradients;
  std::vector<GradientInfo> &gradientInfo = outcome != nullptr ? outcome->gradients : own_gradients;
  int ret = GatherGradients(tasks, workPath, gradientInfo,
                            outcome != nullptr ? &outcome->analysis : nullptr);
  if (ret != TUNE_OK) return ret;
  std::vector<uint64_t> time;
  std::vector<uint64_t> gradientSize;
  time.reserve(gradientInfo.size());
  gradientSize.reserve(gradientInfo.size());
  for (const GradientInfo &info : gradientInfo) {
    time.push_back(info.time);
    gradientSize.push_back(info.gradientSize);
  }

  std::string own_path;
  std::string &fusionPath = outcome != nullptr ? outcome->fusionPath : own_path;
  ret = GetTuneFusionPath(fusionPath);
  if (ret != TUNE_OK) {
    VEMRA_LOGE("[GradientFusionTune]GetTuneFusionPath fail, ret %d", ret);
    return TUNE_ERR_INVALID;
  }
  // The update writes its own error line.
  if (UpdateFusionLibrary(fusionPath, time, gradientSize, request,
                          outcome != nullptr ? &outcome->update : nullptr) != TUNE_OK) {
    return TUNE_ERR_FILE;
  }
  VEMRA_LOGI("[GradientFusionTune]Fusion tune run success.");
  return TUNE_OK;
}

}  // namespace vemra

extern "C" int VemraGradientFusionTune(
    const std::vector<std::vector<ProfilingMetric>> &taskProfilingList,
    const std::string &workPath) {
  return vemra::VemraGradientFusionTune(vemra::ProfileTasks(taskProfilingList), workPath,
                                        vemra::UpdateRequest(), nullptr);
}
