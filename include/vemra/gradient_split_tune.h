// Public interface of libvemra_gradient_split_tune.
//
// A training host that has profiled several training loops calls
// VemraGradientFusionTune() with the per-loop task lists and the run's work
// directory. The library estimates each gradient's backward-pass time, takes
// each gradient's size from "gradient_summary.csv" of the work directory and
// writes both into the waiting entries of the SoC's fusion library file.
// The stages of that pipeline are exported too and may be called alone.
//
// Every function returns an int result code (TUNE_*), reports through the
// platform's log component and throws no exception of its own. Output vectors
// are appended to and never cleared. The library keeps no state between calls
// apart from the model name of the last VemraGradientFusionTune() call, which
// FileStreamRead() uses as its row filter: the host makes one call at a time.
//
// The boundary uses the standard library's old (copy-on-write) std::string:
// hosts must be built with -D_GLIBCXX_USE_CXX11_ABI=0.
#ifndef VEMRA_GRADIENT_SPLIT_TUNE_H_
#define VEMRA_GRADIENT_SPLIT_TUNE_H_

#include <cstdint>
#include <string>
#include <vector>

#if defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI
#error \
    "libvemra_gradient_split_tune uses the old std::string ABI: build with -D_GLIBCXX_USE_CXX11_ABI=0"
#endif

#define VEMRA_EXPORT __attribute__((visibility("default")))

// Result codes. The value 2 is not assigned.
constexpr int TUNE_OK = 0;
constexpr int TUNE_ERR_INVALID = 1;  // invalid input or a failed inner stage
constexpr int TUNE_ERR_FILE = 3;     // a needed file or setting is missing or unreadable
constexpr int TUNE_ERR_DATA = 4;     // inputs that do not fit together

// One profiled task of one training loop.
struct ProfilingMetric {
  std::string modelName;
  std::string opName;
  std::string opType;  // "TensorRedirect" marks the tasks that delimit gradients
  uint64_t taskStartTime;
  uint64_t taskEndTime;
};

// Estimated backward-pass time of one gradient.
struct BPTimeInfo {
  std::string opName;
  uint64_t time;
};

// One kept row of the gradient summary file.
struct GradientNode {
  std::string traceNodeName;
  std::string groupName;
  std::string dataType;
  uint64_t gradientSize;
  uint32_t graphId;
};

// The joined result for one gradient, in the order of the BPTimeInfo list.
struct GradientInfo {
  std::string opName;
  std::string groupName;
  std::string dataType;
  uint64_t time;
  uint64_t gradientSize;
  uint32_t graphId;
  uint32_t index;  // position of the BPTimeInfo entry, from 0
};

// Runs a whole tuning: analysis, summary, join, fusion library update.
// Returns TUNE_OK, TUNE_ERR_INVALID or TUNE_ERR_FILE.
extern "C" VEMRA_EXPORT int VemraGradientFusionTune(
    const std::vector<std::vector<ProfilingMetric>> &taskProfilingList,
    const std::string &workPath);

// Analysis, summary reading and join for one work directory.
VEMRA_EXPORT int GetGradientNode(const std::vector<std::vector<ProfilingMetric>> &taskProfilingList,
                                 std::string workPath, std::vector<GradientInfo> &gradientInfo);

// One estimated backward-pass time per "TensorRedirect" task of a loop.
VEMRA_EXPORT int GetBPTimeFromProfiling(
    const std::vector<std::vector<ProfilingMetric>> &taskProfilingList,
    std::vector<BPTimeInfo> &bpTimeInfo);

// Shape check of the gap-time matrix and stability warning. bpTimeInfo is
// only read.
VEMRA_EXPORT int CheckTimeSd(const std::vector<std::vector<uint64_t>> &time,
                             std::vector<BPTimeInfo> &bpTimeInfo);

// Reads a gradient summary file, keeping the rows of the current model.
VEMRA_EXPORT int FileStreamRead(std::string filePath, std::vector<GradientNode> &gradientNode);

// Joins summary rows and estimated times by op name.
VEMRA_EXPORT int GetGradientInfo(const std::vector<GradientNode> &gradientNode,
                                 const std::vector<BPTimeInfo> &bpTimeInfo,
                                 std::vector<GradientInfo> &gradientInfo);

// The SoC version reported by the platform; on failure the platform's status
// is returned and socVersion is left as it was.
VEMRA_EXPORT int GetSocVersion(std::string &socVersion);

// Path of the current SoC's fusion library file.
VEMRA_EXPORT int GetTuneFusionPath(std::string &fusionPath);

#endif  // VEMRA_GRADIENT_SPLIT_TUNE_H_
