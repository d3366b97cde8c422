#include "tools/report/words.h"

#include <cstdio>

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

const ModeWords &WordsOf(RunMode mode) {
  static const ModeWords kWords[] = {
      {RunMode::kTuned, "tuned", "tuned with", "the bank was tuned from", "tuned the bank"},
      {RunMode::kDryRun, "dry_run", "tuned (dry run) with", "the dry run tuned from",
       "tuned in the dry run"},
      {RunMode::kEstimateOnly, "estimate_only", "estimated with", "the estimates are those of",
       "gave the estimates"},
  };
  for (const ModeWords &words : kWords) {
    if (words.mode == mode) return words;
  }
  return kWords[0];
}

const TuneRuleWords &WordsOf(TuneRule rule) {
  static const TuneRuleWords kWords[] = {
      {TuneRule::kSlowest, "slowest", "the slowest: every all-reduce waits for it",
       "the slowest rank"},
      {TuneRule::kMedian, "median", "the median total, --tune-from median",
       "the rank of the median total"},
      {TuneRule::kRank, "rank", "chosen by --tune-from", "the rank --tune-from names"},
  };
  for (const TuneRuleWords &words : kWords) {
    if (words.rule == rule) return words;
  }
  return kWords[0];
}

std::string RankName(const std::string &label, const std::string &file) {
  return label.empty() ? file : label + " (" + file + ")";
}

std::string Fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string UnitText(std::optional<TimeUnit> unit) {
  return unit ? TimeUnitName(*unit) : "stamp units";
}

nlohmann::json UnitJson(std::optional<TimeUnit> unit) {
  return unit ? nlohmann::json(TimeUnitName(*unit)) : nlohmann::json(nullptr);
}

}  // namespace tools
}  // namespace vemra
