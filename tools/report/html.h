// The report as one self-contained HTML page: inline CSS and SVG charts, a
// strict content security policy, no request of any kind, readable with
// scripts off (a small inline script adds tooltips and table sorting).
#ifndef VEMRA_TOOLS_REPORT_HTML_H_
#define VEMRA_TOOLS_REPORT_HTML_H_

#include <string>
#include <string_view>

#include "tools/report/model.h"

namespace vemra {
namespace tools {

// Writes the page to `path` through a temporary file in the same directory
// that replaces it by rename: on failure `path` keeps what it held before,
// no temporary file is left, *error says why and false is returned.
bool WriteHtmlReport(const RunReport &report, const std::string &path, std::string *error);

// The page's text.
std::string RenderHtmlReport(const RunReport &report);

// `bytes` as HTML text, safe in element content and in quoted attribute
// values: invalid UTF-8 and control characters other than tab and line
// ends become U+FFFD, and & < > " ' become character references.
std::string HtmlEscape(std::string_view bytes);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_HTML_H_
