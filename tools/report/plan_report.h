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

// The plan section of the text report: the model, the bounds, one line per
// plan and the optimal buckets.
std::vector<std::string> PlanLines(const RunReport &report);

// The "plan" object of the JSON report; times in ns.
Json PlanJson(const PlanReport &plan);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_PLAN_REPORT_H_
