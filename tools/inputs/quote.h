// How the readers show a text of the input in a message.
#ifndef VEMRA_TOOLS_INPUTS_QUOTE_H_
#define VEMRA_TOOLS_INPUTS_QUOTE_H_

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

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_QUOTE_H_
