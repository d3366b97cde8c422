// The candidate a mistyped word was probably meant to be.
#ifndef VEMRA_TOOLS_BASE_CLOSEST_H_
#define VEMRA_TOOLS_BASE_CLOSEST_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vemra {
namespace tools {

// a == b with ASCII letters of either case alike.
bool SameIgnoringCase(std::string_view a, std::string_view b);

// The edit distance of a and b, ASCII letter case ignored. Texts longer
// than 256 bytes are compared by their first 256 only, so that a long name
// costs a bounded table.
size_t EditDistance(std::string_view a, std::string_view b);

// The candidate nearest to `word` by edit distance, letter case ignored,
// when it is near enough to be a likely slip (at most a third of the
// word's length apart, at least two edits allowed, and not every byte
// changed); else empty. The first of equally near candidates wins.
std::string Closest(const std::string &word, const std::vector<std::string> &candidates);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_BASE_CLOSEST_H_
