// What the reports say of a PyTorch profiler export: how it was read, and
// the communication the run itself spent, beside the plan's prediction for
// the same buckets.
#ifndef VEMRA_TOOLS_REPORT_PYTORCH_REPORT_H_
#define VEMRA_TOOLS_REPORT_PYTORCH_REPORT_H_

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
// its prediction for the same layout.
Json MeasuredJson(const MeasuredComm &measured, const PlanReport *plan);

// What to do when an export has no shapes, for the diagnosis.
std::string NoShapesAdvice();

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_PYTORCH_REPORT_H_
