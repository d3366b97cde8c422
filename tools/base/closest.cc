#include "tools/base/closest.h"

#include <algorithm>

#include "tools/base/edit_distance.h"

namespace vemra {
namespace tools {

std::string Closest(const std::string &word, const std::vector<std::string> &candidates) {
  const size_t limit = std::max<size_t>(2, word.size() / 3);
  const std::string *best = nullptr;
  size_t best_distance = limit + 1;
  for (const std::string &candidate : candidates) {
    const size_t distance = EditDistance(word, candidate);
    // Nothing in common is no slip.
    if (distance >= std::max(word.size(), candidate.size())) continue;
    if (distance < best_distance) {
      best = &candidate;
      best_distance = distance;
    }
  }
  return best == nullptr ? std::string() : *best;
}

}  // namespace tools
}  // namespace vemra
