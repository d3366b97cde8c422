// The units of the tool's quantities: one table of the times, rates, sizes
// and fractions that the options read and the reports name, and the grammar
// that reads a decimal number in one of them, exactly (never through binary
// floating point).
#ifndef VEMRA_TOOLS_BASE_UNITS_H_
#define VEMRA_TOOLS_BASE_UNITS_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace vemra {
namespace tools {

// What a unit measures, and the base unit its factor counts: nanoseconds,
// bytes per second, bytes, a whole.
enum class Measure { kTime, kRate, kSize, kFraction };

// How a unit's prefix scales: not at all, by powers of 1000, of 1024.
enum class Prefixes { kNone, kDecimal, kBinary };

struct Unit {
  Measure measure;
  const char *name;  // as written, matched exactly
  uint64_t factor;   // one of it is factor / divisor base units
  uint64_t divisor;
  Prefixes prefixes;
  // Listed in help and messages and used by the reports; false: another
  // spelling of a shown unit, read alike.
  bool shown;
};

// The table. The first four rows are the times a profile's stamps may be
// written in, in the order of TimeUnit. A unit (or another spelling of one)
// is added as a row; lists name the shown rows of a measure in table order.
inline constexpr Unit kUnits[] = {
    {Measure::kTime, "ns", 1, 1, Prefixes::kDecimal, true},
    {Measure::kTime, "us", 1000, 1, Prefixes::kDecimal, true},
    {Measure::kTime, "ms", 1000000, 1, Prefixes::kDecimal, true},
    {Measure::kTime, "s", 1000000000, 1, Prefixes::kDecimal, true},
    {Measure::kTime, "\xC2\xB5s", 1000, 1, Prefixes::kDecimal, false},  // micro sign
    {Measure::kTime, "\xCE\xBCs", 1000, 1, Prefixes::kDecimal, false},  // Greek mu
    {Measure::kRate, "B/s", 1, 1, Prefixes::kNone, true},
    {Measure::kRate, "KB/s", 1000, 1, Prefixes::kDecimal, true},
    {Measure::kRate, "MB/s", 1000000, 1, Prefixes::kDecimal, true},
    {Measure::kRate, "GB/s", 1000000000, 1, Prefixes::kDecimal, true},
    {Measure::kRate, "KiB/s", uint64_t{1} << 10, 1, Prefixes::kBinary, true},
    {Measure::kRate, "MiB/s", uint64_t{1} << 20, 1, Prefixes::kBinary, true},
    {Measure::kRate, "GiB/s", uint64_t{1} << 30, 1, Prefixes::kBinary, true},
    {Measure::kRate, "bit/s", 1, 8, Prefixes::kNone, true},
    {Measure::kRate, "Kbit/s", 1000, 8, Prefixes::kDecimal, true},
    {Measure::kRate, "Mbit/s", 1000000, 8, Prefixes::kDecimal, true},
    {Measure::kRate, "Gbit/s", 1000000000, 8, Prefixes::kDecimal, true},
    {Measure::kRate, "bps", 1, 8, Prefixes::kNone, false},
    {Measure::kRate, "Kbps", 1000, 8, Prefixes::kDecimal, false},
    {Measure::kRate, "Mbps", 1000000, 8, Prefixes::kDecimal, false},
    {Measure::kRate, "Gbps", 1000000000, 8, Prefixes::kDecimal, true},
    {Measure::kSize, "B", 1, 1, Prefixes::kNone, true},
    {Measure::kSize, "KB", 1000, 1, Prefixes::kDecimal, true},
    {Measure::kSize, "MB", 1000000, 1, Prefixes::kDecimal, true},
    {Measure::kSize, "GB", 1000000000, 1, Prefixes::kDecimal, true},
    {Measure::kSize, "TB", 1000000000000, 1, Prefixes::kDecimal, true},
    {Measure::kSize, "KiB", uint64_t{1} << 10, 1, Prefixes::kBinary, true},
    {Measure::kSize, "MiB", uint64_t{1} << 20, 1, Prefixes::kBinary, true},
    {Measure::kSize, "GiB", uint64_t{1} << 30, 1, Prefixes::kBinary, true},
    {Measure::kSize, "TiB", uint64_t{1} << 40, 1, Prefixes::kBinary, true},
    {Measure::kFraction, "%", 1, 100, Prefixes::kNone, true},
};

// The units a profile's stamps may be written in: rows 0 to 3 of kUnits.
enum class TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };
constexpr TimeUnit kTimeUnits[] = {TimeUnit::kNanosecond, TimeUnit::kMicrosecond,
                                   TimeUnit::kMillisecond, TimeUnit::kSecond};

