#include "tools/inputs/time_unit.h"

#include <algorithm>
#include <string>

namespace vemra {
namespace tools {
namespace {

constexpr int kUnitExponent[] = {0, 3, 6, 9};  // powers of ten to a nanosecond
// 2^64 - 1 has 20 digits; an exponent beyond this bound leaves any nonzero
// value out of range either way, so larger exponents are clamped to it.
constexpr long kExponentClamp = 100000;
constexpr uint64_t kMax = UINT64_MAX;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// value * 10 + digit, false on overflow.
bool PushDigit(uint64_t *value, unsigned digit) {
  if (*value > (kMax - digit) / 10) return false;
  *value = *value * 10 + digit;
  return true;
}

}  // namespace

bool ParseTimeUnit(const std::string &text, TimeUnit *unit) {
  if (text == "ns") {
    *unit = TimeUnit::kNanosecond;
  } else if (text == "us") {
    *unit = TimeUnit::kMicrosecond;
  } else if (text == "ms") {
    *unit = TimeUnit::kMillisecond;
  } else if (text == "s") {
    *unit = TimeUnit::kSecond;
  } else {
    return false;
  }
  return true;
}

const char *TimeUnitName(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::kNanosecond:
      return "ns";
    case TimeUnit::kMicrosecond:
      return "us";
    case TimeUnit::kMillisecond:
      return "ms";
    case TimeUnit::kSecond:
      return "s";
  }
  return "?";
}

const char *StampErrorText(StampError error) {
  switch (error) {
    case StampError::kNone:
      return "is a stamp";
    case StampError::kSyntax:
      return "is not a decimal number";
    case StampError::kNegative:
      return "is negative";
    case StampError::kOverflow:
      return "does not fit 64 bits in nanoseconds";
  }
  return "is not a stamp";
}

StampError ParseStamp(const char *begin, const char *end, TimeUnit unit, uint64_t *nanoseconds) {
  if (begin < end && *begin == '-') {
    // A minus sign before a well-formed number; anything else is no number.
    // A negative zero ("-0", "-0.0") is zero.
    uint64_t magnitude = 0;
    const StampError rest = ParseStamp(begin + 1, end, unit, &magnitude);
    const char *mantissa_end =
        std::find_if(begin, end, [](char c) { return c == 'e' || c == 'E'; });
    const bool zero =
        std::none_of(begin, mantissa_end, [](char c) { return c >= '1' && c <= '9'; });
    if (rest == StampError::kNone && zero) {
      *nanoseconds = 0;
      return StampError::kNone;
    }
    return rest == StampError::kSyntax || rest == StampError::kNegative ? StampError::kSyntax
                                                                        : StampError::kNegative;
  }
  // The significant digits (integer and fraction together, leading zeros
  // dropped) and the power of ten that scales them. Only the first
  // kKeptDigits can matter: more than 20 digits left of the point overflow,
  // and the rounding looks at one digit beyond the point.
  constexpr long kKeptDigits = 22;
  char digits[kKeptDigits];
  long length = 0;  // significant digits seen, kept or not
  long scale = kUnitExponent[static_cast<int>(unit)];
  size_t digit_count = 0;
  const char *p = begin;
  const auto take = [&](char c) {
    if (length == 0 && c == '0') return;
    if (length < kKeptDigits) digits[length] = c;
    ++length;
  };
  for (; p < end && IsDigit(*p); ++p, ++digit_count) take(*p);
  if (p < end && *p == '.') {
    for (++p; p < end && IsDigit(*p); ++p, ++digit_count) {
      take(*p);
      --scale;
    }
  }
  if (digit_count == 0) return StampError::kSyntax;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p == end || !IsDigit(*p)) return StampError::kSyntax;
    long exponent = 0;
    for (; p < end && IsDigit(*p); ++p) {
      if (exponent < kExponentClamp) exponent = exponent * 10 + (*p - '0');
    }
    scale += negative ? -exponent : exponent;
  }
  if (p != end) return StampError::kSyntax;
  if (length == 0) {
    *nanoseconds = 0;
    return StampError::kNone;
  }

  // The integer part of digits * 10^scale, then one rounding digit.
  const long whole_digits = length + scale;  // digits left of the point
  if (whole_digits > 20) return StampError::kOverflow;
  const auto digit_at = [&](long i) -> unsigned {
    return i < length && i < kKeptDigits ? static_cast<unsigned>(digits[i] - '0') : 0;
  };
  uint64_t value = 0;
  for (long i = 0; i < whole_digits; ++i) {
    if (!PushDigit(&value, digit_at(i))) return StampError::kOverflow;
  }
  // Half away from zero: the first dropped digit decides.
  if (whole_digits >= 0 && digit_at(whole_digits) >= 5) {
    if (value == kMax) return StampError::kOverflow;
    ++value;
  }
  *nanoseconds = value;
  return StampError::kNone;
}

}  // namespace tools
}  // namespace vemra
