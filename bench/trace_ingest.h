// Trace ingest: the trace reader on a generated trace of more than 1 GB.
#ifndef VEMRA_BENCH_TRACE_INGEST_H_
#define VEMRA_BENCH_TRACE_INGEST_H_

#include <cstddef>
#include <functional>
#include <string>

#include "bench/harness.h"

namespace vemra_bench {

// One read of a profile file in a child process.
struct ChildIngest {
  bool ok = false;
  double seconds = 0;  // the read alone
  size_t tasks = 0;    // every task of the loops, also those only counted
  long max_rss_kib = 0;
  std::string error;
};
// Reads the file with the threads in a child process, keeping only the
// redirect tasks when asked, as a tuning reads it.
using ChildReader =
    std::function<ChildIngest(const std::string &path, unsigned threads, bool redirects_only)>;

// Reads the trace on one thread and on every CPU the machine has, and reports
// both throughputs; one thread against its target. Then reads it from a file
// in a child keeping only the redirect tasks, on one thread and on all, and
// reports the throughputs and the child's peak resident set.
void MeasureTraceIngest(Report &report, int runs, const ChildReader &read_in_child);

}  // namespace vemra_bench

#endif  // VEMRA_BENCH_TRACE_INGEST_H_
