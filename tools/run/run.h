// One run of the tool: the profiles read and checked, the summary and the
// tune bank checked, one tuning (or estimate) through the library's core, and
// the report printed.
#ifndef VEMRA_TOOLS_RUN_RUN_H_
#define VEMRA_TOOLS_RUN_RUN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/inputs/profile_input.h"
#include "tools/plan/plan_options.h"
#include "tools/report/diagnosis.h"
#include "tools/report/stats.h"
#include "tools/run/history.h"
#include "tools/run/ranks.h"

namespace vemra {
namespace tools {

// One rank of the run: a profiling dump, or the summary of one.
struct RankInput {
  std::string path;
  bool summary = false;
};

struct RunOptions {
  // Repeatable for runs of several ranks; one profile until they are read.
  std::vector<std::string> profiles;
  std::vector<std::string> rank_summaries;
  // Every --profile and --rank-summary in the order given: the ranks.
  std::vector<RankInput> ranks;
  // Write the profile's summary there instead of tuning.
  std::string rank_summary_out;
  // --write-summary: the gradient summary of a PyTorch export's sizes.
  std::string write_summary;
  InputOptions input;
  std::string work_dir;
  std::string soc_version;
  std::string tune_bank;
  std::string log_level;
  bool soc_version_given = false;
  bool tune_bank_given = false;
  bool log_level_given = false;
  bool dry_run = false;
  bool estimate_only = false;
  bool retune = false;
  std::vector<std::string> entries;
  bool json = false;
  // Where the JSON report or diagnosis goes (with json); empty: standard output.
  JsonSink json_sink;
  size_t top = 0;
  double straggler_threshold = kDefaultStragglerThresholdPercent;
  std::string html;
  PlanOptions plan;
  // The text report: its columns, tab-separated, colour, or nothing but errors.
  std::vector<std::string> columns;
  bool tsv = false;
  std::string color = "auto";
  bool quiet = false;
  std::vector<std::string> rank_labels;  // one per profile, or none
  TuneFrom tune_from;
  bool straggler_exit = false;
  double unsteady_cv = kDefaultUnsteadyCv;
  bool history = false;  // list the journal instead of tuning
  uint64_t revert = 0;   // the record to revert instead of tuning; 0: none
  size_t history_keep = kDefaultHistoryKeep;
};

// Runs once per process, with the environment already set from the options;
// returns the exit status. The report or the diagnosis is printed.
int ExecuteRun(const RunOptions &options);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_RUN_RUN_H_
