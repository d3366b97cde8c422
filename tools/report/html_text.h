// The page's text: bytes made safe for HTML, and numbers as the page
// writes them (besides Fixed() of the report's words).
#ifndef VEMRA_TOOLS_REPORT_HTML_TEXT_H_
#define VEMRA_TOOLS_REPORT_HTML_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/report/words.h"

namespace vemra {
namespace tools {
namespace html {

// `bytes` as valid UTF-8 without control characters (tab and line ends stay).
std::string CleanText(std::string_view bytes);

// `text` with & < > " ' as character references.
std::string EscapeClean(std::string_view text);

// The last `limit` characters of `bytes`, an ellipsis marking a cut (names
// of one model share their beginnings); escaped.
std::string EscapeTail(std::string_view bytes, size_t limit);

inline std::string U(uint64_t value) { return std::to_string(value); }

// A coordinate with one decimal, without a trailing ".0".
std::string F(double value);

// A tick label: short, with k, M, G for large values.
std::string Short(double value);

}  // namespace html
}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_HTML_TEXT_H_
