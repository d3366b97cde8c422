// Work shared among threads, for the readers and the checks.
#ifndef VEMRA_TOOLS_INPUTS_PARALLEL_H_
#define VEMRA_TOOLS_INPUTS_PARALLEL_H_

#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vemra {
namespace tools {

// Runs work() on up to `threads` threads, the calling one among them, and
// returns once every one has ended. work() takes its items from a shared
// counter, so a thread the system refuses to start (a memory limit) is done
// without. The first exception of any of them is thrown here, after all
// have ended: no thread is left running and nothing ends the process.
template <typename Work>
void RunOnThreads(size_t threads, const Work &work) {
  std::mutex mutex;
  std::exception_ptr failure;
  const auto guarded = [&] {
    try {
      work();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(guarded);
    } catch (...) {
      break;  // the threads started so far share the work
    }
  }
  guarded();
  for (std::thread &thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_PARALLEL_H_
