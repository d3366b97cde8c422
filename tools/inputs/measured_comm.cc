#include "tools/inputs/measured_comm.h"

#include <algorithm>
#include <map>

namespace vemra {
namespace tools {

std::vector<std::vector<size_t>> MeasuredLoop::Buckets() const {
  std::vector<std::vector<size_t>> buckets;
  buckets.reserve(allReduces.size());
  for (const MeasuredAllReduce &all_reduce : allReduces) buckets.push_back(all_reduce.positions);
  return buckets;
}

std::vector<std::vector<size_t>> MeasuredComm::Buckets() const {
  std::map<std::vector<std::vector<size_t>>, size_t> counts;
  for (const MeasuredLoop &loop : loops) ++counts[loop.Buckets()];
  size_t most = 0;
  for (const auto &entry : counts) most = std::max(most, entry.second);
  for (const MeasuredLoop &loop : loops) {
    std::vector<std::vector<size_t>> buckets = loop.Buckets();
    if (counts[buckets] == most) return buckets;
  }
  return {};
}

std::vector<uint64_t> MeasuredComm::ExposedPerLoop() const {
  std::vector<uint64_t> exposed;
  exposed.reserve(loops.size());
  for (const MeasuredLoop &loop : loops) exposed.push_back(loop.exposed);
  return exposed;
}

uint64_t MeasuredComm::ExposedMedian() const {
  std::vector<uint64_t> exposed = ExposedPerLoop();
  if (exposed.empty()) return 0;
  std::sort(exposed.begin(), exposed.end());
  const size_t middle = exposed.size() / 2;
  if (exposed.size() % 2 == 1) return exposed[middle];
  const uint64_t low = exposed[middle - 1], high = exposed[middle];
  return low + (high - low) / 2;
}

void FinishLoop(MeasuredLoop *loop) {
  loop->commEnd = 0;
  for (MeasuredAllReduce &all_reduce : loop->allReduces) {
    loop->commEnd = std::max(loop->commEnd, all_reduce.end);
    const uint64_t launched = all_reduce.launch ? *all_reduce.launch : all_reduce.start;
    all_reduce.duringBackward = launched < loop->backwardEnd;
  }
  loop->exposed = loop->commEnd > loop->backwardEnd ? loop->commEnd - loop->backwardEnd : 0;
}

}  // namespace tools
}  // namespace vemra
