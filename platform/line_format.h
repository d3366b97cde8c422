// Formatting of one log line, shared by the library's fallback and the log
// stand-in (two separate binaries, hence inline).
#ifndef VEMRA_PLATFORM_LINE_FORMAT_H_
#define VEMRA_PLATFORM_LINE_FORMAT_H_

#include <cstdarg>
#include <cstdio>
#include <string>

namespace vemra {
namespace platform {

// Appends the formatted text and a line feed to *line; false when the format
// cannot be expanded. Writes stderr with one call per line, so lines stay
// whole.
inline bool AppendFormattedLine(std::string *line, const char *format, va_list args) {
  va_list again;
  va_copy(again, args);
  char small[1024];
  const int length = std::vsnprintf(small, sizeof small, format, args);
  if (length >= 0) {
    if (static_cast<size_t>(length) < sizeof small) {
      line->append(small, length);
    } else {
      const size_t start = line->size();
      line->resize(start + length + 1);
      std::vsnprintf(&(*line)[start], length + 1, format, again);
      line->resize(start + length);
    }
    line->push_back('\n');
  }
  va_end(again);
  return length >= 0;
}

}  // namespace platform
}  // namespace vemra

#endif  // VEMRA_PLATFORM_LINE_FORMAT_H_
