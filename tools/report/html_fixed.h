// The page's fixed parts: its style sheet and its small script, the same on
// every page.
#ifndef VEMRA_TOOLS_REPORT_HTML_FIXED_H_
#define VEMRA_TOOLS_REPORT_HTML_FIXED_H_

namespace vemra {
namespace tools {
namespace html {

// The page's style sheet, screen and print.
const char *PageStyle();

// The page's script; the page reads whole without it.
const char *PageScript();

}  // namespace html
}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_HTML_FIXED_H_
