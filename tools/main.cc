// vemra-tune: one gradient fusion tuning from a profiling dump.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "inputs/input_options.h"
#include "inputs/profile_input.h"
#include "report/json.h"
#include "report/model.h"
#include "report/table.h"
#include "tuning/log_relay.h"
#include "tuning_driver.h"
#include "vemra/gradient_split_tune.h"

namespace vemra {
namespace tools {
namespace {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitRejected = 1;  // the library rejected the input
constexpr int kExitUsage = 2;     // bad options or a profile that cannot be read
constexpr int kExitFile = 3;      // a file or setting is missing or unreadable

constexpr const char *kFooter = R"(Profile format:
  A CSV file with a header line naming the columns loop, model_name, op_name,
  op_type, task_start_time and task_end_time, in any order; other columns are
  ignored. Fields may be double-quoted (RFC 4180: a quoted field may hold
  commas, doubled quotes and line breaks); CRLF line ends are accepted. loop
  and the two stamps are unsigned decimal integers (the stamps 64-bit). Tasks
  are grouped by loop and passed in increasing loop order, each loop's tasks
  in file order.

Exit status:
  0  success
  1  the library rejected the input
  2  usage error, or a profile that cannot be read (the message names the
     file, the line and the column; nothing is written)
  3  a file or setting is missing or unreadable)";

struct Options {
  std::string profile;
  std::string work_dir;
  std::string soc_version;
  std::string tune_bank;
  std::string log_level;
  bool soc_version_given = false;
  bool tune_bank_given = false;
  bool log_level_given = false;
  bool dry_run = false;
  bool json = false;
  InputOptions input;
};

// Returns -1 when the run goes on, else the exit status.
int ParseOptions(int argc, char **argv, Options *options) {
  CLI::App app(
      "Tunes gradient fusion from a profiling dump: estimates every gradient's "
      "backward-pass time, joins it with the gradient sizes of the work directory "
      "and writes both into the waiting entries of the SoC's fusion library file.",
      "vemra-tune");
  app.add_option("--profile", options->profile, "profiling dump (CSV); - reads standard input")
      ->type_name("FILE")
      ->required();
  app.add_option("--work-dir", options->work_dir,
                 "the run's work directory, which holds gradient_summary.csv")
      ->type_name("DIR")
      ->required();
  CLI::Option *soc_version =
      app.add_option("--soc-version", options->soc_version,
                     "SoC version for this run (overrides VEMRA_SOC_VERSION)")
          ->type_name("SOC");
  CLI::Option *tune_bank =
      app.add_option("--tune-bank", options->tune_bank,
                     "tune bank directory for this run (overrides TUNE_BANK_PATH)")
          ->type_name("DIR");
  CLI::Option *log_level =
      app.add_option("--log-level", options->log_level,
                     "threshold of the library's log lines on standard error (overrides "
                     "VEMRA_LOG_LEVEL; default warning)")
          ->type_name("LEVEL")
          ->check(CLI::IsMember({"debug", "info", "warning", "error"}));
  app.add_flag("--dry-run", options->dry_run,
               "tune against a temporary copy of the fusion library file and report what "
               "would change; the file itself is not touched");
  app.add_flag("--json", options->json, "print the report as one JSON document");
  AddInputOptions(app, &options->input);
  app.set_version_flag("--version", std::string("vemra-tune ") + VEMRA_VERSION);
  app.footer(kFooter);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  options->soc_version_given = soc_version->count() > 0;
  options->tune_bank_given = tune_bank->count() > 0;
  options->log_level_given = log_level->count() > 0;
  return -1;
}

// The stand-ins and the library read these; the log stand-in reads its
// threshold at its first line, so this comes before any call of the library.
void ApplyEnvironment(const Options &options) {
  if (options.soc_version_given) setenv("VEMRA_SOC_VERSION", options.soc_version.c_str(), 1);
  if (options.tune_bank_given) setenv("TUNE_BANK_PATH", options.tune_bank.c_str(), 1);
  if (options.log_level_given) setenv("VEMRA_LOG_LEVEL", options.log_level.c_str(), 1);
}

int Tune(const Profile &profile, const Options &options) {
  RunReport report;
  report.mode = options.dry_run ? RunMode::kDryRun : RunMode::kTuned;
  report.toolVersion = VEMRA_VERSION;
  report.loopNumbers = profile.loopNumbers;
  report.timeUnit = profile.nanoseconds ? "ns" : "";
  const LoopList &loops = profile.loops;
  if (!loops.empty() && !loops[0].empty()) report.modelName = loops[0][0].modelName;
  {
    // Asked here for the report; the tuning asks again and logs.
    LogMute mute;
    GetSocVersion(report.socVersion);
  }
  UpdateRequest request;
  request.dryRun = options.dry_run;
  TuneOutcome &outcome = report.outcome;
  int ret;
  try {
    ret = VemraGradientFusionTune(loops, options.work_dir, request, &outcome);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vemra-tune: the fusion library file %s cannot be tuned: %s\n",
                 outcome.fusionPath.c_str(), e.what());
    return kExitFile;
  }
  if (ret != TUNE_OK) {
    std::fprintf(stderr, "vemra-tune: the tuning failed with code %d\n", ret);
    return ret == TUNE_ERR_FILE ? kExitFile : kExitRejected;
  }
  if (options.json) {
    PrintJson(report);
  } else {
    PrintTable(report);
  }
  return kExitOk;
}

}  // namespace
}  // namespace tools
}  // namespace vemra

int main(int argc, char **argv) {
  using namespace vemra::tools;
  Options options;
  const int parsed = ParseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;

  Profile profile;
  ProfileError error;
  if (!ReadProfileInput(options.profile, options.input, &profile, &error)) {
    std::fprintf(stderr, "vemra-tune: bad profile: %s\n", error.Message().c_str());
    return kExitUsage;
  }
  ApplyEnvironment(options);
  return Tune(profile, options);
}
