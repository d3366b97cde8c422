// The tool's words for the library's rules, as the help, the checks and the
// reports show them.
#ifndef VEMRA_TOOLS_REPORT_WORDS_H_
#define VEMRA_TOOLS_REPORT_WORDS_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tools/base/units.h"
#include "tools/report/model.h"

namespace vemra {
namespace tools {

// The default tune bank below HOME: "$HOME/.../<SOC>/".
const std::string &DefaultBankText();
// "<SOC>_gradient_fusion.json".
const std::string &FusionFileNameText();

// The words of a run's mode in the reports.
struct ModeWords {
  RunMode mode;
  const char *key;         // the JSON report's "mode"
  const char *tunedWith;   // the text report: "<tunedWith> <rank>"
  const char *tunedFrom;   // the page's facts: "<tunedFrom> <file>"
  const char *rankColumn;  // the page's ranks table: the column of the tuned rank
};
const ModeWords &WordsOf(RunMode mode);

// The words of a --tune-from rule in the reports.
struct TuneRuleWords {
  TuneRule rule;
  const char *key;   // as --tune-from takes it and the JSON report's "tune_from"
  const char *line;  // the text report's reason for the tuned rank
  const char *page;  // the page's
};
const TuneRuleWords &WordsOf(TuneRule rule);

// A rank as the reports name it: "label (file)", or the file without a
// label.
std::string RankName(const std::string &label, const std::string &file);

// A number with `decimals` digits after the point ("%.*f").
std::string Fixed(double value, int decimals);

// The unit of the report's times: its name, or "stamp units" without one.
std::string UnitText(std::optional<TimeUnit> unit);
// The same for a JSON report: the name, or null.
nlohmann::json UnitJson(std::optional<TimeUnit> unit);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_WORDS_H_
