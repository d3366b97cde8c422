// The join of summary rows with estimated times, and the pipeline that runs
// analysis, summary reading and join for one work directory.
#include "src/gradient_matching.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>

#include "src/input_rules.h"
#include "src/log.h"
#include "vemra/gradient_split_tune.h"

namespace {

using vemra::rules::kSummaryFileName;
// realpath() writes up to PATH_MAX bytes into its buffer; longer work paths
// are refused before it is called.
constexpr size_t kRealPathBufferSize = vemra::rules::kPathBufferSize;
static_assert(kRealPathBufferSize >= PATH_MAX, "realpath needs a PATH_MAX buffer");

}  // namespace

// Walks the times rather than the nodes, so results follow the order of bpTimeInfo and are
// appended to whatever gradientInfo already holds. When a name is missing, the entries pushed
// before it stay in the vector.
int GetGradientInfo(const std::vector<GradientNode> &gradientNode,
                    const std::vector<BPTimeInfo> &bpTimeInfo,
                    std::vector<GradientInfo> &gradientInfo) {
  // Equal sizes alone prove no match: two nodes both named "a" against times for "a" and "b" pass
  // here, and the look-up of "b" fails below.
  if (gradientNode.size() != bpTimeInfo.size()) {
    VEMRA_LOGE("GraNode size[%llu] and BpTimeInfo size[%llu] are not match",
               static_cast<unsigned long long>(gradientNode.size()),
               static_cast<unsigned long long>(bpTimeInfo.size()));
    return TUNE_ERR_DATA;
  }
  // The first node of a name wins.
  std::unordered_map<std::string, GradientNode> nodes;
  nodes.reserve(gradientNode.size());
  for (const GradientNode &node : gradientNode) nodes.emplace(node.traceNodeName, node);

  for (size_t i = 0; i < bpTimeInfo.size(); ++i) {
    const BPTimeInfo &bp_time = bpTimeInfo[i];
    const auto found = nodes.find(bp_time.opName);
    if (found == nodes.end()) {
      VEMRA_LOGE("Can't find opName[%s] in Gradient Node", bp_time.opName.c_str());
      return TUNE_ERR_INVALID;
    }
    const GradientNode &node = found->second;
    // The index is the position in bpTimeInfo: times for "b", then "a" give "b" index 0 and "a"
    // index 1, however the nodes are ordered.
    gradientInfo.push_back(GradientInfo{bp_time.opName, node.groupName, node.dataType, bp_time.time,
                                        node.gradientSize, node.graphId, static_cast<uint32_t>(i)});
  }
  for (const GradientInfo &info : gradientInfo) {
    VEMRA_LOGI(
        "[GradientInfo] opName[%s] groupName[%s] dataType[%s] time[%llu] gradientSize[%llu] "
        "graphId[%u] index[%u]",
        info.opName.c_str(), info.groupName.c_str(), info.dataType.c_str(),
        static_cast<unsigned long long>(info.time),
        static_cast<unsigned long long>(info.gradientSize), info.graphId, info.index);
  }
  return TUNE_OK;
}

namespace vemra {

// A failure in any stage returns TUNE_ERR_INVALID; the stage's own code, such as TUNE_ERR_FILE,
// appears only in the error line. Only the join writes to gradientInfo, so earlier failures leave
// it unchanged.
int GetGradientNode(const ProfileTasks &tasks, std::string workPath,
                    std::vector<GradientInfo> &gradientInfo, AnalysisDetail *detail) {
  char resolved[kRealPathBufferSize] = {};
  // An empty or nonexistent path makes realpath() return null, which ends the call before any
  // analysis.
  if (workPath.size() > kRealPathBufferSize || realpath(workPath.c_str(), resolved) == nullptr) {
    VEMRA_LOGE("path_len > (PATH_MAX) or workPath[%s] is invalid", workPath.c_str());
    return TUNE_ERR_INVALID;
  }

  std::vector<BPTimeInfo> bp_time_info;
  int ret = GetBPTimeFromProfiling(tasks, bp_time_info, detail);
  if (ret != TUNE_OK) {
    VEMRA_LOGE("GetBPTimeFromProfiling failed, ret:%d", ret);
    return TUNE_ERR_INVALID;
  }

  const std::string summary_path = std::string(resolved) + "/" + kSummaryFileName;
  std::vector<GradientNode> nodes;
  // Rows are kept by comparison with g_modelName, so it must be set by now. If no row matches,
  // this still succeeds with no nodes, and the join then fails on the differing sizes.
  ret = FileStreamRead(summary_path, nodes);
  if (ret != TUNE_OK) {
    VEMRA_LOGE("FileStreamRead failed, ret:%d", ret);
    return TUNE_ERR_INVALID;
  }

  ret = GetGradientInfo(nodes, bp_time_info, gradientInfo);
  if (ret != TUNE_OK) {
    VEMRA_LOGE("GetGradientInfo failed, ret:%d", ret);
    return TUNE_ERR_INVALID;
  }
  return TUNE_OK;
}

}  // namespace vemra

int GetGradientNode(const std::vector<std::vector<ProfilingMetric>> &taskProfilingList,
                    std::string workPath, std::vector<GradientInfo> &gradientInfo) {
  // The temporary ProfileTasks lives until the inner call returns.
  return vemra::GetGradientNode(vemra::ProfileTasks(taskProfilingList), std::move(workPath),
                                gradientInfo, nullptr);
}
