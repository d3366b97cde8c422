// A PyTorch profiler export of a small DDP job, written by the tests in
// either of its shapes: four gradients in two buckets, six steps, both
// buckets' all-reduces in flight at once on two channels.
#ifndef VEMRA_TESTS_SUPPORT_DDP_EXPORT_H_
#define VEMRA_TESTS_SUPPORT_DDP_EXPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vemra_test {
namespace ddp_export {

// The gradients in ready order: parameter, "Input Dims", "Input type",
// bytes.
struct Gradient {
  const char *parameter;
  std::vector<uint64_t> dims;
  const char *type;
  uint64_t bytes;
};
extern const Gradient kGradients[4];
inline constexpr size_t kLoops = 6;
inline constexpr uint64_t kFirstStep = 3;  // the first ProfilerStep#N

struct Shape {
  bool kineto = false;   // the object with "cat", numeric pids and args
  bool shapes = false;   // AccumulateGrad events carry "Input Dims"
  bool markers = false;  // the Python helper's ready markers
  // NCCL: the all-reduces are kernels on the device's process, each launch
  // holds the collective's record with its elements (Kineto only).
  bool nccl = false;
};

// The elements of each bucket's float32 gradients: {0, 1} and {2, 3}.
inline constexpr uint64_t kBucketElements[] = {(1024 + 1048576) / 4, (4096 + 8388608) / 4};

// The export of six steps of a DDP job (microseconds). In loop l, step
// span at base = 100000 + 20000 l; gradient k's wrapper at base + 2000 +
// 1500 k for 600, its accumulation 10 later for 100 + 10 l + k, its marker
// 200 after the wrapper. The wrappers of gradients 1 and 3 launch a bucket
// (c10d::allreduce_ 300 after the wrapper); gloo runs bucket 0 on thread 2
// from base + 3900 for 4000 (9000 in loop 0, where it ends last), bucket 1
// on thread 3 from base + 6900 for 1000 + 100 l: both in flight at once,
// and gradients 2 and 3 become ready while bucket 0 is reduced.
std::string Export(const Shape &shape);

}  // namespace ddp_export
}  // namespace vemra_test

#endif  // VEMRA_TESTS_SUPPORT_DDP_EXPORT_H_
