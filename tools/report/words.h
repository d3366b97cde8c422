// The tool's words for the library's rules, as the help, the checks and the
// reports show them.
#ifndef VEMRA_TOOLS_REPORT_WORDS_H_
#define VEMRA_TOOLS_REPORT_WORDS_H_

#include <string>

namespace vemra {
namespace tools {

// The default tune bank below HOME: "$HOME/.../<SOC>/".
const std::string &DefaultBankText();
// "<SOC>_gradient_fusion.json".
const std::string &FusionFileNameText();

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_WORDS_H_
