// Stamps written as decimal numbers in a unit, turned into integer
// nanoseconds by decimal arithmetic (never through binary floating point).
#ifndef VEMRA_TOOLS_INPUTS_TIME_UNIT_H_
#define VEMRA_TOOLS_INPUTS_TIME_UNIT_H_

#include <cstdint>
#include <string>

namespace vemra {
namespace tools {

enum class TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

// "ns", "us", "ms" or "s"; false for any other text.
bool ParseTimeUnit(const std::string &text, TimeUnit *unit);
const char *TimeUnitName(TimeUnit unit);

enum class StampError { kNone, kSyntax, kNegative, kOverflow };

// Reads [begin, end) as a decimal number in `unit`: digits, an optional
// fraction ('.' and digits; at least one digit in all) and an optional
// exponent ('e' or 'E', an optional sign, digits), with no white space and no
// '+'. Rounds to the nearest nanosecond, halves away from zero. On failure
// *nanoseconds is untouched.
StampError ParseStamp(const char *begin, const char *end, TimeUnit unit, uint64_t *nanoseconds);

// The reason in words ("is negative", ...), for the caller's message.
const char *StampErrorText(StampError error);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_TIME_UNIT_H_
