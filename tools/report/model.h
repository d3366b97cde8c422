// What one run of the tool found, as the reports show it: the tuning's own
// outcome (records, the analysis's per-loop values, the bank's change) and
// what the reports derive from it. Filled by the tuning run, read by the
// table, the JSON report and the page.
#ifndef VEMRA_TOOLS_REPORT_MODEL_H_
#define VEMRA_TOOLS_REPORT_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tuning_driver.h"

namespace vemra {
namespace tools {

enum class RunMode { kTuned, kDryRun, kEstimateOnly };

// One loop value that the trimmed mean left out.
struct DroppedValue {
  uint64_t value = 0;
  uint64_t loop = 0;  // the loop's own number, as the profile gives it
};

// Statistics of one gradient position over the loops, from the analysis's
// gap matrix.
struct GradientStats {
  size_t position = 0;
  // Position 0 holds the start stamp of the first redirect task, not a gap:
  // it has no variability figures (sd 0, no cv, not unsteady).
  bool isStart = false;
  uint32_t loops = 0;  // L
  uint32_t kept = 0;   // L - 3
  uint64_t min = 0;
  uint64_t median = 0;  // sorted[(L - 1) / 2]
  uint64_t max = 0;
  uint64_t estimate = 0;              // the library's trimmed mean, the value written
  double sd = 0;                      // the stability check's deviation
  bool unsteady = false;              // the stability check warned
  std::optional<double> cv;           // sd / estimate; none when the estimate is 0
  std::vector<DroppedValue> dropped;  // the three left out, largest first
};

// One profile of a run with several ranks.
struct RankReport {
  std::string file;
  uint64_t total = 0;               // sum of the rank's gap estimates
  std::vector<uint64_t> estimates;  // per position
  bool straggler = false;
};

struct RunReport {
  RunMode mode = RunMode::kTuned;
  std::string toolVersion;
  std::string modelName;
  std::string socVersion;
  std::string timeUnit;               // "ns" once stamps were converted; empty: stamp units
  std::vector<uint64_t> loopNumbers;  // the loop value of each matrix row
  TuneOutcome outcome;                // the tuning's (or the estimate's) findings
  std::vector<GradientStats> stats;   // one per position
  std::vector<RankReport> ranks;      // empty with one profile
  size_t tunedRank = 0;               // the rank whose profile tuned the bank
  double stragglerThresholdPercent = 5.0;
  size_t skippedEvents = 0;  // trace events without the loop field
  // What the run was asked to change: --retune, --entry.
  bool retune = false;
  std::vector<std::string> entryNames;
  // One line each about how the inputs were taken, such as a summary read
  // with its CRLF line ends as LF.
  std::vector<std::string> notes;
};

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_MODEL_H_
