/*
 * Hashes the input once with SHA-256 and spells the digest in padded base64, keeping no state
 * between calls.
 */
#include "tools/report/html_digest.h"

#include <cstdint>

#include "tools/inputs/sha256.h"

namespace vemra {
namespace tools {
namespace html {

std::string Sha256Base64(std::string_view data) {
  const Sha256::Digest digest = Sha256::Of(data);
  static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < 32; i += 3) {
    // Thirty-two bytes leave two for the last group: at i = 30 the missing third byte counts as
    // zero and becomes one '=', so the result has 44 characters.
    const uint32_t n = (digest[i] << 16) | ((i + 1 < 32 ? digest[i + 1] : 0) << 8) |
                       (i + 2 < 32 ? digest[i + 2] : 0);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < 32 ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < 32 ? alphabet[n & 63] : '=';
  }
  return out;
}
}  // namespace html
}  // namespace tools
}  // namespace vemra
