// The plan as a trace that trace viewers open (trace event JSON): the
// estimated backward pass, one slice per gradient on one track, and each
// plan's buckets on a track of their own, all on the plan's clock (the first
// gradient ready at 0).
#ifndef VEMRA_TOOLS_REPORT_PLAN_TRACE_H_
#define VEMRA_TOOLS_REPORT_PLAN_TRACE_H_

#include <string>
#include <vector>

#include "tools/plan/plan.h"

namespace vemra {
namespace tools {

// The trace's text. op_names[k] names position k's slice. Stamps are
// microseconds with three decimals, the exact nanoseconds of the plan (bucket
// times rounded to the nanosecond). Every slice has "pid" 1; the backward
// pass is "tid" 1 and plan p of report.plans "tid" p + 2, each track named
// by a "thread_name" metadata event. Gradient slices have "cat" "gradient"
// and "args" {"position", "bytes"}; bucket slices "cat" "bucket", the
// plan's name in "args" "plan" and "first", "last", "bytes".
std::string PlanTraceText(const PlanReport &report, const std::vector<std::string> &op_names);

// Writes the trace to `path` whole or not at all (see WriteOutputFile).
bool WritePlanTrace(const std::string &path, const PlanReport &report,
                    const std::vector<std::string> &op_names, std::string *error);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_PLAN_TRACE_H_
