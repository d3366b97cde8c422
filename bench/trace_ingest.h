// Trace ingest: the trace reader on a generated trace of more than 1 GB.
#ifndef VEMRA_BENCH_TRACE_INGEST_H_
#define VEMRA_BENCH_TRACE_INGEST_H_

#include "bench/harness.h"

namespace vemra_bench {

// Reads the trace on one thread and on every CPU the machine has, and reports
// both throughputs; one thread against its target.
void MeasureTraceIngest(Report &report, int runs);

}  // namespace vemra_bench

#endif  // VEMRA_BENCH_TRACE_INGEST_H_
