// Stamps in a unit to nanoseconds, exactly.
#include <gtest/gtest.h>

#include <cstring>

#include "tools/base/units.h"

namespace {

using vemra::tools::ParseStamp;
using vemra::tools::StampError;
using vemra::tools::TimeUnit;

// The result is a whole count of nanoseconds, so the fraction is decided after scaling by the
// unit: "0.0005" microseconds is 0.5 ns and gives 1, while "0.0004999" is 0.4999 ns and gives 0.
TEST(TimeUnitTest, ConvertsExactlyAndRoundsHalvesAwayFromZero) {
  // The expected nanoseconds count only where the error is kNone; the 0 in the failing rows is a
  // filler.
  struct Case {
    const char *text;
    TimeUnit unit;
    StampError error;
    uint64_t nanoseconds;
  };
  // Rounding can itself overflow: the largest 64-bit value plus .5 is refused. Digits may exceed
  // 64 bits as long as the scaled value fits, as in the row with e-23, where the exponent and the
  // factor for seconds cancel the 14 trailing zeros. A zero mantissa stays 0 under a huge
  // exponent. Among errors, bad syntax comes before the sign ("-1x"), and the sign before the
  // size, so a huge negative stamp is kNegative.
  const Case cases[] = {
      {"1700000050000.000", TimeUnit::kMicrosecond, StampError::kNone, 1700000050000000},
      {"0.0005", TimeUnit::kMicrosecond, StampError::kNone, 1},
      {"0.0004999", TimeUnit::kMicrosecond, StampError::kNone, 0},
      {"1.5e-3", TimeUnit::kMicrosecond, StampError::kNone, 2},
      {"2.5", TimeUnit::kNanosecond, StampError::kNone, 3},
      {"1e3", TimeUnit::kMillisecond, StampError::kNone, 1000000000},
      {"12E+2", TimeUnit::kNanosecond, StampError::kNone, 1200},
      {".5", TimeUnit::kSecond, StampError::kNone, 500000000},
      {"0e99999999999", TimeUnit::kSecond, StampError::kNone, 0},
      {"18446744073709551615", TimeUnit::kNanosecond, StampError::kNone, UINT64_MAX},
      {"18446744073709551.6154", TimeUnit::kMicrosecond, StampError::kNone, UINT64_MAX},
      {"18446744073709551616", TimeUnit::kNanosecond, StampError::kOverflow, 0},
      {"18446744073709551615.5", TimeUnit::kNanosecond, StampError::kOverflow, 0},
      {"1e99999999999", TimeUnit::kNanosecond, StampError::kOverflow, 0},
      {"-1", TimeUnit::kMicrosecond, StampError::kNegative, 0},
      {"-0.5e1", TimeUnit::kMicrosecond, StampError::kNegative, 0},
      {"-99999999999999999999999", TimeUnit::kSecond, StampError::kNegative, 0},
      {"-.", TimeUnit::kMicrosecond, StampError::kSyntax, 0},
      {"-1x", TimeUnit::kMicrosecond, StampError::kSyntax, 0},
      {"--1", TimeUnit::kMicrosecond, StampError::kSyntax, 0},
      {"0.49999999999999999999999999999", TimeUnit::kNanosecond, StampError::kNone, 0},
      {"0.50000000000000000000000000000", TimeUnit::kNanosecond, StampError::kNone, 1},
      {"0.000000000000000000000000000001e30", TimeUnit::kNanosecond, StampError::kNone, 1},
      {"1844674407370955161500000000000000e-23", TimeUnit::kSecond, StampError::kNone, UINT64_MAX},
      {"000000000000000000000000000000012.5", TimeUnit::kNanosecond, StampError::kNone, 13},
      {"+1", TimeUnit::kMicrosecond, StampError::kSyntax, 0},
      {"1e", TimeUnit::kMicrosecond, StampError::kSyntax, 0},
      {".", TimeUnit::kMicrosecond, StampError::kSyntax, 0},
      {" 1", TimeUnit::kMicrosecond, StampError::kSyntax, 0},
      {"0x10", TimeUnit::kMicrosecond, StampError::kSyntax, 0},
  };
  for (const Case &c : cases) {
    uint64_t value = 0;
    // The text is passed as a begin and end pointer, so the end must be the exact length: trailing
    // characters are part of the stamp and make it a syntax error.
    EXPECT_EQ(ParseStamp(c.text, c.text + std::strlen(c.text), c.unit, &value), c.error) << c.text;
    if (c.error == StampError::kNone) {
      EXPECT_EQ(value, c.nanoseconds) << c.text;
    }
  }
}

}  // namespace
