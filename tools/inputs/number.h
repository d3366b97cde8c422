// Unsigned decimal numbers of the profiles (loop numbers, stamps in whole
// units), with the readers' words for one that is refused.
#ifndef VEMRA_TOOLS_INPUTS_NUMBER_H_
#define VEMRA_TOOLS_INPUTS_NUMBER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vemra {
namespace tools {

enum class NumberStatus { kOk, kNotNumber, kOverflow };

// Digits only, no sign, no blanks; *value is left alone unless kOk.
inline NumberStatus ParseUnsigned(const char *p, const char *end, uint64_t *value) {
  // Up to 19 digits cannot overflow; only a 20th needs the checked step.
  constexpr ptrdiff_t kSafeDigits = 19;
  if (p == end) return NumberStatus::kNotNumber;
  const char *safe_end = end - p > kSafeDigits ? p + kSafeDigits : end;
  uint64_t v = 0;
  for (; p < safe_end; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) return NumberStatus::kNotNumber;
    v = v * 10 + digit;
  }
  bool overflow = false;
  for (; p < end; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) return NumberStatus::kNotNumber;
    overflow |= __builtin_mul_overflow(v, uint64_t{10}, &v);
    overflow |= __builtin_add_overflow(v, uint64_t{digit}, &v);
  }
  if (overflow) return NumberStatus::kOverflow;
  *value = v;
  return NumberStatus::kOk;
}

inline NumberStatus ParseUnsigned(std::string_view text, uint64_t *value) {
  return ParseUnsigned(text.data(), text.data() + text.size(), value);
}

// What follows the quoted text in a reader's message, for a status not kOk.
inline const char *NumberStatusText(NumberStatus status) {
  return status == NumberStatus::kOverflow ? "overflows an unsigned 64-bit integer"
                                           : "is not an unsigned integer";
}

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_NUMBER_H_
