#include "src/profiling_analysis.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "src/globals.h"
#include "src/input_rules.h"
#include "src/log.h"
#include "src/same_text.h"

namespace vemra {
namespace {

using rules::kDeviationWarnLimit;
using rules::kDroppedLargestLoops;
using rules::kMinLoops;

// Running sum and the three largest values of one matrix column. The sum
// cannot wrap: fewer than 2^32 values below 2^64 each.
struct ColumnTotals {
  unsigned __int128 sum = 0;
  // Largest first. Starting at 0 is safe with at least three values: they
  // replace the zeros or equal them.
  uint64_t largest[kDroppedLargestLoops] = {};

  void Add(uint64_t value) {
    sum += value;
    if (value <= largest[2]) return;
    if (value > largest[0]) {
      largest[2] = largest[1];
      largest[1] = largest[0];
      largest[0] = value;
    } else if (value > largest[1]) {
      largest[2] = largest[1];
      largest[1] = value;
    } else {
      largest[2] = value;
    }
  }

  // The floor of the mean of all values but the three largest: the same
  // result as sorting the column and averaging its smallest `kept` values.
  uint64_t TrimmedMean(uint32_t kept) const {
    const unsigned __int128 trimmed = sum - largest[0] - largest[1] - largest[2];
    return static_cast<uint64_t>(trimmed / kept);
  }
};

// Position and loop of the first op name that differs from loop 0's, in
// position order and, within a position, loop order. Loops are walked one at
// a time so that each loop's tasks are read in memory order; position is
// taskNum when every name matches.
struct NameMismatch {
  uint32_t position;
  uint32_t loop;
};

NameMismatch FindFirstNameMismatch(const TBEList &taskTBEList, uint32_t loopNum, uint32_t taskNum) {
  NameMismatch first = {taskNum, 0};
  const TBELoop loop0 = taskTBEList[0];
  for (uint32_t l = 1; l < loopNum; ++l) {
    const TBELoop loop = taskTBEList[l];
    // Only a position before the one already found can be an earlier failure.
    for (uint32_t j = 0; j < first.position; ++j) {
      if (loop[j].opName != loop0[j].opName && !SameText(*loop[j].opName, *loop0[j].opName)) {
        first = {j, l};
        break;
      }
    }
  }
  return first;
}

}  // namespace

uint64_t TrimmedLoopMean(const std::vector<uint64_t> &values) {
  ColumnTotals totals;
  for (const uint64_t value : values) totals.Add(value);
  return totals.TrimmedMean(static_cast<uint32_t>(values.size() - kDroppedLargestLoops));
}

int CheckTaskTBEList(const TBEList &taskTBEList, uint32_t &loopNum, uint32_t &taskNum) {
  if (taskTBEList.empty()) {
    VEMRA_LOGE("taskTBEList.size is 0, invalid");
    return TUNE_ERR_INVALID;
  }
  const size_t task_count = taskTBEList[0].size();
  for (size_t i = 1; i < taskTBEList.size(); ++i) {
    if (taskTBEList[i].size() != task_count) {
      VEMRA_LOGE("taskTBEList[%u].size[%u] is not same to the taskTBEList[0].size[%u]",
                 static_cast<uint32_t>(i), static_cast<uint32_t>(taskTBEList[i].size()),
                 static_cast<uint32_t>(task_count));
      return TUNE_ERR_INVALID;
    }
  }
  loopNum = static_cast<uint32_t>(taskTBEList.size());
  taskNum = static_cast<uint32_t>(task_count);
  return TUNE_OK;
}

int GetTBETime(const TBEList &taskTBEList, std::vector<std::vector<uint64_t>> &time) {
  uint32_t loop_num = 0;
  uint32_t task_num = 0;
  const int ret = CheckTaskTBEList(taskTBEList, loop_num, task_num);
  if (ret != TUNE_OK) {
    VEMRA_LOGE("the taskTBEList is invalid, ret:%d", ret);
    return ret;
  }
  for (uint32_t l = 0; l < loop_num; ++l) {
    const TBELoop loop = taskTBEList[l];
    std::vector<uint64_t> &row = time[l];
    if (task_num > 0) row[0] = loop[0].taskStartTime;
    for (uint32_t m = 1; m < task_num; ++m) {
      const uint64_t start = loop[m].taskStartTime;
      const uint64_t previous_end = loop[m - 1].taskEndTime;
      if (start < previous_end) {
        VEMRA_LOGE("taskStartTime[%llu] < the pre taskStartTime[%llu], invliad",
                   static_cast<unsigned long long>(start),
                   static_cast<unsigned long long>(previous_end));
        return TUNE_ERR_INVALID;
      }
      row[m] = start - previous_end;
    }
  }
  return TUNE_OK;
}

int GetAndCheckTBETime(const TBEList &taskTBEList, std::vector<BPTimeInfo> &bpTimeInfo,
                       AnalysisDetail *detail) {
  uint32_t loop_num = 0;
  uint32_t task_num = 0;
  int ret = CheckTaskTBEList(taskTBEList, loop_num, task_num);
  if (ret != TUNE_OK) {
    VEMRA_LOGE("the taskTBEList is invalid, ret:%d", ret);
    return ret;
  }
  std::vector<std::vector<uint64_t>> time(loop_num, std::vector<uint64_t>(task_num, 0));
  ret = GetTBETime(taskTBEList, time);
  if (ret != TUNE_OK) {
    VEMRA_LOGE("GetTBETime failed, ret:%d", ret);
    return ret;
  }
  VEMRA_LOGI("Current Qorv Run Loop[%u]", loop_num);
  if (loop_num < kMinLoops) {
    VEMRA_LOGE("Invalid Loop Num[%u] is more than All Loop Num[%u]", kDroppedLargestLoops,
               loop_num);
    return TUNE_ERR_INVALID;
  }

  // The matrix is read row by row into per-column totals; the lines and the
  // failure below still come in column order.
  const NameMismatch mismatch = FindFirstNameMismatch(taskTBEList, loop_num, task_num);
  std::vector<ColumnTotals> totals(task_num);
  for (const std::vector<uint64_t> &row : time) {
    for (uint32_t j = 0; j < task_num; ++j) totals[j].Add(row[j]);
  }

  const uint32_t kept_loops = loop_num - kDroppedLargestLoops;
  bpTimeInfo.reserve(bpTimeInfo.size() + task_num);
  for (uint32_t j = 0; j < task_num; ++j) {
    const std::string &op_name = *taskTBEList[0][j].opName;
    for (uint32_t l = 0; l < loop_num; ++l) {
      if (j == mismatch.position && l == mismatch.loop) {
        VEMRA_LOGE(
            "taskTBEList[%u][%u].opName[%s] is not same to the taskTBEList[0][%u].opName[%s]", l, j,
            taskTBEList[l][j].opName->c_str(), j, op_name.c_str());
        return TUNE_ERR_INVALID;
      }
      VEMRA_LOGD("Qorv Time[%llu] Index[%u] Op[%s]", static_cast<unsigned long long>(time[l][j]), l,
                 op_name.c_str());
    }
    const uint64_t estimate = totals[j].TrimmedMean(kept_loops);
    VEMRA_LOGD("Valid Qorv Loops[%llu] Op[%s] time[%llu]",
               static_cast<unsigned long long>(kept_loops), op_name.c_str(),
               static_cast<unsigned long long>(estimate));
    bpTimeInfo.push_back({op_name, estimate});
  }

  ret = CheckTimeSd(time, bpTimeInfo, detail);
  if (ret != TUNE_OK) {
    VEMRA_LOGE("CheckTimeSd failed, ret:%d", ret);
    return ret;
  }
  if (detail != nullptr) detail->gaps = std::move(time);
  return TUNE_OK;
}

int CheckTimeSd(const std::vector<std::vector<uint64_t>> &time, std::vector<BPTimeInfo> &bpTimeInfo,
                AnalysisDetail *detail) {
  const size_t row_count = time.size();
  const size_t column_count = time.empty() ? 0 : time[0].size();
  if (column_count == 0 || column_count != bpTimeInfo.size()) {
    VEMRA_LOGE(
        "time.size:%u <= 1 or time[0].size:%u or bpTimeInfo.size:%u != time[0].size, invalid",
        static_cast<uint32_t>(row_count), static_cast<uint32_t>(column_count),
        static_cast<uint32_t>(bpTimeInfo.size()));
    return TUNE_ERR_INVALID;
  }
  for (size_t i = 1; i < row_count; ++i) {
    if (time[i].size() != column_count) {
      VEMRA_LOGE("time[%d].size[%llu] != time[0].size[%llu]", static_cast<int>(i),
                 static_cast<unsigned long long>(time[i].size()),
                 static_cast<unsigned long long>(column_count));
      return TUNE_ERR_INVALID;
    }
  }
  if (detail != nullptr) {
    detail->deviation.assign(column_count, 0.0);
    detail->unsteady.assign(column_count, false);
  }
  if (row_count == 1 || column_count == 1) return TUNE_OK;

  // Row by row into one sum per column; each column's sum still adds its rows
  // in row order. Column 0 holds start stamps, not gaps, and is not measured.
  std::vector<double> squares(column_count, 0.0);
  for (const std::vector<uint64_t> &row : time) {
    for (size_t j = 1; j < column_count; ++j) {
      const uint64_t value = row[j];
      const uint64_t estimate = bpTimeInfo[j].time;
      // Exact in 64 bits whatever the order; squared in double so that a
      // difference of 2^32 or more cannot wrap.
      const double difference =
          static_cast<double>(value > estimate ? value - estimate : estimate - value);
      squares[j] += difference * difference;
    }
  }
  const double degrees = static_cast<double>(row_count - 1);
  for (size_t j = 1; j < column_count; ++j) {
    const double deviation = std::sqrt(squares[j] / degrees);
    const bool unsteady = deviation > kDeviationWarnLimit;
    if (detail != nullptr) {
      detail->deviation[j] = deviation;
      detail->unsteady[j] = unsteady;
    }
    if (unsteady) {
      // The line's field is an int: larger deviations show as INT_MAX.
      const int shown =
          deviation < static_cast<double>(INT_MAX) ? static_cast<int>(deviation) : INT_MAX;
      VEMRA_LOGW(VEMRA_DEVIATION_WARNING, static_cast<int>(j), bpTimeInfo[j].opName.c_str(), shown);
    }
  }
  return TUNE_OK;
}

RedirectScan::RedirectScan(const std::vector<std::vector<ProfilingMetric>> &taskProfilingList)
    : list_(taskProfilingList),
      usable_(!taskProfilingList.empty() && !taskProfilingList[0].empty()) {
  if (!usable_) return;
  same_model_ = scan_internal::TextMatcher(taskProfilingList[0][0].modelName);
  redirect_type_ = scan_internal::TextMatcher(g_tensorRedirect);
}

bool RedirectScan::CloseLoop() {
  if (task_tbe_list_.OpenLoopSize() == 0) return false;
  task_tbe_list_.AddLoop();
  // Every valid loop holds as many redirect tasks as loop 0.
  if (task_tbe_list_.size() == 1) {
    task_tbe_list_.Reserve(list_.size(), task_tbe_list_[0].size() * list_.size());
  }
  return true;
}

int GetBPTimeFromProfiling(const ProfileTasks &tasks, std::vector<BPTimeInfo> &bpTimeInfo,
                           AnalysisDetail *detail) {
  const size_t loop_count = tasks.loopCount();
  if (loop_count == 0 || tasks.taskCount(0) == 0) {
    VEMRA_LOGE("taskProfilingList is invalid para");
    return TUNE_ERR_INVALID;
  }
  const uint64_t first_loop_size = tasks.taskCount(0);
  for (size_t i = 0; i < loop_count; ++i) {
    const uint64_t size = tasks.taskCount(i);
    if (size != first_loop_size) {
      VEMRA_LOGI(
          "taskProfilingList[%llu].size[%llu] is not same to the taskProfilingList[0].size[%llu]",
          static_cast<unsigned long long>(i), static_cast<unsigned long long>(size),
          static_cast<unsigned long long>(first_loop_size));
    }
  }

  // Redirect lists are the extraction's own output: a loop without a task
  // there has no redirect task, which in loop 0 the scan cannot tell, since
  // it takes the model from loop 0's first task.
  const std::vector<std::vector<ProfilingMetric>> &scanned = tasks.lists();
  const RedirectScan *scan = tasks.scan();
  RedirectScan own_scan(scanned);
  RedirectScan::Fault fault = RedirectScan::Fault::kNoRedirect;
  if (!scanned[0].empty()) {
    if (scan == nullptr || &scan->list() != &scanned || !scan->Complete()) {
      for (size_t l = 0; l < loop_count && !own_scan.Complete(); ++l) {
        own_scan.ScanLoop(l, [](size_t, const ProfilingMetric &) {});
      }
      scan = &own_scan;
    }
    fault = scan->fault();
  }
  switch (fault) {
    case RedirectScan::Fault::kForeignModel:
      VEMRA_LOGE("the %d_th modelName[%s] is not same to the 0_th modelName[%s]",
                 static_cast<int>(scan->faultLoop()), scan->faultTask()->modelName.c_str(),
                 tasks.modelName()->c_str());
      return TUNE_ERR_INVALID;
    case RedirectScan::Fault::kNoRedirect:
      VEMRA_LOGE("can't not find TensorRedirect, error!");
      return TUNE_ERR_DATA;
    case RedirectScan::Fault::kNone:
      break;
  }

  const int ret = GetAndCheckTBETime(scan->taskTBEList(), bpTimeInfo, detail);
  if (ret != TUNE_OK) {
    VEMRA_LOGE("GetTBETime failed, ret:%d", ret);
    return ret;
  }
  return TUNE_OK;
}

}  // namespace vemra

int CheckTimeSd(const std::vector<std::vector<uint64_t>> &time,
                std::vector<BPTimeInfo> &bpTimeInfo) {
  return vemra::CheckTimeSd(time, bpTimeInfo, nullptr);
}

int GetBPTimeFromProfiling(const std::vector<std::vector<ProfilingMetric>> &taskProfilingList,
                           std::vector<BPTimeInfo> &bpTimeInfo) {
  return vemra::GetBPTimeFromProfiling(vemra::ProfileTasks(taskProfilingList), bpTimeInfo, nullptr);
}
