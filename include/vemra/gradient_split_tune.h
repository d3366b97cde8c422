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
// First sets the model name that FileStreamRead() filters by to the
// modelName of task 0 of loop 0 (kept when there is no such task), also in
// a call that fails later.
// Returns TUNE_OK when every waiting entry of the fusion library file was
// patched and the file replaced (or nothing in it had to change);
// TUNE_ERR_INVALID when GetGradientNode() or GetTuneFusionPath() failed,
// whatever code they returned (an empty list, a bad work directory,
// profiling data or a summary that do not fit, no fusion library file);
// TUNE_ERR_FILE when the fusion library file is not a regular file, cannot
// be read as one JSON array of entries, cannot be replaced, or stays locked
// by another update. Never TUNE_ERR_DATA. After a failure the fusion library
// file holds its previous bytes. Memory exhaustion is not caught.
extern "C" VEMRA_EXPORT int VemraGradientFusionTune(
    const std::vector<std::vector<ProfilingMetric>> &taskProfilingList,
    const std::string &workPath);

// Analysis, summary reading and join for one work directory: appends one
// GradientInfo per gradient, in the order of the analysis.
// Returns TUNE_OK, or TUNE_ERR_INVALID when workPath is longer than 4096
// bytes or does not resolve, or when GetBPTimeFromProfiling(),
// FileStreamRead() of workPath's "gradient_summary.csv" or
// GetGradientInfo() failed, whatever code they returned. Only the join
// appends to gradientInfo: after a failed lookup the records of the
// gradients before it stay; after any other failure gradientInfo is as it
// was. The summary rows kept are those of the model name of the last
// VemraGradientFusionTune() call (empty before the first).
VEMRA_EXPORT int GetGradientNode(const std::vector<std::vector<ProfilingMetric>> &taskProfilingList,
                                 std::string workPath, std::vector<GradientInfo> &gradientInfo);

// Appends one estimated backward-pass time per "TensorRedirect" task of
// loop 0, in order: the trimmed mean over the loops of that task's gap
// (its start stamp for the first), the three largest loop values dropped.
// Returns TUNE_OK (also when a gradient is only warned about as unsteady);
// TUNE_ERR_INVALID for an empty list or empty loop 0, a task of another
// model, loops with different numbers of redirect tasks, a redirect task
// that starts before the previous one ended, fewer than four loops, op
// names that differ between loops at one position, or a failed
// CheckTimeSd(); TUNE_ERR_DATA for a loop without any redirect task. After a
// failure the times of the positions before a differing op name stay
// appended, and all of them when CheckTimeSd() failed; after the other
// failures bpTimeInfo is as it was.
VEMRA_EXPORT int GetBPTimeFromProfiling(
    const std::vector<std::vector<ProfilingMetric>> &taskProfilingList,
    std::vector<BPTimeInfo> &bpTimeInfo);

// Shape check of the gap-time matrix (one row per loop, one column per
// gradient) against the times, and a warning line for every gradient whose
// gaps deviate more than 3.0 from its estimate. bpTimeInfo is only read.
// Returns TUNE_OK (warnings included), or TUNE_ERR_INVALID when the matrix
// has no column, its rows differ in length, or its column count is not the
// number of times.
VEMRA_EXPORT int CheckTimeSd(const std::vector<std::vector<uint64_t>> &time,
                             std::vector<BPTimeInfo> &bpTimeInfo);

// Reads a gradient summary file (comma-separated, a header line, lines of
// any length) and appends one GradientNode per row whose "graph_id" equals
// the model name of the last VemraGradientFusionTune() call, in file order.
// Returns TUNE_OK, also for an empty file, a missing column (its cells come
// from the first column) or no matching row; TUNE_ERR_FILE when the file is
// not a regular file or cannot be opened or read, and then gradientNode is
// as it was.
VEMRA_EXPORT int FileStreamRead(std::string filePath, std::vector<GradientNode> &gradientNode);

// Joins summary rows and estimated times by op name: appends one
// GradientInfo per BPTimeInfo entry, in that order, from the first node of
// that name. Returns TUNE_OK; TUNE_ERR_DATA when the two lists differ in
// length, and then nothing is appended; TUNE_ERR_INVALID when no node
// carries an entry's op name, and then the records of the entries before it
// stay appended.
VEMRA_EXPORT int GetGradientInfo(const std::vector<GradientNode> &gradientNode,
                                 const std::vector<BPTimeInfo> &bpTimeInfo,
                                 std::vector<GradientInfo> &gradientInfo);

// The SoC version reported by the platform. Returns TUNE_OK, or the
// platform's own non-zero status, and then socVersion is as it was.
VEMRA_EXPORT int GetSocVersion(std::string &socVersion);

// Path of the current SoC's fusion library file: $TUNE_BANK_PATH/<SOC> +
// "_gradient_fusion.json", or without TUNE_BANK_PATH below
// $HOME/Talvon/latest/data/zuq/custom/graph/<SOC>/. Replaces fusionPath with
// the composed path (not the resolved one) and tests that it resolves.
// Returns TUNE_OK; TUNE_ERR_INVALID when the SoC version query failed
// (fusionPath as it was) or the path does not resolve (fusionPath holds the
// path tried); TUNE_ERR_FILE when neither TUNE_BANK_PATH nor HOME is set
// (fusionPath as it was).
VEMRA_EXPORT int GetTuneFusionPath(std::string &fusionPath);

#endif  // VEMRA_GRADIENT_SPLIT_TUNE_H_
