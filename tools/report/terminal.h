// Where the text report goes: the width of standard output, whether it takes
// colour, and the line fitting that keeps every line within that width.
#ifndef VEMRA_TOOLS_REPORT_TERMINAL_H_
#define VEMRA_TOOLS_REPORT_TERMINAL_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vemra {
namespace tools {

enum class ColorChoice { kAuto, kAlways, kNever };

// The width a terminal is taken to have when it does not say (and COLUMNS
// is not set).
constexpr size_t kDefaultTerminalWidth = 100;

struct Terminal {
  // Lines are kept within this many columns; 0: no limit (a pipe or a file
  // without COLUMNS: the report is whole).
  size_t width = 0;
  bool color = false;
};

// Standard output as it is now: on a terminal its width (else COLUMNS, else
// kDefaultTerminalWidth); into a pipe or a file COLUMNS when it is set, else
// no limit. Colour with kAlways, or with kAuto on a terminal other than
// "dumb" when NO_COLOR is unset or empty.
Terminal DetectTerminal(ColorChoice choice);

// Columns that `text` takes: one per UTF-8 character, none for the colour
// sequences of Paint().
size_t DisplayWidth(std::string_view text);

// `text` within `width` columns: when longer, its beginning and end with
// "..." between them (paths and op names differ at either end).
std::string ShortenMiddle(std::string_view text, size_t width);

// `line` as lines of at most `width` columns (0: as it is), broken at
// spaces; later lines start with `indent` spaces. A word too long for a
// line is broken after its commas when it has some (an array), else
// shortened in the middle (a path).
std::vector<std::string> FitLine(const std::string &line, size_t width, size_t indent = 2);

enum class Tint { kWarning, kAlarm, kChange };

// `text` in the colour of `tint` when `on`, else as it is.
std::string Paint(const std::string &text, Tint tint, bool on);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_TERMINAL_H_
