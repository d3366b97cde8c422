// Backward-pass time estimation from the per-loop redirect tasks. Internal.
#ifndef VEMRA_SRC_PROFILING_ANALYSIS_H_
#define VEMRA_SRC_PROFILING_ANALYSIS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vemra/gradient_split_tune.h"

namespace vemra {

// One redirect task as the estimation reads it. The stamps are taken while
// the task is scanned; the op name is not copied and stays in the caller's
// task, which must outlive the list.
struct TBETask {
  const std::string *opName;
  uint64_t taskStartTime;
  uint64_t taskEndTime;
};

// The redirect tasks of one loop, in order; a view into a TBEList.
class TBELoop {
 public:
  TBELoop(const TBETask *tasks, size_t size) : tasks_(tasks), size_(size) {}
  size_t size() const { return size_; }
  const TBETask &operator[](size_t m) const { return tasks_[m]; }

 private:
  const TBETask *tasks_;
  size_t size_;
};

// For every loop in profiling order, the loop's redirect tasks in order. All
// loops share one array, so that a whole profile costs a single allocation
// once its size is reserved.
class TBEList {
 public:
  size_t size() const { return loop_ends_.size(); }
  bool empty() const { return loop_ends_.empty(); }
  TBELoop operator[](size_t l) const {
    const size_t begin = l == 0 ? 0 : loop_ends_[l - 1];
    return TBELoop(tasks_.data() + begin, loop_ends_[l] - begin);
  }

  void Reserve(size_t loops, size_t tasks) {
    loop_ends_.reserve(loops);
    tasks_.reserve(tasks);
  }
  // Appends a task to the loop being built; AddLoop() closes that loop.
  void AddTask(const TBETask &task) { tasks_.push_back(task); }
  size_t OpenLoopSize() const { return tasks_.size() - (empty() ? 0 : loop_ends_.back()); }
  void AddLoop() { loop_ends_.push_back(tasks_.size()); }

 private:
  std::vector<TBETask> tasks_;
  std::vector<size_t> loop_ends_;  // one past each loop's last task
};

// What the analysis measured besides the estimates, for callers that report
// on it. Filled only when the analysis succeeds.
struct AnalysisDetail {
  // The gap-time matrix: one row per loop, one value per redirect position.
  // Column 0 holds each loop's first start stamp, not a gap.
  std::vector<std::vector<uint64_t>> gaps;
  // Per position, the stability check's deviation around the estimate
  // (divisor loops - 1); 0 at position 0, which is not measured.
  std::vector<double> deviation;
  // Per position, whether the stability check warned.
  std::vector<bool> unsteady;
};

// Requires at least one loop and the task count of loop 0 in every loop.
// On success writes the loop count and that task count (which may be 0);
// otherwise leaves both as they were. Returns TUNE_OK or TUNE_ERR_INVALID.
int CheckTaskTBEList(const TBEList &taskTBEList, uint32_t &loopNum, uint32_t &taskNum);

// Fills the gap-time matrix `time`, already sized to loopNum rows of taskNum
// cells: column 0 holds each loop's first start stamp, column m the gap
// between the end of task m-1 and the start of task m. A task that starts
// before its predecessor ended fails with TUNE_ERR_INVALID and leaves the
// cells after it as they were.
int GetTBETime(const TBEList &taskTBEList, std::vector<std::vector<uint64_t>> &time);

// Appends one BPTimeInfo per task position: the op name of loop 0 and the
// floor of the mean over the loops with the three largest values left out.
// Needs at least four loops and the same op name at each position in every
// loop; ends with CheckTimeSd(), which fails unless bpTimeInfo was empty on
// entry and the loops hold at least one task. Entries appended before a
// failure stay. Returns TUNE_OK or the code of the failing step.
int GetAndCheckTBETime(const TBEList &taskTBEList, std::vector<BPTimeInfo> &bpTimeInfo,
                       AnalysisDetail *detail = nullptr);

// CheckTimeSd() that also hands out, per position, the deviation it
// measured and whether it warned. `detail` may be null; its gaps are not
// touched.
int CheckTimeSd(const std::vector<std::vector<uint64_t>> &time, std::vector<BPTimeInfo> &bpTimeInfo,
                AnalysisDetail *detail);

// GetBPTimeFromProfiling() that also hands out what the analysis measured.
// `detail` may be null.
int GetBPTimeFromProfiling(const std::vector<std::vector<ProfilingMetric>> &taskProfilingList,
                           std::vector<BPTimeInfo> &bpTimeInfo, AnalysisDetail *detail);

}  // namespace vemra

#endif  // VEMRA_SRC_PROFILING_ANALYSIS_H_
