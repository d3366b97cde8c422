#include "tools/base/units.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "tools/base/edit_distance.h"
#include "tools/base/quote.h"

namespace vemra {
namespace tools {
namespace {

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

// The power of ten that `factor` is (a time unit's factor to nanoseconds).
long PowerOfTen(uint64_t factor) {
  long power = 0;
  for (; factor >= 10; factor /= 10) ++power;
  return power;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// The number times 10^9, 10^6, 10^3 or 1 (the largest that fits 64 bits),
// as read by the stamp parser in the stamps' units from the largest down;
// *scale gets the power of ten.
StampError ParseScaled(std::string_view number, uint64_t *scaled, uint64_t *scale) {
  StampError error = StampError::kSyntax;
  for (size_t i = std::size(kTimeUnits); i-- > 0;) {
    error = ParseStamp(number.data(), number.data() + number.size(), kTimeUnits[i], scaled);
    if (error != StampError::kOverflow) {
      *scale = NanosecondsPer(kTimeUnits[i]);
      return error;
    }
  }
  return error;
}

// Splits "<number> <unit>" at the last digit or point: the number and the
// unit's name as written (either may be empty).
void SplitQuantity(std::string_view view, std::string_view *number, std::string_view *unit) {
  size_t end = view.size();
  while (end > 0 && !IsDigit(view[end - 1]) && view[end - 1] != '.') --end;
  *number = view.substr(0, end);
  *unit = view.substr(end);
  while (!number->empty() && IsSpace(number->back())) number->remove_suffix(1);
  while (!unit->empty() && IsSpace(unit->front())) unit->remove_prefix(1);
}

// Reads "<number> <unit>" with a unit of `measure`; `what` names the kind of
// quantity in messages ("a time"). A zero is refused with `zero` when given.
bool ParseQuantity(const std::string &text, Measure measure, const char *what, uint64_t *value,
                   std::string *error, const char *zero = nullptr) {
  std::string_view view(text);
  while (!view.empty() && IsSpace(view.back())) view.remove_suffix(1);
  while (!view.empty() && IsSpace(view.front())) view.remove_prefix(1);
  std::string_view number, name;
  SplitQuantity(view, &number, &name);
  const std::string expected = "a number and a unit (" + UnitList(measure) + ")";
  std::string closest;
  const Unit *found = name.empty() ? nullptr : MatchUnit(measure, name, &closest);
  if (found == nullptr) {
    *error = Quote(text) + " is not " + what + ": it needs " + expected;
    // Without a number no unit makes it one: "abc" gets no "did you mean B?".
    if (number.empty()) return false;
    const bool bare_prefix = measure == Measure::kSize && name.size() == 1 &&
                             std::string_view("kKmMgGtT").find(name[0]) != std::string_view::npos;
    if (bare_prefix) {
      // "4G": a binary or a decimal size; neither is taken for the other.
      const std::string prefix(1, name[0] == 'k' ? 'K' : static_cast<char>(name[0] & ~0x20));
      *error += "; did you mean " + std::string(number) + prefix + "iB or " + std::string(number) +
                prefix + "B?";
    } else if (!closest.empty()) {
      // "{}" stands for the number before a second unit.
      for (size_t at; (at = closest.find("{}")) != std::string::npos;) {
        closest.replace(at, 2, std::string(number));
      }
      *error += "; did you mean " + std::string(number) + closest + "?";
    }
    return false;
  }
  uint64_t scaled = 0;
  uint64_t scale = 1;
  switch (ParseScaled(number, &scaled, &scale)) {
    case StampError::kNone:
      break;
    case StampError::kNegative:
      *error = Quote(text) + " is negative";
      return false;
    case StampError::kOverflow:
      *error = Quote(text) + " is too large";
      return false;
    case StampError::kSyntax:
      *error = Quote(text) + " is not " + what + ": it needs " + expected;
      return false;
  }
  // scaled / scale * factor / divisor, rounded half away from zero, exactly.
  const unsigned __int128 product = static_cast<unsigned __int128>(scaled) * found->factor;
  const unsigned __int128 whole = static_cast<unsigned __int128>(scale) * found->divisor;
  const unsigned __int128 rounded = (product + whole / 2) / whole;
  if (rounded > UINT64_MAX) {
    *error = Quote(text) + " is too large";
    return false;
  }
  if (rounded == 0 && zero != nullptr) {
    *error = Quote(text) + " " + zero;
    return false;
  }
  *value = static_cast<uint64_t>(rounded);
  return true;
}

}  // namespace

const Unit *MatchUnit(Measure measure, std::string_view name, std::string *closest) {
  closest->clear();
  if (const Unit *exact = FindUnit(measure, name)) return exact;
  const Unit *match = nullptr;
  for (const Unit &unit : kUnits) {
    if (unit.measure != measure || !SameIgnoringCase(name, unit.name)) continue;
    if (match != nullptr && (match->factor != unit.factor || match->divisor != unit.divisor)) {
      match = nullptr;  // two units differ only in case: neither is meant
      break;
    }
    match = &unit;
  }
  if (match != nullptr) {
    // A case that means something else is no mere spelling: m is milli and
    // M mega, b a bit and B a byte ("Gb/s" is gigabits).
    for (size_t i = 0; i < name.size(); ++i) {
      const char written = name[i];
      const char meant = match->name[i];
      if (written == meant) continue;
      if (meant == 'M' || meant == 'm' || meant == 'B') {
        *closest = match->name;
        if (meant == 'B') {
          std::string bits(match->name);
          bits.replace(i, 1, "bit");
          if (FindUnit(measure, bits) != nullptr) *closest = bits + " or {}" + match->name;
        }
        return nullptr;
      }
    }
    return match;
  }
  // A unit a letter or two away, or one the name begins ("GB" for GB/s); a
  // name as short as its distance is no spelling of anything ("h").
  size_t best = 3;
  for (const Unit *unit : ShownUnits(measure)) {
    const size_t distance = EditDistance(name, unit->name);
    const bool begins = SameIgnoringCase(std::string_view(unit->name).substr(0, name.size()), name);
    if (distance < best && (distance < name.size() || begins)) {
      best = distance;
      *closest = unit->name;
    }
  }
  return nullptr;
}

const Unit *FindUnit(Measure measure, std::string_view name) {
  for (const Unit &unit : kUnits) {
    if (unit.measure == measure && name == unit.name) return &unit;
  }
  return nullptr;
}

std::vector<const Unit *> ShownUnits(Measure measure) {
  std::vector<const Unit *> shown;
  for (const Unit &unit : kUnits) {
    if (unit.measure == measure && unit.shown) shown.push_back(&unit);
  }
  return shown;
}

std::vector<std::string> UnitNames(Measure measure) {
  std::vector<std::string> names;
  for (const Unit *unit : ShownUnits(measure)) names.push_back(unit->name);
  return names;
}

std::string UnitList(Measure measure) {
  const std::vector<std::string> names = UnitNames(measure);
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += i + 1 == names.size() ? " or " : ", ";
    list += names[i];
  }
  return list;
}

bool ParseTimeUnit(const std::string &text, TimeUnit *unit) {
  const Unit *found = FindUnit(Measure::kTime, text);
  if (found == nullptr) return false;
  for (const TimeUnit candidate : kTimeUnits) {
    if (found->factor == NanosecondsPer(candidate) && found->divisor == 1) {
      *unit = candidate;
      return true;
    }
  }
  return false;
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
  long scale = PowerOfTen(NanosecondsPer(unit));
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

bool ParseLatency(const std::string &text, uint64_t *nanoseconds, std::string *error) {
  return ParseQuantity(text, Measure::kTime, "a time", nanoseconds, error);
}

bool ParseBandwidth(const std::string &text, uint64_t *bytes_per_second, std::string *error) {
  return ParseQuantity(text, Measure::kRate, "a rate", bytes_per_second, error,
                       "is no bandwidth: it must be at least 1 B/s");
}

bool ParseBucketCap(const std::string &text, uint64_t *bytes, std::string *error) {
  return ParseQuantity(text, Measure::kSize, "a size", bytes, error,
                       "is no cap: a bucket must be allowed at least 1 B");
}

std::string SizeText(uint64_t bytes) {
  const Unit *best = nullptr;
  for (const Unit *unit : ShownUnits(Measure::kSize)) {
    if (unit->prefixes == Prefixes::kDecimal || bytes % unit->factor != 0) continue;
    if (best == nullptr || unit->factor > best->factor) best = unit;
  }
  return best == nullptr ? std::to_string(bytes) + "B"
                         : std::to_string(bytes / best->factor) + best->name;
}

bool ParseSize(const std::string &text, uint64_t *bytes, std::string *error, const char *zero) {
  return ParseQuantity(text, Measure::kSize, "a size", bytes, error, zero);
}

bool ParseFraction(const std::string &text, double *fraction, std::string *error, const char *what,
                   double *percent_value) {
  std::string_view view(text);
  while (!view.empty() && IsSpace(view.back())) view.remove_suffix(1);
  while (!view.empty() && IsSpace(view.front())) view.remove_prefix(1);
  const bool percent = !view.empty() && view.back() == '%';
  if (percent) view.remove_suffix(1);
  while (!view.empty() && IsSpace(view.back())) view.remove_suffix(1);
  // Read exactly, in billionths, as a stamp in seconds is read in ns.
  uint64_t billionths = 0;
  const StampError read =
      ParseStamp(view.data(), view.data() + view.size(), TimeUnit::kSecond, &billionths);
  if (read != StampError::kNone) {
    *error = Quote(text) + " is not " + what + ": it needs a number from 0 to 1 (0.05) or a " +
             "percentage (5%)";
    return false;
  }
  const double value = static_cast<double>(billionths) / 1e9;
  if (!percent && value > 1) {
    *error = Quote(text) + " is above 1, so it is no fraction: for " + std::string(view) +
             " percent write " + std::string(view) + "% (" + what + " of 0.05 is 5%)";
    return false;
  }
  const double exact = static_cast<double>(billionths);
  *fraction = exact / (percent ? 1e11 : 1e9);
  if (percent_value != nullptr) *percent_value = exact / (percent ? 1e9 : 1e7);
  return true;
}

}  // namespace tools
}  // namespace vemra
