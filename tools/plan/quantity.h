// Quantities of the bucket plan as the command line gives them: a number and
// its unit, turned into integer nanoseconds or bytes by decimal arithmetic.
#ifndef VEMRA_TOOLS_PLAN_QUANTITY_H_
#define VEMRA_TOOLS_PLAN_QUANTITY_H_

#include <cstdint>
#include <string>

namespace vemra {
namespace tools {

// The cap of a bucket when none is given: 25 MiB.
constexpr uint64_t kDefaultBucketCap = 25ull * 1024 * 1024;

// Each reads a decimal number (digits, a fraction, an exponent, as the
// stamps of a profile) followed by its unit, with or without spaces between,
// and rounds to the nearest whole unit of the result, halves away from zero.
// On failure *error says why (without the option's name) and the result is
// untouched.

// A time: "ns", "us", "ms" or "s". Zero is a latency; a negative time is not.
bool ParseLatency(const std::string &text, uint64_t *nanoseconds, std::string *error);

// A rate: "B/s", "KB/s", "MB/s", "GB/s" (powers of 1000) or "KiB/s", "MiB/s",
// "GiB/s" (powers of 1024). Zero is refused: nothing would ever be sent.
bool ParseBandwidth(const std::string &text, uint64_t *bytes_per_second, std::string *error);

// A size: "B", "KB", "MB", "GB" or "KiB", "MiB", "GiB". Zero is refused.
bool ParseBucketCap(const std::string &text, uint64_t *bytes, std::string *error);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_PLAN_QUANTITY_H_
