// vemra-tune: one gradient fusion tuning from a profiling dump.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "tools/inputs/input_options.h"
#include "tools/plan/plan_options.h"
#include "tools/report/diagnosis.h"
#include "tools/report/help.h"
#include "tools/tuning/cleanup.h"
#include "tools/tuning/run.h"

namespace vemra {
namespace tools {
namespace {

// The options that name the run's inputs.
void AddRunOptions(CLI::App &app, RunOptions *options) {
  app.add_option("--profile", options->profiles,
                 "profiling dump (CSV); - reads standard input. Repeat it with one file per "
                 "rank: the slowest rank's profile tunes the bank")
      ->type_name("FILE")
      ->required()
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--work-dir", options->work_dir,
                 "the run's work directory, which holds gradient_summary.csv")
      ->type_name("DIR")
      ->required();
}

// The options that choose the tune bank and what is changed in it.
struct TuningFlags {
  CLI::Option *soc_version = nullptr;
  CLI::Option *tune_bank = nullptr;
};

TuningFlags AddTuningOptions(CLI::App &app, RunOptions *options) {
  TuningFlags flags;
  flags.soc_version = app.add_option("--soc-version", options->soc_version,
                                     "SoC version for this run (overrides VEMRA_SOC_VERSION)")
                          ->type_name("SOC");
  flags.tune_bank = app.add_option("--tune-bank", options->tune_bank,
                                   "tune bank directory for this run (overrides TUNE_BANK_PATH)")
                        ->type_name("DIR");
  CLI::Option *dry_run = app.add_flag(
      "--dry-run", options->dry_run,
      "tune in memory and report what would change; the fusion library file is not written");
  CLI::Option *estimate_only = app.add_flag(
      "--estimate-only", options->estimate_only,
      "estimate and join only, and print the report; needs no SoC version or tune bank and "
      "writes nothing");
  CLI::Option *retune = app.add_flag("--retune", options->retune,
                                     "tune the chosen entries also when they are already measured");
  CLI::Option *entry =
      app.add_option("--entry", options->entries,
                     "tune only the entry whose modelname is NAME (repeatable; default: every "
                     "waiting entry)")
          ->type_name("NAME")
          ->expected(1)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  estimate_only->excludes(dry_run)->excludes(retune)->excludes(entry);
  return flags;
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
      ->type_name("N");
  app.add_option("--straggler-threshold", options->straggler_threshold,
                 "with several profiles, name a rank a straggler when its total exceeds the "
                 "median of the ranks' totals by more than PCT percent (default 5)")
      ->type_name("PCT")
      ->check(CLI::Validator(
          [](std::string &text) {
            char *end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            const bool ok = !text.empty() && *end == '\0' && std::isfinite(value) && value >= 0;
            return ok ? std::string() : "\"" + text + "\" is not a percentage of 0 or more";
          },
          "NONNEGATIVE"));
  app.add_option("--html", options->html,
                 "also write the report as one self-contained HTML page to FILE")
      ->type_name("FILE")
      ->check(CLI::Validator(
          [](std::string &text) { return text.empty() ? "the file name is empty" : ""; }, ""));
  return log_level;
}

int UsageError(const std::string &what, bool json) {
  const Diagnosis diagnosis = UsageDiagnosis(what);
  PrintDiagnosis(diagnosis);
  if (json) PrintJsonDiagnosis(diagnosis);
  return kExitUsage;
}

// Returns -1 when the run goes on, else the exit status.
int ParseOptions(int argc, char **argv, RunOptions *options) {
  CLI::App app(kDescription, "vemra-tune");
  app.formatter(MakeHelpFormatter());
  AddRunOptions(app, options);
  const TuningFlags tuning = AddTuningOptions(app, options);
  CLI::Option *log_level = AddReportOptions(app, options);
  AddInputOptions(app, &options->input);
  AddPlanOptions(app, &options->plan);
  app.set_version_flag("--version", std::string("vemra-tune ") + VEMRA_VERSION);
  app.footer(HelpFooter());
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    // --json asks for a document also when the options are wrong.
    bool json = false;
    for (int i = 1; i < argc; ++i) json = json || std::strcmp(argv[i], "--json") == 0;
    return UsageError(e.what(), json);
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
  if (options.tune_bank_given) setenv("TUNE_BANK_PATH", options.tune_bank.c_str(), 1);
  if (options.log_level_given) setenv("VEMRA_LOG_LEVEL", options.log_level.c_str(), 1);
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
