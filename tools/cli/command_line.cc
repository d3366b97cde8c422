#include "tools/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "src/input_rules.h"
#include "tools/base/closest.h"
#include "tools/cli/file_roles.h"
#include "tools/cli/help.h"
#include "tools/cli/option_rows.h"
#include "tools/report/json.h"

namespace vemra {
namespace tools {
namespace {

bool JsonAsked(const std::vector<std::string> &args) {
  for (const std::string &arg : args) {
    if (arg == "--") break;
    if (arg == "--json") return true;
  }
  return false;
}

// The versions for a program: the tool's, the library core's it is built
// with, and the JSON report's schema.
Json VersionJson() {
  Json document;
  document["tool"] = "vemra-tune";
  document["tool_version"] = VEMRA_VERSION;
  document["library"] = "libvemra_gradient_split_tune";
  document["library_version"] = VEMRA_VERSION;
  document["report_schema"] = kReportSchema;
  return document;
}

// The first word of the command line that looks like an option and is none
// of app's, with the closest known option; empty when there is none.
std::string UnknownOption(const CLI::App &app, const std::vector<std::string> &args) {
  std::vector<std::string> known;
  for (const CLI::Option *option : app.get_options()) {
    for (const std::string &name : option->get_lnames()) known.push_back("--" + name);
  }
  for (const std::string &word : args) {
    if (word == "--") break;
    if (word.rfind("--", 0) != 0) continue;
    const std::string name = word.substr(0, word.find('='));
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    const std::string closest = Closest(name, known);
    return "unknown option " + name +
           (closest.empty() ? std::string() : "; did you mean " + closest + "?");
  }
  return "";
}

// The ranks in the order their --profile and --rank-summary were given.
void CollectRanks(const CLI::App &app, RunOptions *options) {
  const CLI::Option *profile = app.get_option("--profile");
  const CLI::Option *summary = app.get_option("--rank-summary");
  size_t profiles = 0;
  size_t summaries = 0;
  for (const CLI::Option *option : app.parse_order()) {
    if (option == profile && profiles < options->profiles.size()) {
      options->ranks.push_back({options->profiles[profiles++], false});
    } else if (option == summary && summaries < options->rank_summaries.size()) {
      options->ranks.push_back({options->rank_summaries[summaries++], true});
    }
  }
}

// The rules over what the options hold, which the mode matrix cannot say:
// each returns the fault it finds, or "". They are checked after the
// matrix's, in the order of kLineRules; a rule is a function and its row.
using LineRule = std::string (*)(Mode mode, const RunOptions &options);

// A rank summary is written of one profile, for one rank.
std::string RankSummaryInputs(Mode mode, const RunOptions &options) {
  if (mode != Mode::kRankSummaryOut) return "";
  if (options.profiles.size() != 1 || !options.rank_summaries.empty()) {
    return "--rank-summary-out summarizes exactly one --profile (and no --rank-summary)";
  }
  if (options.rank_labels.size() > 1) {
    return "--rank-summary-out: one --rank-label names the rank of the summary";
  }
  return "";
}

std::string StandardInputOnce(Mode, const RunOptions &options) {
  const auto stdin_ranks = std::count_if(options.ranks.begin(), options.ranks.end(),
                                         [](const RankInput &rank) { return rank.path == "-"; });
  return stdin_ranks > 1 ? "standard input (-) can be read only once" : "";
}

constexpr LineRule kLineRules[] = {RankSummaryInputs, StandardInputOnce, CheckFileRoles};

std::string CheckLineRules(Mode mode, const RunOptions &options) {
  for (const LineRule rule : kLineRules) {
    std::string fault = rule(mode, options);
    if (!fault.empty()) return fault;
  }
  return "";
}

CommandLine UsageError(CommandLine line, const std::string &what) {
  line.outcome = CommandLine::Outcome::kUsageError;
  line.diagnosis = UsageDiagnosis(what);
  return line;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string> &args) {
  CommandLine line;
  line.json = JsonAsked(args);
  RunOptions &options = line.options;
  CLI::App app(kDescription, "vemra-tune");
  app.formatter(MakeHelpFormatter());
  DeclareOptions(app, &options);
  DeclareModeRules(app);
  app.set_version_flag("--version", std::string("vemra-tune ") + VEMRA_VERSION,
                       "print the tool's version; with --json also the library's and the "
                       "report schema's");
  app.footer(HelpFooter());
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp &) {
    line.outcome = CommandLine::Outcome::kHelp;
    line.text = app.help();
    return line;
  } catch (const CLI::CallForVersion &e) {
    line.outcome = CommandLine::Outcome::kVersion;
    line.text = std::string(e.what()) + "\n";
    return line;
  } catch (const CLI::ParseError &e) {
    // A misspelt option is named first: the errors it causes (a required
    // option missing) follow from it.
    const std::string unknown = UnknownOption(app, args);
    return UsageError(std::move(line), unknown.empty() ? e.what() : unknown);
  }
  line.json = line.json || options.json;
  const auto given = [&app](const std::string &name) { return app.count(name) > 0; };
  line.mode = ModeOf(given);
  CollectRanks(app, &options);
  options.soc_version_given = given("--soc-version");
  options.tune_bank_given = given("--tune-bank");
  options.log_level_given = given("--log-level");
  std::string complaint = CheckModeRules(given);
  if (complaint.empty()) complaint = CheckLineRules(line.mode, options);
  // Before any input is read: a plan that cannot be made stops the run.
  if (complaint.empty()) ResolvePlanOptions(&options.plan, &complaint);
  if (!complaint.empty()) return UsageError(std::move(line), complaint);
  return line;
}

int FinishCommandLine(const CommandLine &line) {
  switch (line.outcome) {
    case CommandLine::Outcome::kRun:
      return -1;
    case CommandLine::Outcome::kHelp:
      std::fputs(line.text.c_str(), stdout);
      return kExitOk;
    case CommandLine::Outcome::kVersion:
      if (line.json) {
        PrintJsonDocument(VersionJson());
      } else {
        std::fputs(line.text.c_str(), stdout);
      }
      return kExitOk;
    case CommandLine::Outcome::kUsageError:
      PrintDiagnosis(line.diagnosis);
      if (line.json) PrintJsonDiagnosis(line.diagnosis);
      return line.diagnosis.status;
  }
  return kExitUsage;
}

void ApplyEnvironment(const RunOptions &options) {
  if (options.soc_version_given) setenv("VEMRA_SOC_VERSION", options.soc_version.c_str(), 1);
  if (options.tune_bank_given) setenv(rules::kTuneBankPathVariable, options.tune_bank.c_str(), 1);
  if (options.log_level_given) {
    setenv("VEMRA_LOG_LEVEL", options.log_level.c_str(), 1);
  } else if (options.quiet) {
    setenv("VEMRA_LOG_LEVEL", "error", 1);
  }
}

}  // namespace tools
}  // namespace vemra
