// vemra-tune: one gradient fusion tuning from a profiling dump.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "src/input_rules.h"
#include "tools/base/process.h"
#include "tools/checks/closest.h"
#include "tools/cli/help.h"
#include "tools/cli/input_flags.h"
#include "tools/cli/plan_flags.h"
#include "tools/report/diagnosis.h"
#include "tools/report/json.h"
#include "tools/report/table.h"
#include "tools/run/run.h"

namespace vemra {
namespace tools {
namespace {

// A name that may not be empty, as `what` calls it in a message.
CLI::Validator NonEmpty(const std::string &what) {
  return CLI::Validator(
      [what](std::string &text) { return text.empty() ? "the " + what + " is empty" : ""; }, "");
}

// The options that name the run's inputs.
struct RunFlags {
  CLI::Option *profile = nullptr;
  CLI::Option *rank_summary = nullptr;
  CLI::Option *rank_summary_out = nullptr;
  CLI::Option *work_dir = nullptr;
};

RunFlags AddRunOptions(CLI::App &app, RunOptions *options) {
  RunFlags flags;
  flags.profile =
      app.add_option("--profile", options->profiles,
                     "profiling dump: CSV or trace event JSON, either may be "
                     "gzip-compressed; - reads standard input. Repeat it with one "
                     "file per rank: the slowest rank's profile tunes the bank (see --tune-from)")
          ->type_name("FILE")
          ->expected(1)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  flags.rank_summary =
      app.add_option("--rank-summary", options->rank_summaries,
                     "a rank's summary written by --rank-summary-out, read as that rank's "
                     "profile (repeatable; mixes with --profile, ranks in the order given)")
          ->type_name("FILE")
          ->expected(1)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  flags.rank_summary_out =
      app.add_option("--rank-summary-out", options->rank_summary_out,
                     "write the summary of the one --profile to FILE (gzip when it ends in .gz) "
                     "instead of tuning; needs no work directory, tune bank or SoC version")
          ->type_name("FILE")
          ->check(NonEmpty("file name"));
  flags.work_dir =
      app.add_option("--work-dir", options->work_dir,
                     std::string("the run's work directory, which holds ") +
                         rules::kSummaryFileName +
                         " (with --estimate-only it may be left out: the estimates come "
                         "without sizes)")
          ->type_name("DIR")
          ->check(NonEmpty("directory name"));
  app.add_option("--write-summary", options->write_summary,
                 std::string("also write the run's ") + rules::kSummaryFileName +
                     " to FILE from a PyTorch export's sizes (its AccumulateGrad events' "
                     "\"Input Dims\" and \"Input type\"), for a later --work-dir")
      ->type_name("FILE")
      ->check(NonEmpty("file name"));
  app.add_option("--rank-label", options->rank_labels,
                 "name the ranks in the reports, one NAME per --profile or --rank-summary in "
                 "their order (repeatable; default: the summaries' labels, the file names); "
                 "with --rank-summary-out, the one rank's label")
      ->type_name("NAME")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--tune-from", options->tune_from,
                 "which rank's profile tunes the bank: slowest (the largest total, the "
                 "default), median (the rank of the median total, the lower one for an even "
                 "count), or a rank's label or 0-based index")
      ->type_name("RANK");
  return flags;
}

// What the options name together: the ranks in the order given, and the
// inputs each kind of run needs. Empty when they fit, else the complaint.
std::string CheckRunInputs(const CLI::App &app, const RunFlags &flags, RunOptions *options) {
  size_t profile = 0;
  size_t summary = 0;
  for (const CLI::Option *option : app.parse_order()) {
    if (option == flags.profile && profile < options->profiles.size()) {
      options->ranks.push_back({options->profiles[profile++], false});
    } else if (option == flags.rank_summary && summary < options->rank_summaries.size()) {
      options->ranks.push_back({options->rank_summaries[summary++], true});
    }
  }
  if (flags.rank_summary_out->count() > 0) {
    if (options->profiles.size() != 1 || !options->rank_summaries.empty()) {
      return "--rank-summary-out summarizes exactly one --profile (and no --rank-summary)";
    }
    for (const char *name : {"--work-dir", "--dry-run", "--estimate-only", "--retune", "--entry",
                             "--top", "--html", "--tune-from", "--straggler-exit", "--plan"}) {
      if (app.count(name) > 0) {
        return std::string("--rank-summary-out writes a summary and tunes nothing: drop ") + name;
      }
    }
    if (options->rank_labels.size() > 1) {
      return "--rank-summary-out: one --rank-label names the rank of the summary";
    }
    return "";
  }
  if (options->ranks.empty()) return "--profile or --rank-summary is required";
  // Only an estimate can do without the summary.
  if (flags.work_dir->count() == 0 && !options->estimate_only) return "--work-dir is required";
  return "";
}

// A number of 0 or more, as `what` calls it in a message.
CLI::Validator NonNegative(const std::string &what) {
  return CLI::Validator(
      [what](std::string &text) {
        char *end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        const bool ok = !text.empty() && *end == '\0' && std::isfinite(value) && value >= 0;
        return ok ? std::string() : "\"" + text + "\" is not " + what + " of 0 or more";
      },
      "NONNEGATIVE");
}

// The options that choose the tune bank and what is changed in it.
struct TuningFlags {
  CLI::Option *soc_version = nullptr;
  CLI::Option *tune_bank = nullptr;
  CLI::Option *history = nullptr;
  CLI::Option *revert = nullptr;
};

TuningFlags AddTuningOptions(CLI::App &app, RunOptions *options) {
  TuningFlags flags;
  flags.soc_version = app.add_option("--soc-version", options->soc_version,
                                     "SoC version for this run (overrides VEMRA_SOC_VERSION)")
                          ->type_name("SOC");
  flags.tune_bank = app.add_option("--tune-bank", options->tune_bank,
                                   std::string("tune bank directory for this run (overrides ") +
                                       rules::kTuneBankPathVariable + ")")
                        ->type_name("DIR");
  CLI::Option *dry_run = app.add_flag(
      "--dry-run", options->dry_run,
      "tune in memory and report what would change; the fusion library file is not written");
  CLI::Option *estimate_only = app.add_flag(
      "--estimate-only", options->estimate_only,
      "estimate and join only, and print the report; needs no SoC version or tune bank and "
      "writes nothing");
  CLI::Option *retune =
      app.add_flag("--retune", options->retune,
                   "tune the chosen entries also when they are already measured (without "
                   "--entry: those whose arrays have this run's length)");
  CLI::Option *entry =
      app.add_option("--entry", options->entries,
                     "tune only the entry whose modelname is NAME (repeatable; default: every "
                     "waiting entry)")
          ->type_name("NAME")
          ->expected(1)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  estimate_only->excludes(dry_run)->excludes(retune)->excludes(entry);
  flags.history = app.add_flag("--history", options->history,
                               "list the recorded writes of the fusion library file (with "
                               "--tune-bank and --soc-version); reads no profile");
  flags.revert = app.add_option("--revert", options->revert,
                                "put back the arrays that record ID of --history replaced, "
                                "when its entries still hold what it wrote; reads no profile")
                     ->type_name("ID")
                     ->check(CLI::PositiveNumber);
  app.add_option("--history-keep", options->history_keep,
                 "keep the last N records in the history journal (default 100)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  for (CLI::Option *option : {dry_run, estimate_only, retune, entry}) {
    flags.history->excludes(option);
    flags.revert->excludes(option);
  }
  flags.history->excludes(flags.revert);
  return flags;
}

// The options that shape the text report on standard output.
void AddTerminalOptions(CLI::App &app, RunOptions *options) {
  std::string names;
  for (const std::string &name : TableColumnNames()) names += (names.empty() ? "" : ", ") + name;
  CLI::Option *columns =
      app.add_option("--columns", options->columns,
                     "the table's columns, comma-separated, from " + names +
                         " (default: all that fit the terminal)")
          ->type_name("LIST")
          ->delimiter(',')
          ->check(CLI::Validator(
              [](std::string &text) {
                const std::vector<std::string> &known = TableColumnNames();
                if (std::find(known.begin(), known.end(), text) != known.end())
                  return std::string();
                const std::string closest = Closest(text, known);
                return "\"" + text + "\" is not a column" +
                       (closest.empty() ? std::string() : " (did you mean " + closest + "?)");
              },
              "COLUMN"));
  CLI::Option *tsv =
      app.add_flag("--tsv", options->tsv,
                   "print the table whole and tab-separated for other tools; the other lines go to "
                   "standard error");
  app.add_option("--color", options->color,
                 "colour on a terminal: unsteady gradients, stragglers, patched entries "
                 "(default auto: on a terminal unless NO_COLOR is set)")
      ->type_name("WHEN")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  CLI::Option *quiet = app.add_flag("--quiet", options->quiet,
                                    "print nothing but errors (and the library's error lines)");
  CLI::Option *json = app.get_option("--json");
  quiet->excludes(json)->excludes(tsv)->excludes(columns);
  tsv->excludes(json);
}

// The options that shape what the user is shown.
CLI::Option *AddReportOptions(CLI::App &app, RunOptions *options) {
  CLI::Option *log_level =
      app.add_option("--log-level", options->log_level,
                     "threshold of the library's log lines on standard error (overrides "
                     "VEMRA_LOG_LEVEL; default warning)")
          ->type_name("LEVEL")
          ->check(CLI::IsMember({"debug", "info", "warning", "error"}));
  app.add_flag("--json", options->json,
               "print the report, or the reason of a failure, as one JSON document");
  app.add_option("--top", options->top,
                 "show only the N gradients with the largest estimates in the table (the JSON "
                 "report holds all; default 0: all)")
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string &text) {
            const bool digits =
                !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            return digits ? std::string() : "\"" + text + "\" is not a count of 0 or more";
          },
          "COUNT"));
  app.add_option("--straggler-threshold", options->straggler_threshold,
                 "with several profiles, name a rank a straggler when its total exceeds the "
                 "median of the ranks' totals by more than PCT percent (default 5)")
      ->type_name("PCT")
      ->check(NonNegative("a percentage"));
  app.add_flag("--straggler-exit", options->straggler_exit,
               "end with exit status 4 after the report when a rank is a straggler");
  app.add_option("--unsteady-cv", options->unsteady_cv,
                 "call a gradient unsteady when its cv over the kept loop values (sd / "
                 "estimate) exceeds CV (default 0.05)")
      ->type_name("CV")
      ->check(NonNegative("a cv"));
  app.add_option("--html", options->html,
                 "also write the report as one self-contained HTML page to FILE")
      ->type_name("FILE")
      ->check(NonEmpty("file name"));
  AddTerminalOptions(app, options);
  return log_level;
}

