#include "tools/report/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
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

// Whether `word` is a figure (digits, with their signs, points, units of
// brackets and separators: "2048000", "1.20", "-18)", "[3,4]"), which a
// line never cuts.
bool IsFigure(std::string_view word) {
  bool digit = false;
  for (const char c : word) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (std::strchr("+-.,:;%@()[]{}<>=x#", c) == nullptr) {
      return false;
    }
  }
  return digit;
}

// A piece of a word that does not fit `width`: a figure stays whole.
std::string Narrowed(const std::string &piece, size_t width) {
  return IsFigure(piece) ? piece : ShortenMiddle(piece, width);
}

// A word longer than `width` columns: broken after its commas into pieces
// that fit, or shortened in the middle.
std::vector<std::string> BreakWord(const std::string &word, size_t width) {
  std::vector<std::string> pieces;
  if (word.find(',') == std::string::npos) return {Narrowed(word, width)};
  std::string piece;
  size_t start = 0;
  while (start < word.size()) {
    size_t comma = word.find(',', start);
    const size_t end = comma == std::string::npos ? word.size() : comma + 1;
    const std::string part = word.substr(start, end - start);
    if (!piece.empty() && DisplayWidth(piece) + DisplayWidth(part) > width) {
      pieces.push_back(piece);
      piece.clear();
    }
    piece += part;
    if (DisplayWidth(piece) > width) {
      pieces.push_back(Narrowed(piece, width));
      piece.clear();
    }
    start = end;
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

// The width of the terminal at `fd`, else COLUMNS, else (a terminal that
// does not say) kDefaultTerminalWidth; 0 for a pipe or a file without
// COLUMNS.
size_t WidthOf(int fd) {
  const bool tty = ::isatty(fd) == 1;
  struct winsize size;
  if (tty && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const size_t columns = ColumnsVariable();
  return tty && columns == 0 ? kDefaultTerminalWidth : columns;
}

}  // namespace

size_t StandardErrorWidth() { return WidthOf(STDERR_FILENO); }

void PrintFitted(std::FILE *stream, const std::string &text, size_t width, size_t indent) {
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    for (const std::string &fitted : FitLine(line, width, indent)) {
      std::fprintf(stream, "%s\n", fitted.c_str());
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

void PrintNote(const std::string &text) {
  PrintFitted(stderr, "vemra-tune: note: " + text, StandardErrorWidth());
}

void PrintWarning(const std::string &text) {
  PrintFitted(stderr, "vemra-tune: warning: " + text, StandardErrorWidth());
}

std::string PairsLine(const std::vector<std::string> &names,
                      const std::vector<std::string> &cells) {
  std::string line;
  for (size_t c = 0; c < names.size() && c < cells.size(); ++c) {
    if (c > 0) line += ", ";
    line += names[c] + ": " + cells[c];
  }
  return line;
}

std::vector<std::string> TableLines(TextTable table, size_t width,
                                    const std::vector<std::string> &drop,
                                    const std::string &indent) {
  const auto widths = [&table]() {
    std::vector<size_t> w(table.titles.size(), 0);
    for (size_t c = 0; c < w.size(); ++c) {
      w[c] = DisplayWidth(table.titles[c]);
      for (const auto &row : table.rows) {
        if (c < row.size()) w[c] = std::max(w[c], DisplayWidth(row[c]));
      }
    }
    return w;
  };
  const auto total = [&indent](const std::vector<size_t> &w) {
    size_t sum = DisplayWidth(indent);
    for (size_t c = 0; c < w.size(); ++c) sum += w[c] + (c > 0 ? 2 : 0);
    return sum;
  };
  for (const std::string &name : drop) {
    if (width == 0 || total(widths()) <= width) break;
    const auto at = std::find(table.names.begin(), table.names.end(), name);
    if (at == table.names.end()) continue;
    const size_t c = static_cast<size_t>(at - table.names.begin());
    for (auto *cells : {&table.names, &table.titles}) cells->erase(cells->begin() + c);
    table.right.erase(table.right.begin() + c);
    for (auto &row : table.rows) {
      if (c < row.size()) row.erase(row.begin() + c);
    }
  }
  std::vector<std::string> lines;
  const std::vector<size_t> w = widths();
  if (width > 0 && total(w) > width) {
    for (const auto &row : table.rows) lines.push_back(indent + PairsLine(table.names, row));
    return lines;
  }
  std::vector<std::vector<std::string>> all = {table.titles};
  all.insert(all.end(), table.rows.begin(), table.rows.end());
  for (const auto &row : all) {
    std::string line = indent;
    for (size_t c = 0; c < row.size() && c < w.size(); ++c) {
      if (c > 0) line += "  ";
      const size_t pad = w[c] - DisplayWidth(row[c]);
      const bool right = c < table.right.size() && table.right[c];
      if (right) line.append(pad, ' ');
      line += row[c];
      if (!right && c + 1 < row.size()) line.append(pad, ' ');
    }
    lines.push_back(line);
  }
  return lines;
}

Terminal DetectTerminal(ColorChoice choice) {
  Terminal terminal;
  const bool tty = ::isatty(STDOUT_FILENO) == 1;
  terminal.width = WidthOf(STDOUT_FILENO);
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
