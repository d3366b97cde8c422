// How the tool shows a text in a message: a name that the user must see
// whole (Quoted), a text taken from the input, which may be of any length
// (Quote), or a word of a command to paste (ShellWord).
#ifndef VEMRA_TOOLS_BASE_QUOTE_H_
#define VEMRA_TOOLS_BASE_QUOTE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vemra {
namespace tools {

// Longest text quoted whole; a longer one is cut there and ends in "...".
constexpr size_t kQuotedTextLimit = 64;

inline std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  if (text.size() > kQuotedTextLimit) {
    quoted.append(text.data(), kQuotedTextLimit).append("...");
  } else {
    quoted.append(text.data(), text.size());
  }
  return quoted + "\"";
}

// The whole text in double quotes.
inline std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// The text as one word of a POSIX shell command, for a command the user may
// paste: as it is when it holds only characters no shell treats specially,
// else in single quotes (a single quote inside becomes '\'').
inline std::string ShellWord(const std::string &text) {
  bool plain = !text.empty();
  for (const char c : text) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    plain = plain && safe;
  }
  if (plain) return text;
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_BASE_QUOTE_H_
