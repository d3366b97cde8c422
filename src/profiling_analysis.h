// Backward-pass time estimation from the per-loop redirect tasks. Internal.
#ifndef VEMRA_SRC_PROFILING_ANALYSIS_H_
#define VEMRA_SRC_PROFILING_ANALYSIS_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vemra/gradient_split_tune.h"

// The stability warning, one line per unsteady gradient: its position, its
// op name and its deviation (an int). A literal, so that the log macros
// join it to their prefix.
#define VEMRA_DEVIATION_WARNING "the j:%d opName:%s standard deviation:%d is too big"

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

namespace scan_internal {

// Starts loading the length word and the first characters of a text. The
// scan over every task is bound by the cache misses on each task's model
// name and op type, which lie wherever the host allocated them.
inline void PrefetchText(const std::string &text) {
  const char *data = text.data();
  __builtin_prefetch(data - 3 * sizeof(size_t));
  __builtin_prefetch(data + 16);
}

// Equality with one fixed text, held apart from its string so that the scan
// over every task reads nothing of it from memory. Copy-on-write copies
// share their characters: equal data pointers settle most comparisons.
class TextMatcher {
 public:
  TextMatcher() = default;
  explicit TextMatcher(const std::string &text) : data_(text.data()), size_(text.size()) {}

  bool Matches(const std::string &text) const {
    const char *data = text.data();
    return data == data_ || (text.size() == size_ && std::memcmp(data, data_, size_) == 0);
  }

 private:
  const char *data_ = nullptr;
  size_t size_ = 0;
};

// The redirect op names of loop 0, copied side by side. Later loops compare
// their names with these while they are scanned: the copies stay in cache,
// where loop 0's own strings have long been evicted by the scan.
class FirstLoopNames {
 public:
  void Add(const std::string &name) {
    entries_.push_back({&name, name.data(), chars_.size(), name.size()});
    chars_.append(name);
  }

  // Loop 0's name at `position` when `name` equals it, else `name` itself.
  const std::string *Match(size_t position, const std::string &name) const {
    if (position >= entries_.size()) return &name;
    const Entry &first = entries_[position];
    const char *data = name.data();
    if (data == first.data) return first.name;
    if (name.size() == first.size &&
        std::memcmp(data, chars_.data() + first.offset, first.size) == 0) {
      return first.name;
    }
    return &name;
  }

 private:
  struct Entry {
    const std::string *name;
    const char *data;  // the characters of *name, for the shared-buffer case
    size_t offset;     // of the copy in chars_
    size_t size;
  };
  std::vector<Entry> entries_;
  std::string chars_;
};

}  // namespace scan_internal

// The part of GetBPTimeFromProfiling() that reads every task: the model
// check and the gathering of each loop's redirect tasks. A caller that walks
// every task anyway, as the entry point's profiling dump does, runs the scan
// in that walk and hands it to GetBPTimeFromProfiling(), which then reads no
// task again; the one pass over the tasks is what the analysis costs.
//
// The scan writes no line. It stops at the first fault in the order in which
// GetBPTimeFromProfiling() meets faults, loop by loop, and keeps it; the
// analysis writes that fault's line when it takes the scan, after the lines
// that come before it.
class RedirectScan {
 public:
  // taskProfilingList must outlive the scan and stay unchanged: the scan
  // refers to its op names.
  explicit RedirectScan(const std::vector<std::vector<ProfilingMetric>> &taskProfilingList);

  // Scans loop `l`, which is the next loop not yet scanned, and calls
  // visit(col, task) for each of its tasks in order, after the task was
  // scanned; also for the tasks after a fault.
  template <typename Visit>
  void ScanLoop(size_t l, Visit &&visit);

  // Why the scan stopped: what GetBPTimeFromProfiling() reports.
  enum class Fault {
    kNone,
    kForeignModel,  // a task of another model than the first task's
    kNoRedirect,    // a loop without tasks or without a redirect task
  };

  // True once every loop was scanned or the scan stopped at a fault.
  bool Complete() const { return fault_ != Fault::kNone || next_loop_ == list_.size(); }
  const std::vector<std::vector<ProfilingMetric>> &list() const { return list_; }
  Fault fault() const { return fault_; }
  size_t faultLoop() const { return fault_loop_; }
  const ProfilingMetric *faultTask() const { return fault_task_; }
  const TBEList &taskTBEList() const { return task_tbe_list_; }

 private:
  // How many tasks ahead of the scan the texts of a task are fetched.
  static constexpr size_t kPrefetchDistance = 4;

  void Stop(Fault fault, size_t l, const ProfilingMetric *task) {
    fault_ = fault;
    fault_loop_ = l;
    fault_task_ = task;
  }
  // Closes the loop being gathered; false when it has no redirect task.
  bool CloseLoop();

  const std::vector<std::vector<ProfilingMetric>> &list_;
  size_t next_loop_ = 0;
  bool usable_;  // loop 0 has a first task, whose model all tasks must share
  scan_internal::TextMatcher same_model_;
  scan_internal::TextMatcher redirect_type_;
  TBEList task_tbe_list_;
  scan_internal::FirstLoopNames first_loop_names_;
  Fault fault_ = Fault::kNone;
  size_t fault_loop_ = 0;
  const ProfilingMetric *fault_task_ = nullptr;
};

