// The digest the page's content security policy names its inline style and
// script by.
#ifndef VEMRA_TOOLS_REPORT_HTML_DIGEST_H_
#define VEMRA_TOOLS_REPORT_HTML_DIGEST_H_

#include <string>
#include <string_view>

namespace vemra {
namespace tools {
namespace html {

// The SHA-256 digest of `data` in base64, as a "sha256-..." source wants it.
std::string Sha256Base64(std::string_view data);

}  // namespace html
}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_HTML_DIGEST_H_