constexpr const Unit &UnitOf(TimeUnit unit) { return kUnits[static_cast<size_t>(unit)]; }

constexpr bool TimeUnitsLeadTheTable() {
  for (size_t i = 0; i < std::size(kTimeUnits); ++i) {
    const Unit &unit = UnitOf(kTimeUnits[i]);
    if (unit.measure != Measure::kTime || !unit.shown || unit.divisor != 1) return false;
    if (i > 0 && unit.factor <= UnitOf(kTimeUnits[i - 1]).factor) return false;
  }
  return true;
}
static_assert(TimeUnitsLeadTheTable(), "the stamps' units lead kUnits, smallest first");

// "ns", "us", "ms", "s".
constexpr const char *TimeUnitName(TimeUnit unit) { return UnitOf(unit).name; }
constexpr uint64_t NanosecondsPer(TimeUnit unit) { return UnitOf(unit).factor; }

// The unit of `measure` named `name`, or null.
const Unit *FindUnit(Measure measure, std::string_view name);

// The shown units of `measure` in table order, and the same as words:
// "ns, us, ms or s".
std::vector<const Unit *> ShownUnits(Measure measure);
std::vector<std::string> UnitNames(Measure measure);
std::string UnitList(Measure measure);

// The unit of the profile's stamps named `text` ("ns", "us", "ms" or "s");
// false for any other text.
bool ParseTimeUnit(const std::string &text, TimeUnit *unit);

enum class StampError { kNone, kSyntax, kNegative, kOverflow };

// Reads [begin, end) as a decimal number in `unit`: digits, an optional
// fraction ('.' and digits; at least one digit in all) and an optional
// exponent ('e' or 'E', an optional sign, digits), with no white space and no
// '+'. Rounds to the nearest nanosecond, halves away from zero. On failure
// *nanoseconds is untouched.
StampError ParseStamp(const char *begin, const char *end, TimeUnit unit, uint64_t *nanoseconds);

// The reason in words ("is negative", ...), for the caller's message.
const char *StampErrorText(StampError error);

// Each reads a decimal number (digits, a fraction, an exponent, as the
// stamps of a profile) followed by its unit, with or without spaces between,
// and rounds to the nearest whole base unit, halves away from zero. On
// failure *error says why (without the option's name) and the result is
// untouched.

// A time in nanoseconds. Zero is a latency; a negative time is not.
bool ParseLatency(const std::string &text, uint64_t *nanoseconds, std::string *error);

// A rate in bytes per second. Zero is refused: nothing would ever be sent.
bool ParseBandwidth(const std::string &text, uint64_t *bytes_per_second, std::string *error);

// A size in bytes. Zero is refused.
bool ParseBucketCap(const std::string &text, uint64_t *bytes, std::string *error);

// A size in the largest binary unit of the table that holds it whole
// ("4GiB", "1536KiB"), else in bytes ("1000B").
std::string SizeText(uint64_t bytes);

// A size in bytes for another option (`what` ends a zero's refusal: "is no
// limit"); sizes are read alike everywhere.
bool ParseSize(const std::string &text, uint64_t *bytes, std::string *error, const char *zero);

// A fraction: a number ("0.05") or a percentage ("5%"). A number above 1
// without "%" is refused with its percentage suggested (a cv of 5 would be
// 500 %); `what` names it in messages ("a cv"). *percent, when given, gets
// the same value in percent, each by one division of the exact reading.
bool ParseFraction(const std::string &text, double *fraction, std::string *error, const char *what,
                   double *percent = nullptr);

// How a unit is matched: its name exactly; else, ignoring letter case, one
// unit of the measure (gB/s is GB/s, kB is KB), unless the case
// means something else: m is milli and M mega (mb is no MB), b a bit and B
// a byte (Gb/s is gigabits, no GB/s). *closest is then the units that may
// be meant ("Gbit/s or {}GB/s", {} for the number), or the closest name
// when none matches.
const Unit *MatchUnit(Measure measure, std::string_view name, std::string *closest);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_BASE_UNITS_H_