template <typename Visit>
void RedirectScan::ScanLoop(size_t l, Visit &&visit) {
  // A pointer of its own: the stores of the scan cannot change it, so the
  // compiler need not read the vector again at every task.
  const ProfilingMetric *const tasks = list_[l].data();
  const size_t loop_size = list_[l].size();
  size_t t = 0;
  if (usable_ && fault_ == Fault::kNone) {
    next_loop_ = l + 1;
    // Held in locals, so that the calls of visit() do not make the compiler
    // read them from memory at every task.
    const scan_internal::TextMatcher same_model = same_model_;
    const scan_internal::TextMatcher redirect_type = redirect_type_;
    for (; t < loop_size; ++t) {
      if (t + kPrefetchDistance < loop_size) {
        const ProfilingMetric &ahead = tasks[t + kPrefetchDistance];
        scan_internal::PrefetchText(ahead.modelName);
        scan_internal::PrefetchText(ahead.opType);
      }
      const ProfilingMetric &task = tasks[t];
      if (!same_model.Matches(task.modelName)) {
        Stop(Fault::kForeignModel, l, &task);
        break;
      }
      if (redirect_type.Matches(task.opType)) {
        // A name equal to loop 0's at the same position is taken from loop 0,
        // so the estimation settles its name check by the pointer alone rather
        // than reading this name again once it has left the cache.
        const std::string *op_name = &task.opName;
        if (l == 0) {
          first_loop_names_.Add(task.opName);
        } else {
          op_name = first_loop_names_.Match(task_tbe_list_.OpenLoopSize(), task.opName);
        }
        task_tbe_list_.AddTask({op_name, task.taskStartTime, task.taskEndTime});
      }
      visit(t, task);
    }
    if (fault_ == Fault::kNone && !CloseLoop()) Stop(Fault::kNoRedirect, l, nullptr);
  }
  // The tasks not scanned: from the task at fault on, and whole loops after
  // a fault.
  for (; t < loop_size; ++t) visit(t, tasks[t]);
}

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

// The estimate's reduction of one position's loop values: the floor of the
// mean with the three largest left out. Needs at least four values.
uint64_t TrimmedLoopMean(const std::vector<uint64_t> &values);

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

// A profile as the redirect extraction leaves it: for every loop, its
// redirect tasks in order, and how many tasks the loop held in all. A reader
// that keeps only the redirect tasks hands this on, and the analysis starts
// where the extraction ends. Every task of the full lists was of one model,
// `modelName`; the lists must outlive any use of this view.
struct RedirectLists {
  const std::vector<std::vector<ProfilingMetric>> *redirects;
  const std::vector<uint64_t> *taskCounts;  // one per loop, as many as redirects
  const std::string *modelName;
};

// The tasks the analysis is given: the full task lists, or their redirect
// lists. Either way the lines, the codes and the results are those of the
// full lists.
class ProfileTasks {
 public:
  // The full lists. A complete `scan` of the same lists stands in for the
  // analysis's own pass over the tasks; without one (null, or not complete)
  // the analysis scans itself.
  ProfileTasks(const std::vector<std::vector<ProfilingMetric>> &full,
               const RedirectScan *scan = nullptr)
      : lists_(&full), scan_(scan) {}
  // The redirect lists.
  explicit ProfileTasks(const RedirectLists &redirects)
      : lists_(redirects.redirects),
        task_counts_(redirects.taskCounts),
        model_name_(redirects.modelName) {}

  bool redirectsOnly() const { return task_counts_ != nullptr; }
  size_t loopCount() const { return lists_->size(); }
  // The number of tasks of loop `l` in the full lists.
  uint64_t taskCount(size_t l) const {
    return task_counts_ != nullptr ? (*task_counts_)[l] : (*lists_)[l].size();
  }
  // The model of task 0 of loop 0; null when loop 0 has no task.
  const std::string *modelName() const {
    if (loopCount() == 0 || taskCount(0) == 0) return nullptr;
    return model_name_ != nullptr ? model_name_ : &(*lists_)[0][0].modelName;
  }
  // The lists the redirect extraction scans: all tasks, or the redirect tasks.
  const std::vector<std::vector<ProfilingMetric>> &lists() const { return *lists_; }
  const RedirectScan *scan() const { return scan_; }

 private:
  const std::vector<std::vector<ProfilingMetric>> *lists_;
  const std::vector<uint64_t> *task_counts_ = nullptr;
  const std::string *model_name_ = nullptr;
  const RedirectScan *scan_ = nullptr;
};

// GetBPTimeFromProfiling() on the given tasks that also hands out what the
// analysis measured. `detail` may be null.
int GetBPTimeFromProfiling(const ProfileTasks &tasks, std::vector<BPTimeInfo> &bpTimeInfo,
                           AnalysisDetail *detail);

}  // namespace vemra

#endif  // VEMRA_SRC_PROFILING_ANALYSIS_H_
