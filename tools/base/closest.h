// The candidate a mistyped word was probably meant to be.
#ifndef VEMRA_TOOLS_BASE_CLOSEST_H_
#define VEMRA_TOOLS_BASE_CLOSEST_H_

#include <string>
#include <vector>

namespace vemra {
namespace tools {

// The candidate nearest to `word` by edit distance, letter case ignored,
// when it is near enough to be a likely slip (at most a third of the
// word's length apart, at least two edits allowed, and not every byte
// changed); else empty. The first of equally near candidates wins.
std::string Closest(const std::string &word, const std::vector<std::string> &candidates);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_BASE_CLOSEST_H_