int UsageError(const std::string &what, bool json) {
  const Diagnosis diagnosis = UsageDiagnosis(what);
  PrintDiagnosis(diagnosis);
  if (json) PrintJsonDiagnosis(diagnosis);
  return kExitUsage;
}

bool JsonAsked(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--json") == 0) return true;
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
std::string UnknownOption(const CLI::App &app, int argc, char **argv) {
  std::vector<std::string> known;
  for (const CLI::Option *option : app.get_options()) {
    for (const std::string &name : option->get_lnames()) known.push_back("--" + name);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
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

// Returns -1 when the run goes on, else the exit status.
int ParseOptions(int argc, char **argv, RunOptions *options) {
  CLI::App app(kDescription, "vemra-tune");
  app.formatter(MakeHelpFormatter());
  const RunFlags run = AddRunOptions(app, options);
  const TuningFlags tuning = AddTuningOptions(app, options);
  CLI::Option *log_level = AddReportOptions(app, options);
  AddInputOptions(app, &options->input);
  AddPlanOptions(app, &options->plan);
  app.set_version_flag("--version", std::string("vemra-tune ") + VEMRA_VERSION,
                       "print the tool's version; with --json also the library's and the "
                       "report schema's");
  app.footer(HelpFooter());
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    if (!JsonAsked(argc, argv)) return app.exit(e);
    PrintJsonDocument(VersionJson());
    return kExitOk;
  } catch (const CLI::ParseError &e) {
    // --json asks for a document also when the options are wrong.
    const bool json = JsonAsked(argc, argv);
    // A misspelt option is named first: the errors it causes (a required
    // option missing) follow from it.
    const std::string unknown = UnknownOption(app, argc, argv);
    return UsageError(unknown.empty() ? e.what() : unknown, json);
  }
  const bool journal_only = tuning.history->count() > 0 || tuning.revert->count() > 0;
  if (journal_only) {
    if (!options->profiles.empty() || !options->rank_summaries.empty() ||
        app.count("--work-dir") > 0) {
      return UsageError(
          "--history and --revert read no profile: drop --profile, --rank-summary and --work-dir",
          options->json);
    }
  } else {
    const std::string complaint = CheckRunInputs(app, run, options);
    if (!complaint.empty()) return UsageError(complaint, options->json);
  }
  // Before any input is read: a plan that cannot be made stops the run.
  std::string plan_error;
  if (!ResolvePlanOptions(&options->plan, &plan_error))
    return UsageError(plan_error, options->json);
  options->soc_version_given = tuning.soc_version->count() > 0;
  options->tune_bank_given = tuning.tune_bank->count() > 0;
  options->log_level_given = log_level->count() > 0;
  return -1;
}

// The stand-ins and the library read these; the log stand-in reads its
// threshold at its first line, so this comes before any call of the library.
void ApplyEnvironment(const RunOptions &options) {
  if (options.soc_version_given) setenv("VEMRA_SOC_VERSION", options.soc_version.c_str(), 1);
  if (options.tune_bank_given) setenv(rules::kTuneBankPathVariable, options.tune_bank.c_str(), 1);
  if (options.log_level_given) {
    setenv("VEMRA_LOG_LEVEL", options.log_level.c_str(), 1);
  } else if (options.quiet) {
    setenv("VEMRA_LOG_LEVEL", "error", 1);
  }
}

}  // namespace
}  // namespace tools
}  // namespace vemra

int main(int argc, char **argv) {
  using namespace vemra::tools;
  InstallSignalCleanup();
  RunOptions options;
  const int parsed = ParseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;
  ApplyEnvironment(options);
  try {
    return ExecuteRun(options);
  } catch (const std::exception &e) {
    // A fault no check foresaw ends with a message, not an abort; the run's
    // temporary copy is gone with the run.
    const bool memory = dynamic_cast<const std::bad_alloc *>(&e) != nullptr;
    const Diagnosis diagnosis = MakeDiagnosis(
        kExitMissing, memory ? "out_of_memory" : "internal_error", "",
        memory
            ? std::string("the run needs more memory than this process may use.\n") + kMemoryAdvice
            : std::string("unexpected failure: ") + e.what() +
                  ".\nPlease report it with the command line that gave it.");
    PrintDiagnosis(diagnosis);
    if (options.json) PrintJsonDiagnosis(diagnosis);
    return diagnosis.status;
  }
}
