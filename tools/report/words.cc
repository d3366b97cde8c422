#include "tools/report/words.h"

#include "src/input_rules.h"

namespace vemra {
namespace tools {

const std::string &DefaultBankText() {
  static const std::string text =
      std::string("$") + rules::kHomeVariable + rules::kDefaultBankBelowHome + "<SOC>/";
  return text;
}

const std::string &FusionFileNameText() {
  static const std::string text = std::string("<SOC>") + rules::kFusionFileSuffix;
  return text;
}

}  // namespace tools
}  // namespace vemra
