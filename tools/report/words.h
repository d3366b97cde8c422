// The tool's words for the library's rules, as the help, the checks and the
// reports show them.
#ifndef VEMRA_TOOLS_REPORT_WORDS_H_
#define VEMRA_TOOLS_REPORT_WORDS_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tools/base/units.h"

namespace vemra {
namespace tools {

// The default tune bank below HOME: "$HOME/.../<SOC>/".
const std::string &DefaultBankText();
// "<SOC>_gradient_fusion.json".
const std::string &FusionFileNameText();

// The unit of the report's times: its name, or "stamp units" without one.
std::string UnitText(std::optional<TimeUnit> unit);
// The same for a JSON report: the name, or null.
nlohmann::json UnitJson(std::optional<TimeUnit> unit);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_WORDS_H_
