// What the reports say of a PyTorch profiler export: how it was read, and
// the communication the run itself spent, beside the plan's prediction for
// the same buckets.
#ifndef VEMRA_TOOLS_REPORT_PYTORCH_REPORT_H_
#define VEMRA_TOOLS_REPORT_PYTORCH_REPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/report/diagnosis.h"
#include "tools/report/model.h"

namespace vemra {
namespace tools {

// The text report's lines; none for another profile.
std::vector<std::string> PytorchLines(const RunReport &report);

// "pytorch": how the export was read; null for another profile.
Json PytorchJson(const RunReport &report);

// "measured": the buckets (position lists), the exposed time per loop (ns,
// in loop order) and its median, the all-reduces of every loop; with a plan,
// its prediction for the same layout (`predicted`).
Json MeasuredJson(const MeasuredComm &measured, std::optional<uint64_t> predicted);

// The plan's exposed time for the run's own layout: the learned model's when
// there is one, else the plan's pricing of the measured layout; none without
// a plan.
std::optional<uint64_t> PredictedOwnExposed(const RunReport &report);

// What to do when an export has no shapes, for the diagnosis.
std::string NoShapesAdvice();

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_PYTORCH_REPORT_H_
