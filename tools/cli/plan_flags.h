// The command-line options of the bucket plan.
#ifndef VEMRA_TOOLS_CLI_PLAN_FLAGS_H_
#define VEMRA_TOOLS_CLI_PLAN_FLAGS_H_

#include <CLI/CLI.hpp>

#include "tools/plan/plan_options.h"

namespace vemra {
namespace tools {

// Adds --plan, --ranks, --latency, --bandwidth, --comm-table, --bucket-cap
// and --plan-trace to app; a value that is no quantity of its kind is a
// parse error naming the option. *options must outlive app's parse.
void AddPlanOptions(CLI::App &app, PlanOptions *options);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_CLI_PLAN_FLAGS_H_
