// The bucket plan in the text and JSON reports.
#ifndef VEMRA_TOOLS_REPORT_PLAN_REPORT_H_
#define VEMRA_TOOLS_REPORT_PLAN_REPORT_H_

#include <string>
#include <vector>

#include "tools/report/diagnosis.h"
#include "tools/report/model.h"

namespace vemra {
namespace tools {

// "0, 1-3, 4, 5": the buckets as ranges of positions.
std::string BucketRanges(const Plan &plan);

// The comm model in words ("ring all-reduce over 8 ranks: a = ... ns, ...").
std::string CommModelText(const PlanReport &plan);

// The warning about a poor fit of the comm table; empty when it fits well
// (or the model is the ring's).
std::string PoorFitWarning(const PlanReport &plan);

// The plan section of the text report: the model, the bounds, the table of
// the plans fitted to `width` (0: whole) and the optimal buckets; times in
// a readable unit.
std::vector<std::string> PlanLines(const RunReport &report, size_t width = 0);

// The columns of the plan table that a narrow terminal leaves out, in
// order; the plan, its exposed time and the exposed ratio stay.
const std::vector<std::string> &PlanDropOrder();

// The "plan" object of the JSON report; times in exact ns.
Json PlanJson(const PlanReport &plan);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_PLAN_REPORT_H_
