// Equality of texts that are mostly copies of one another. Internal.
#ifndef VEMRA_SRC_SAME_TEXT_H_
#define VEMRA_SRC_SAME_TEXT_H_

#include <string>

namespace vemra {

// a == b. Copy-on-write copies share their characters, so equal data
// pointers settle most comparisons without reading the characters at all.
inline bool SameText(const std::string &a, const std::string &b) {
  return a.data() == b.data() || a == b;
}

}  // namespace vemra

#endif  // VEMRA_SRC_SAME_TEXT_H_
