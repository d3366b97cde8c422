// How the tool shows a text in a message: a name that the user must see
// whole (Quoted), or a text taken from the input, which may be of any
// length (Quote).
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

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_BASE_QUOTE_H_
