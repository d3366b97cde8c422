// Counts the bytes that the process holds through operator new, so that a
// benchmark can tell how much memory a call needs beyond its input. The
// replacement operators live in alloc_counter.cc and serve the whole
// executable, the library's objects included. Single-threaded use only.
#ifndef VEMRA_BENCH_ALLOC_COUNTER_H_
#define VEMRA_BENCH_ALLOC_COUNTER_H_

#include <cstddef>

namespace vemra_bench {

// Bytes held now, as malloc_usable_size() counts them.
size_t LiveBytes();

// The largest LiveBytes() since the last ResetPeak().
size_t PeakBytes();
void ResetPeak();

// Stops counting for good, before a process starts threads that allocate:
// the counts are not safe to update from several threads.
void StopCounting();

}  // namespace vemra_bench

#endif  // VEMRA_BENCH_ALLOC_COUNTER_H_
