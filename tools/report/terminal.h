// Where the text report goes: the width of standard output, whether it takes
// colour, and the line fitting that keeps every line within that width.
#ifndef VEMRA_TOOLS_REPORT_TERMINAL_H_
#define VEMRA_TOOLS_REPORT_TERMINAL_H_

#include <cstddef>
#include <cstdio>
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

// The width of standard error for the tool's notes, warnings and
// diagnoses, as DetectTerminal() takes standard output's (0: no limit).
size_t StandardErrorWidth();

// Columns that `text` takes: one per UTF-8 character, none for the colour
// sequences of Paint().
size_t DisplayWidth(std::string_view text);

// `text` within `width` columns: when longer, its beginning and end with
// "..." between them (paths and op names differ at either end).
std::string ShortenMiddle(std::string_view text, size_t width);

// `line` as lines of at most `width` columns (0: as it is), broken at
// spaces; later lines start with `indent` spaces. A word too long for a
// line is broken after its commas when it has some (an array), else
// shortened in the middle (a path). A number is never cut: one wider than
// the line stands whole on its own.
std::vector<std::string> FitLine(const std::string &line, size_t width, size_t indent = 2);

// Writes `text` for a person to `stream`: each of its lines fitted to
// `width` (later lines of a message are indented like its continuations).
void PrintFitted(std::FILE *stream, const std::string &text, size_t width, size_t indent = 2);

// "vemra-tune: note: TEXT" and "vemra-tune: warning: TEXT" on standard
// error, fitted to its width.
void PrintNote(const std::string &text);
void PrintWarning(const std::string &text);

// A table for a person: a title per column, the figures right-aligned.
struct TextTable {
  std::vector<std::string> names;   // the columns' names, for the pairs below
  std::vector<std::string> titles;  // the header row
  std::vector<bool> right;          // per column: figures, aligned right
  std::vector<std::vector<std::string>> rows;
};

// One row as "name: value" pairs, for a terminal narrower than any table.
std::string PairsLine(const std::vector<std::string> &names, const std::vector<std::string> &cells);

// The table's lines within `width` (0: whole), each after `indent`: columns
// are left out in `drop` order (by name) until it fits; when even the
// narrowest does not, one row a line as PairsLine() pairs (to be fitted
// by FitLine()). No cell is ever cut.
std::vector<std::string> TableLines(TextTable table, size_t width,
                                    const std::vector<std::string> &drop,
                                    const std::string &indent);

enum class Tint { kWarning, kAlarm, kChange };

// `text` in the colour of `tint` when `on`, else as it is.
std::string Paint(const std::string &text, Tint tint, bool on);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_TERMINAL_H_
