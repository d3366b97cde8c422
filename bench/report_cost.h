// What vemra-tune's report adds to a tuning: the per-gradient statistics,
// the summary and the JSON document, against the tuning they report on.
#ifndef VEMRA_BENCH_REPORT_COST_H_
#define VEMRA_BENCH_REPORT_COST_H_

#include "bench/harness.h"

namespace vemra_bench {

// On the profile of 100 loops x 100,000 tasks (1,000 redirect tasks a
// loop): the statistics and summary over the tuning's per-loop values with
// their JSON objects, and the whole JSON report, each against the tuning
// alone.
void MeasureReportCost(Report &report, int runs);

}  // namespace vemra_bench

#endif  // VEMRA_BENCH_REPORT_COST_H_
