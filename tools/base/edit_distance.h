// How far apart two words are, for the closest of several candidates.
#ifndef VEMRA_TOOLS_BASE_EDIT_DISTANCE_H_
#define VEMRA_TOOLS_BASE_EDIT_DISTANCE_H_

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace vemra {
namespace tools {

inline char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// a == b with letters of either case alike.
inline bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// The edit distance of a and b with letter case ignored. Texts longer than
// 256 bytes are compared by their first 256, so that a long op name costs a
// bounded table.
inline size_t EditDistance(std::string_view a, std::string_view b) {
  constexpr size_t kMaxCompared = 256;
  const size_t n = std::min(a.size(), kMaxCompared);
  const size_t m = std::min(b.size(), kMaxCompared);
  std::vector<size_t> row(m + 1);
  for (size_t j = 0; j <= m; ++j) row[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= m; ++j) {
      const size_t up = row[j];
      const size_t cost = LowerAscii(a[i - 1]) == LowerAscii(b[j - 1]) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = up;
    }
  }
  return row[m];
}

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_BASE_EDIT_DISTANCE_H_
