// The hash of the readers' text tables: fast on short texts, read eight
// bytes at a time.
#ifndef VEMRA_TOOLS_INPUTS_TEXT_HASH_H_
#define VEMRA_TOOLS_INPUTS_TEXT_HASH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vemra {
namespace tools {

inline uint64_t HashBytes(const char *p, size_t n) {
  constexpr uint64_t kMul = 0xbf58476d1ce4e5b9ULL;
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ (n * 0xff51afd7ed558ccdULL);
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  for (size_t i = 0; i < n; ++i) tail |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  h = (h ^ tail) * kMul;
  h ^= h >> 32;
  h *= 0x94d049bb133111ebULL;
  return h ^ (h >> 29);
}

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_TEXT_HASH_H_
