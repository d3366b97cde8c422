/*
 * Measures, shortens, wraps and paints text for standard output, and finds out its width and
 * whether it takes colour. FitLine wraps at spaces and hands a word too long for a line to
 * BreakWord, which splits after commas and falls back on ShortenMiddle. Lengths are counted by
 * DisplayWidth in characters, not bytes, and without the sequences Paint adds, so painted and
 * plain text measure the same.
 */
#include "tools/report/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vemra {
namespace tools {
namespace {

constexpr std::string_view kCut = "...";

// COLUMNS as a width, or 0 when unset or not a positive number.
size_t ColumnsVariable() {
  const char *text = std::getenv("COLUMNS");
  if (text == nullptr || *text == '\0') return 0;
  char *end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // A rest after the digits, as in "80x", is refused. The upper limit also catches the largest
  // value, which strtoul returns on overflow.
  if (*end != '\0' || value == 0 || value > 100000) return 0;
  return value;
}

// Bytes of the form 10xxxxxx continue a UTF-8 character; not counting them makes a character of
// several bytes one column.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset where the column `column` of `text` begins (text without
// colour sequences).
size_t OffsetOfColumn(std::string_view text, size_t column) {
  size_t columns = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsContinuation(text[i])) continue;
    // In "aéb" column 2 begins at byte 3, since é takes two bytes.
    if (columns++ == column) return i;
  }
  return text.size();
}

// The last `count` columns of `text`.
std::string_view Tail(std::string_view text, size_t count) {
  const size_t width = DisplayWidth(text);
  return count >= width ? text : text.substr(OffsetOfColumn(text, width - count));
}

// A word longer than `width` columns: broken after its commas into pieces
// that fit, or shortened in the middle.
std::vector<std::string> BreakWord(const std::string &word, size_t width) {
  std::vector<std::string> pieces;
  if (word.find(',') == std::string::npos) return {ShortenMiddle(word, width)};
  std::string piece;
  size_t start = 0;
  while (start < word.size()) {
    size_t comma = word.find(',', start);
    const size_t end = comma == std::string::npos ? word.size() : comma + 1;
    const std::string part = word.substr(start, end - start);
    // With width 7, "[10,20,30]" becomes "[10,20," and "30]": the third part would make 10
    // columns, so the piece so far is closed first.
    if (!piece.empty() && DisplayWidth(piece) + DisplayWidth(part) > width) {
      pieces.push_back(piece);
      piece.clear();
    }
    piece += part;
    if (DisplayWidth(piece) > width) {
      pieces.push_back(ShortenMiddle(piece, width));
      piece.clear();
    }
    start = end;
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

}  // namespace

Terminal DetectTerminal(ColorChoice choice) {
  Terminal terminal;
  const bool tty = ::isatty(STDOUT_FILENO) == 1;
  struct winsize size;
  // A terminal may report 0 columns; COLUMNS is then asked, as it is for a pipe.
  if (tty && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    terminal.width = size.ws_col;
  } else {
    terminal.width = ColumnsVariable();
    if (tty && terminal.width == 0) terminal.width = kDefaultTerminalWidth;
  }
  const char *no_color = std::getenv("NO_COLOR");
  const char *term = std::getenv("TERM");
  switch (choice) {
    case ColorChoice::kAlways:
      terminal.color = true;
      break;
    case ColorChoice::kNever:
      break;
    case ColorChoice::kAuto:
      terminal.color = tty && (no_color == nullptr || *no_color == '\0') &&
                       !(term != nullptr && std::strcmp(term, "dumb") == 0);
      break;
  }
  return terminal;
}

size_t DisplayWidth(std::string_view text) {
  size_t columns = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      // A colour sequence: ESC [ ... m.
      const size_t end = text.find('m', i);
      if (end == std::string_view::npos) break;
      // Moves to the "m"; the loop's own step then goes past it.
      i = end;
      continue;
    }
    if (!IsContinuation(text[i])) ++columns;
  }
  return columns;
}

std::string ShortenMiddle(std::string_view text, size_t width) {
  const size_t columns = DisplayWidth(text);
  if (columns <= width) return std::string(text);
  // There is no room for the dots and text beside them, so just the end is kept.
  if (width <= kCut.size()) return std::string(Tail(text, width));
  const size_t keep = width - kCut.size();
  // For width 10, 7 columns are left beside the dots: 3 for the beginning and 4 for the end, which
  // gets the odd one.
  const size_t head = keep / 2;
  std::string out(text.substr(0, OffsetOfColumn(text, head)));
  out += kCut;
  out += Tail(text, keep - head);
  return out;
}

std::vector<std::string> FitLine(const std::string &line, size_t width, size_t indent) {
  if (width == 0 || DisplayWidth(line) <= width) return {line};
  // Together with the cap of `lead` at half the width, this keeps lead + indent below `width`, so
  // room() is at least 1 and its subtraction cannot wrap.
  if (indent * 2 >= width) indent = 0;
  // The line's own leading spaces stay; its continuation lines go further in.
  const size_t lead = line.find_first_not_of(' ') == std::string::npos
                          ? 0
                          : std::min(line.find_first_not_of(' '), width / 2);
  const std::string first_prefix(lead, ' ');
  const std::string next_prefix(lead + indent, ' ');
  std::vector<std::string> lines;
  std::string current = first_prefix;
  bool empty = true;
  const auto room = [&]() {
    return width - DisplayWidth(lines.empty() ? first_prefix : next_prefix);
  };
  const auto flush = [&]() {
    lines.push_back(current);
    current = next_prefix;
    empty = true;
  };
  size_t start = lead;
  while (start < line.size()) {
    size_t space = line.find(' ', start);
    if (space == std::string::npos) space = line.size();
    const std::string word = line.substr(start, space - start);
    start = space + 1;
    // Runs of blanks shrink to one in a line that is wrapped; a line that fits was returned
    // untouched above.
    if (word.empty()) continue;
    const size_t needed = DisplayWidth(word) + (empty ? 0 : 1);
    if (DisplayWidth(current) + needed <= width) {
      if (!empty) current += ' ';
      current += word;
      empty = false;
      continue;
    }
    if (!empty) flush();
    if (DisplayWidth(word) <= room()) {
      current += word;
      empty = false;
      continue;
    }
    const std::vector<std::string> pieces = BreakWord(word, room());
    for (size_t i = 0; i < pieces.size(); ++i) {
      current += pieces[i];
      empty = false;
      // The last piece stays open, so that the words after it can follow on the same line.
      if (i + 1 < pieces.size()) flush();
    }
  }
  if (!empty) lines.push_back(current);
  return lines;
}

std::string Paint(const std::string &text, Tint tint, bool on) {
  if (!on || text.empty()) return text;
  const char *code = tint == Tint::kAlarm     ? "\x1b[1;31m"
                     : tint == Tint::kWarning ? "\x1b[33m"
                                              : "\x1b[32m";
  // The reset keeps the colour from running on into what follows.
  return code + text + "\x1b[0m";
}

}  // namespace tools
}  // namespace vemra
