#include "tools/plan/ddp_buckets.h"

#include <algorithm>
#include <map>

namespace vemra {
namespace tools {

std::vector<std::vector<size_t>> DdpBuckets(const std::vector<uint64_t> &sizes, uint64_t cap,
                                            uint64_t first_bucket,
                                            const std::vector<std::string> &kinds) {
  struct Open {
    std::vector<size_t> positions;
    unsigned __int128 bytes = 0;
    bool first = true;  // still under the first bucket's limit
  };
  static const std::string kOneKind;
  std::map<std::string, Open> open;
  std::vector<std::vector<size_t>> closed;
  for (size_t k = 0; k < sizes.size(); ++k) {
    Open &bucket = open[k < kinds.size() ? kinds[k] : kOneKind];
    bucket.positions.push_back(k);
    bucket.bytes += sizes[k];
    if (bucket.bytes >= (bucket.first ? first_bucket : cap)) {
      closed.push_back(std::move(bucket.positions));
      bucket.positions.clear();
      bucket.bytes = 0;
      bucket.first = false;
    }
  }
  std::vector<std::vector<size_t>> rest;
  for (auto &entry : open) {
    if (!entry.second.positions.empty()) rest.push_back(std::move(entry.second.positions));
  }
  std::sort(rest.begin(), rest.end(),
            [](const std::vector<size_t> &a, const std::vector<size_t> &b) { return a[0] < b[0]; });
  for (std::vector<size_t> &bucket : rest) closed.push_back(std::move(bucket));
  return closed;
}

std::string DdpPlanName(uint64_t cap, uint64_t first_bucket) {
  std::string name = "ddp_" + std::to_string(cap);
  if (first_bucket != kDdpFirstBucketBytes) name += "_first_" + std::to_string(first_bucket);
  return name;
}

}  // namespace tools
}  // namespace vemra
