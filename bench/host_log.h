// The log component of the benchmark host: debug and info lines are
// disabled, as on a production host; warning and error lines are formatted
// like a real component would and then dropped, and counted.
#ifndef VEMRA_BENCH_HOST_LOG_H_
#define VEMRA_BENCH_HOST_LOG_H_

#include <cstdint>

namespace vemra_bench {

// Lines written at `level` (0 debug ... 3 error) since the start.
uint64_t HostLogLines(int level);

// Level questions asked since the start.
uint64_t HostLogQuestions();

}  // namespace vemra_bench

#endif  // VEMRA_BENCH_HOST_LOG_H_
