#include "tools/base/closest.h"

#include <algorithm>

namespace vemra {
namespace tools {
namespace {

// Texts longer than this are compared by their first bytes only, so that a
// long op name costs a bounded table.
constexpr size_t kMaxCompared = 256;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), kMaxCompared);
  const size_t m = std::min(b.size(), kMaxCompared);
  std::vector<size_t> row(m + 1);
  for (size_t j = 0; j <= m; ++j) row[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= m; ++j) {
      const size_t up = row[j];
      const size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = up;
    }
  }
  return row[m];
}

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
