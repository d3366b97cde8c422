/*
 * Reads a number with a unit into a 64-bit integer without floating point. The three public
 * parsers differ only in the unit table, the wording and whether zero is refused; ParseQuantity
 * does the work. It splits off the unit, has ParseScaled read the number as an integer times a
 * power of ten, and then multiplies by the unit's factor and divides by that power in 128 bits.
 */
#include "tools/plan/quantity.h"

#include <cstddef>
#include <string_view>

#include "tools/inputs/quote.h"
#include "tools/inputs/time_unit.h"

namespace vemra {
namespace tools {
namespace {

struct Unit {
  const char *name;
  uint64_t factor;  // of the result's unit
};

// Each table ends with a null name, at which the loops over it stop.
constexpr Unit kTimeUnits[] = {
    {"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}, {nullptr, 0}};
constexpr Unit kRateUnits[] = {{"B/s", 1},
                               {"KB/s", 1000},
                               {"MB/s", 1000000},
                               {"GB/s", 1000000000},
                               {"KiB/s", 1ull << 10},
                               {"MiB/s", 1ull << 20},
                               {"GiB/s", 1ull << 30},
                               {nullptr, 0}};
constexpr Unit kSizeUnits[] = {{"B", 1},
                               {"KB", 1000},
                               {"MB", 1000000},
                               {"GB", 1000000000},
                               {"KiB", 1ull << 10},
                               {"MiB", 1ull << 20},
                               {"GiB", 1ull << 30},
                               {nullptr, 0}};

// Joins the names for a message, as in "ns, us, ms or s". Looking at unit[1] stays inside the
// table because the null entry follows the last name.
std::string UnitList(const Unit *units) {
  std::string list;
  for (const Unit *unit = units; unit->name != nullptr; ++unit) {
    if (!list.empty()) list += unit[1].name == nullptr ? " or " : ", ";
    list += unit->name;
  }
  return list;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// The number times 10^9, 10^6, 10^3 or 1 (the largest that fits 64 bits),
// as read by the stamp parser; *scale gets the power of ten.
StampError ParseScaled(std::string_view number, uint64_t *scaled, uint64_t *scale) {
  // Tried from the finest scale down, so that as many decimals as possible survive: 20000000000
  // overflows 64 bits times 10^9 but fits times 10^6. The order must match kPowers.
  constexpr TimeUnit kScales[] = {TimeUnit::kSecond, TimeUnit::kMillisecond, TimeUnit::kMicrosecond,
                                  TimeUnit::kNanosecond};
  constexpr uint64_t kPowers[] = {1000000000, 1000000, 1000, 1};
  StampError error = StampError::kSyntax;
  for (size_t i = 0; i < 4; ++i) {
    error = ParseStamp(number.data(), number.data() + number.size(), kScales[i], scaled);
    // Only an overflow is worth another try with a smaller scale; success and the other errors are
    // final. If all four overflow, the last error is returned and scale stays unset.
    if (error != StampError::kOverflow) {
      *scale = kPowers[i];
      return error;
    }
  }
  return error;
}

// Reads "<number> <unit>" with one of `units`; `what` names the kind of
// quantity in messages ("a time"). A zero is refused with `zero` when given.
bool ParseQuantity(const std::string &text, const Unit *units, const char *what, uint64_t *value,
                   std::string *error, const char *zero = nullptr) {
  std::string_view view(text);
  while (!view.empty() && IsSpace(view.back())) view.remove_suffix(1);
  while (!view.empty() && IsSpace(view.front())) view.remove_prefix(1);
  // The longest unit name the text ends with ("MiB" rather than "B").
  const Unit *found = nullptr;
  // Every name is compared and the longest match wins, whatever the table's order: "5ms" ends with
  // both "s" and "ms", and taking "s" would leave "5m" as the number.
  for (const Unit *unit = units; unit->name != nullptr; ++unit) {
    const std::string_view name(unit->name);
    if (view.size() >= name.size() && view.substr(view.size() - name.size()) == name &&
        (found == nullptr || name.size() > std::string_view(found->name).size())) {
      found = unit;
    }
  }
  const std::string expected = "a number and a unit (" + UnitList(units) + ")";
  if (found == nullptr) {
    *error = Quote(text) + " is not " + what + ": it needs " + expected;
    return false;
  }
  std::string_view number = view.substr(0, view.size() - std::string_view(found->name).size());
  while (!number.empty() && IsSpace(number.back())) number.remove_suffix(1);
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
  // scaled / scale * factor, rounded half away from zero, exactly.
  const unsigned __int128 product = static_cast<unsigned __int128>(scaled) * found->factor;
  // Adding half the divisor rounds halves up: "0.5 ns" is 500000000 at scale 10^9, plus 500000000,
  // divided by 10^9, giving 1, while "0.4 ns" gives 0. The product fits, as it is below 2^64 times
  // 2^30.
  const unsigned __int128 rounded = (product + scale / 2) / scale;
  if (rounded > UINT64_MAX) {
    *error = Quote(text) + " is too large";
    return false;
  }
  // Tested after rounding, so a bandwidth of "0.4 B/s" is refused like a plain zero.
  if (rounded == 0 && zero != nullptr) {
    *error = Quote(text) + " " + zero;
    return false;
  }
  *value = static_cast<uint64_t>(rounded);
  return true;
}

}  // namespace

// Passes no zero message, so a latency of 0 is accepted.
bool ParseLatency(const std::string &text, uint64_t *nanoseconds, std::string *error) {
  return ParseQuantity(text, kTimeUnits, "a time", nanoseconds, error);
}

bool ParseBandwidth(const std::string &text, uint64_t *bytes_per_second, std::string *error) {
  return ParseQuantity(text, kRateUnits, "a rate", bytes_per_second, error,
                       "is no bandwidth: it must be at least 1 B/s");
}

bool ParseBucketCap(const std::string &text, uint64_t *bytes, std::string *error) {
  return ParseQuantity(text, kSizeUnits, "a size", bytes, error,
                       "is no cap: a bucket must be allowed at least 1 B");
}

}  // namespace tools
}  // namespace vemra
