// The buckets PyTorch's DistributedDataParallel builds from the gradients'
// sizes, as its reducer assigns them once the first iteration has shown
// the order in which gradients become ready:
//   - gradients are taken in ready order; a gradient is never split;
//   - gradients of different kinds (data type and device) never share a
//     bucket: each kind fills buckets of its own, with its own limits;
//   - a kind's first bucket closes as soon as its size reaches the first
//     bucket's limit (1 MiB unless set), every later one as soon as it
//     reaches the cap: a bucket can exceed its limit by its last gradient;
//   - the buckets come out in the order they closed, the ones still open at
//     the end after them (ordered by their first position);
//   - buckets are launched in that order, each once its gradients are ready
//     and the buckets before it have been launched.
#ifndef VEMRA_TOOLS_PLAN_DDP_BUCKETS_H_
#define VEMRA_TOOLS_PLAN_DDP_BUCKETS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vemra {
namespace tools {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// DDP's first bucket limit (torch.distributed._DEFAULT_FIRST_BUCKET_BYTES),
// whatever its cap.
constexpr uint64_t kDdpFirstBucketBytes = kMiB;
// DDP's default cap (bucket_cap_mb=25).
constexpr uint64_t kDdpDefaultCapBytes = 25 * kMiB;
// The caps planned for a PyTorch run when none is asked for.
inline const std::vector<uint64_t> &DdpDefaultCaps() {
  static const std::vector<uint64_t> caps = {1 * kMiB, 5 * kMiB, 25 * kMiB, 100 * kMiB};
  return caps;
}

// The buckets of the gradients whose sizes (bytes) are given in ready order,
// as lists of their positions (increasing within a bucket). kinds[k] names
// the kind of gradient k (its data type); empty: all of one kind. A limit
// of 0 closes a bucket after each gradient.
std::vector<std::vector<size_t>> DdpBuckets(const std::vector<uint64_t> &sizes, uint64_t cap,
                                            uint64_t first_bucket = kDdpFirstBucketBytes,
                                            const std::vector<std::string> &kinds = {});

// "ddp_<cap bytes>"; with a first bucket limit other than DDP's,
// "ddp_<cap bytes>_first_<bytes>".
std::string DdpPlanName(uint64_t cap, uint64_t first_bucket = kDdpFirstBucketBytes);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_PLAN_DDP_BUCKETS_H_
