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

#include "src/tuning_driver.h"
#include "tools/inputs/measured_comm.h"
#include "tools/inputs/profile_reader.h"
#include "tools/plan/comm_model.h"
#include "tools/plan/plan.h"

namespace vemra {
namespace tools {

enum class RunMode { kTuned, kDryRun, kEstimateOnly };

// How the rank that tunes the bank is chosen (--tune-from): the slowest, the
// rank of the median total, or a rank named by its label or index.
enum class TuneRule { kSlowest, kMedian, kRank };

// One loop value that the trimmed mean left out.
struct DroppedValue {
  uint64_t value = 0;
  uint64_t loop = 0;  // the loop's own number, as the profile gives it
};

// Statistics of one gradient position over the loops, from the analysis's
// gap matrix and the record's estimate.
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
  uint64_t estimate = 0;  // the library's trimmed mean, the value written
  double sd = 0;          // the stability check's deviation (all L values)
  // The deviation of the kept values around the estimate (divisor kept - 1;
  // 0 with one kept value).
  double keptSd = 0;
  std::optional<double> cv;      // keptSd / estimate; none when the estimate is 0
  bool unsteady = false;         // cv above the run's threshold (--unsteady-cv)
  bool libraryUnsteady = false;  // the stability check warned
  // The three loop values left out, largest first; of equal values the one
  // of the later loop (matrix row) counts as left out first.
  std::vector<DroppedValue> dropped;
};

// The figures above the table.
struct StatsSummary {
  uint32_t loops = 0;
  size_t gradients = 0;
  uint64_t totalTime = 0;  // sum of the gap estimates (positions >= 1), saturated
  size_t unsteady = 0;
  // Up to kLargestCvCount gap positions with the largest cv above 0, largest
  // first; of equal cvs the smaller position first.
  std::vector<size_t> largestCv;
};

constexpr size_t kLargestCvCount = 3;

// A gradient is unsteady when its cv exceeds this (--unsteady-cv).
constexpr double kDefaultUnsteadyCv = 0.05;

// One profile of a run with several ranks, analysed alone.
struct RankReport {
  std::string file;
  uint64_t total = 0;               // sum of the rank's gap estimates, saturated
  std::vector<uint64_t> estimates;  // per position
  bool straggler = false;
  std::string label = {};  // --rank-label; empty without one
  // The rank's own all-reduces, when its profile is a PyTorch export that
  // holds them.
  std::optional<MeasuredComm> measured = std::nullopt;
};

// How a PyTorch profiler export was read.
struct PytorchReport {
  std::string loopSpan;  // the globs of the step spans and the ready events
  std::string redirect;
  // The options the export gave by default ("--loop-span 'ProfilerStep#*'").
  std::vector<std::string> defaults;
  bool markers = false;         // ready events at the Python helper's markers
  bool shapes = false;          // the AccumulateGrad events carry "Input Dims"
  bool sizesFromTrace = false;  // the summary joined was made from them
  std::string summaryWritten;   // --write-summary's file, once written
  std::string commNote;         // why the all-reduces could not be read
};

// One gradient position over the ranks.
struct GradientSpread {
  uint64_t min = 0;
  uint64_t max = 0;
  size_t slowestRank = 0;  // the rank with the largest estimate; the first of equals
};

struct RunReport {
  RunMode mode = RunMode::kTuned;
  std::string toolVersion;
  std::string modelName;
  std::string socVersion;
  std::optional<TimeUnit>
      timeUnit;  // of the times: ns once stamps were converted; none: stamp units
  // The unit the profile's stamps were read in before they were converted
  // (a trace's microseconds, or --time-unit's); none: taken as they are.
  std::optional<TimeUnit> stampUnit;
  bool stampUnitGiven = false;  // by --time-unit
  std::vector<uint64_t> loopNumbers;  // the loop value of each matrix row
  TuneOutcome outcome;                // the tuning's (or the estimate's) findings
  std::vector<GradientStats> stats;   // one per position
  StatsSummary summary;
  double unsteadyCv = kDefaultUnsteadyCv;  // the threshold the stats were made with
  size_t top = 0;  // the table shows the `top` largest estimates only; 0: all
  // With several profiles, one per rank in the order given; empty with one.
  std::vector<RankReport> ranks;
  std::vector<GradientSpread> spreads;     // per position, over the ranks
  uint64_t medianTotal = 0;                // sorted totals[(ranks - 1) / 2]
  size_t tunedRank = 0;                    // the rank whose profile tuned the bank
  size_t slowestRank = 0;                  // the largest total; the first of equals
  TuneRule tuneRule = TuneRule::kSlowest;  // --tune-from
  bool stragglerExit = false;              // --straggler-exit
  double stragglerThresholdPercent = 5.0;
  SkippedEvents skippedEvents;  // trace events that gave no task, by reason
  // --estimate-only without a work directory: no summary was joined, the
  // gradients have no sizes, groups or data types.
  bool joinSkipped = false;
  // What the run was asked to change: --retune, --entry.
  bool retune = false;
  std::vector<std::string> entryNames;
  // One line each about how the inputs were taken, such as a summary read
  // with its CRLF line ends as LF.
  std::vector<std::string> notes;
  // The --html page, and why it could not be written (empty: it was, or
  // none was asked for).
  std::string page;
  std::string pageError;
  // Why the patched fusion library file could not be written (the system's
  // words); empty when it was, or was not to be.
  std::string bankError;

  // A PyTorch export: how it was read, and the tuned rank's measured
  // communication (each rank's in its RankReport).
  std::optional<PytorchReport> pytorch;
  std::optional<MeasuredComm> measured;

  // The what-if bucket plan (--plan); none without it.
  std::optional<PlanReport> plan;
  // The comm model the plan learned from the trace, and its recommendation.
  std::optional<LearnedCommReport> learned;
  // The --plan-trace file, and why it could not be written (empty: it was,
  // or none was asked for).
  std::string planTrace;
  std::string planTraceError;

  // The history journal of the fusion library file, the id of the record
  // of this run's write (0: none), and why a write went unrecorded.
  std::string journal;
  uint64_t historyRecord = 0;
  std::string historyProblem;
  // What the write found in the journal (damaged lines, a torn end), and the
  // command that reverts the record.
  std::vector<std::string> historyNotes;
  std::string revertCommand;

  // The tuning stands when only the page or the plan trace is missing; the
  // run then ends with 3, as for any file it cannot write. With
  // --straggler-exit a straggler ends it with 4.
  int ExitStatus() const {
    if (!pageError.empty() || !planTraceError.empty()) return 3;
    for (const RankReport &rank : ranks) {
      if (stragglerExit && rank.straggler) return 4;
    }
    return 0;
  }
};

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_MODEL_H_
