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
#include <utility>
#include <vector>

#include "globals.h"
#include "gradient_matching.h"
#include "inputs/input_options.h"
#include "inputs/profile_input.h"
#include "report/diagnosis.h"
#include "report/help.h"
#include "report/html.h"
#include "report/json.h"
#include "report/model.h"
#include "report/stats.h"
#include "report/table.h"
#include "tuning/bank.h"
#include "tuning/checks.h"
#include "tuning/cleanup.h"
#include "tuning/log_relay.h"
#include "tuning/ranks.h"
#include "tuning/summary_check.h"
#include "tuning_driver.h"
#include "vemra/gradient_split_tune.h"

namespace vemra {
namespace tools {
namespace {

struct Options {
  // Repeatable for runs of several ranks; one profile until they are read.
  std::vector<std::string> profiles;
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
  size_t top = 0;
  double straggler_threshold = kDefaultStragglerThresholdPercent;
  std::string html;
};

// The options that name the run's inputs.
void AddRunOptions(CLI::App &app, Options *options) {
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

TuningFlags AddTuningOptions(CLI::App &app, Options *options) {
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
CLI::Option *AddReportOptions(CLI::App &app, Options *options) {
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

// What to do when the run needs more memory than it may use.
constexpr char kMemoryAdvice[] = "Raise the limit (ulimit -v), or profile fewer loops.";

Diagnosis UsageDiagnosis(const std::string &what) {
  Diagnosis diagnosis;
  diagnosis.status = kExitUsage;
  diagnosis.error = "usage";
  diagnosis.message = what + "\nRun vemra-tune --help for the options.";
  return diagnosis;
}

// Returns -1 when the run goes on, else the exit status.
int ParseOptions(int argc, char **argv, Options *options) {
  CLI::App app(kDescription, "vemra-tune");
  app.formatter(MakeHelpFormatter());
  AddRunOptions(app, options);
  const TuningFlags tuning = AddTuningOptions(app, options);
  CLI::Option *log_level = AddReportOptions(app, options);
  AddInputOptions(app, &options->input);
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
    const Diagnosis diagnosis = UsageDiagnosis(e.what());
    PrintDiagnosis(diagnosis);
    if (json) PrintJsonDiagnosis(diagnosis);
    return kExitUsage;
  }
  options->soc_version_given = tuning.soc_version->count() > 0;
  options->tune_bank_given = tuning.tune_bank->count() > 0;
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

class Run {
 public:
  explicit Run(const Options &options) : options_(options) {}

  // Runs once per process.
  int Execute() {
    // A large profile holds tens of millions of tasks. They are never taken
    // apart one by one: the process ends with them, and the system reclaims
    // their memory at once.
    static Profile *const kept = new Profile;
    Profile &profile = *kept;
    Diagnosis diagnosis;
    if (!ReadProfiles(&profile, &diagnosis)) return Fail(diagnosis);
    FillReportFromProfile(profile);

    SummaryInput summary;
    if (!CheckSummary(options_.work_dir, report_.modelName, GradientNames(profile), &summary_copy_,
                      &summary, &diagnosis)) {
      return Fail(diagnosis);
    }
    for (const std::string &note : summary.notes) {
      report_.notes.push_back(note);
      std::fprintf(stderr, "vemra-tune: note: %s\n", note.c_str());
    }
    if (options_.estimate_only) return Estimate(profile, summary.workPath);

    BankLocation bank;
    {
      // Asked here for the checks; the tuning asks again and logs.
      LogMute mute;
      if (!CheckSocVersion(&report_.socVersion, &diagnosis) ||
          !LocateBank(options_.tune_bank_given, &bank, &diagnosis)) {
        return Fail(diagnosis);
      }
    }
    if (!CheckBank(bank, options_.entries, &diagnosis)) return Fail(diagnosis);
    return Tune(profile, summary.workPath, bank);
  }

 private:
  static std::string Source(const std::string &path) {
    return path == "-" ? "standard input" : path;
  }

  // Reads and checks the profile `path`; its source becomes profile_source_.
  bool ReadProfile(const std::string &path, Profile *profile, Diagnosis *diagnosis) {
    profile_source_ = Source(path);
    ProfileError error;
    bool read;
    try {
      read = ReadProfileInput(path, options_.input, profile, &error);
    } catch (const std::bad_alloc &) {
      *profile = Profile();
      *diagnosis = MakeDiagnosis(
          kExitUsage, "profile_too_large", profile_source_,
          "the profile " + profile_source_ +
              " does not fit in the memory this process may use; nothing was written.\n" +
              kMemoryAdvice);
      return false;
    }
    if (!read) {
      *diagnosis = Diagnosis();
      diagnosis->status = kExitUsage;
      diagnosis->error = "profile_unreadable";
      diagnosis->file = profile_source_;
      diagnosis->message = "bad profile: " + error.Message();
      if (error.line != 0) diagnosis->details["line"] = error.line;
      if (error.column != 0) diagnosis->details["column"] = error.column;
      diagnosis->details["reason"] = error.what;
      return false;
    }
    return CheckProfile(*profile, profile_source_, diagnosis);
  }

  // One profile per rank: each is analysed alone, and the slowest rank's
  // profile is the one the run goes on with.
  bool ReadProfiles(Profile *profile, Diagnosis *diagnosis) {
    const std::vector<std::string> &paths = options_.profiles;
    if (paths.size() == 1) return ReadProfile(paths[0], profile, diagnosis);
    if (std::count(paths.begin(), paths.end(), "-") > 1) {
      *diagnosis = UsageDiagnosis("--profile: standard input (-) can be read only once");
      return false;
    }
    RankRun ranks;
    for (const std::string &path : paths) {
      Profile rank;
      if (!ReadProfile(path, &rank, diagnosis)) return false;
      bool added;
      {
        // The report shows what these analyses found; the tuning of the
        // slowest rank writes the lines a run of one profile writes.
        LogMute mute;
        added = ranks.Add(profile_source_, &rank, diagnosis);
      }
      if (!added) {
        if (diagnosis->error == "library_refused") {
          // Once more where the core's lines are written, to say why.
          std::vector<BPTimeInfo> times;
          GetBPTimeFromProfiling(rank.loops, times, nullptr);
        }
        return false;
      }
    }
    *profile = std::move(ranks.slowest());
    profile_source_ = Source(paths[ranks.slowestRank()]);
    ranks.FillReport(options_.straggler_threshold, &report_);
    return true;
  }

  void FillReportFromProfile(const Profile &profile) {
    report_.mode = options_.estimate_only ? RunMode::kEstimateOnly
                   : options_.dry_run     ? RunMode::kDryRun
                                          : RunMode::kTuned;
    report_.toolVersion = VEMRA_VERSION;
    report_.loopNumbers = profile.loopNumbers;
    report_.timeUnit = profile.nanoseconds ? "ns" : "";
    report_.skippedEvents = profile.skippedEvents;
    report_.retune = options_.retune;
    report_.entryNames = options_.entries;
    const LoopList &loops = profile.loops;
    if (!loops.empty() && !loops[0].empty()) report_.modelName = loops[0][0].modelName;
  }

  int Estimate(const Profile &profile, const std::string &work_path) {
    TuneOutcome &outcome = report_.outcome;
    // The summary reader keeps the rows of this model; the entry point sets
    // it the same way.
    g_modelName = report_.modelName;
    if (GetGradientNode(profile.loops, work_path, outcome.gradients, &outcome.analysis) !=
        TUNE_OK) {
      return Fail(LibraryRefused());
    }
    return Succeed();
  }

  int Tune(const Profile &profile, const std::string &work_path, const BankLocation &bank) {
    UpdateRequest request;
    request.dryRun = options_.dry_run;
    request.retune = options_.retune;
    request.entries = options_.entries;
    TuneOutcome &outcome = report_.outcome;
    int ret;
    // A signal during the write waits for its end: the core's replacement
    // file is never left behind.
    request.writeGuard = HoldSignals;
    try {
      ret = VemraGradientFusionTune(profile.loops, work_path, request, &outcome);
    } catch (const std::exception &e) {
      return Fail(NotWritten(bank, e.what()));
    }
    if (ret == TUNE_ERR_FILE) return Fail(NotWritten(bank, ""));
    if (ret != TUNE_OK) return Fail(LibraryRefused());
    return Succeed();
  }

  Diagnosis LibraryRefused() const {
    Diagnosis diagnosis;
    diagnosis.status = kExitMismatch;
    diagnosis.error = "library_refused";
    diagnosis.file = profile_source_;
    diagnosis.message = "the library refused the inputs (" + profile_source_ + ", " +
                        options_.work_dir + "); its lines above say why.\nNothing was written.";
    return diagnosis;
  }

  Diagnosis NotWritten(const BankLocation &bank, const std::string &what) const {
    Diagnosis diagnosis;
    diagnosis.status = kExitMissing;
    diagnosis.error = "bank_not_written";
    diagnosis.file = bank.path;
    diagnosis.message = "the fusion library file " + bank.path + " was not tuned" +
                        (what.empty() ? std::string() : ": " + what) +
                        "; the library's lines above say why.\nThe file holds its previous "
                        "content.";
    return diagnosis;
  }

  int Fail(const Diagnosis &diagnosis) {
    summary_copy_.Remove();
    PrintDiagnosis(diagnosis);
    if (options_.json) PrintJsonDiagnosis(diagnosis);
    return diagnosis.status;
  }

  int Succeed() {
    summary_copy_.Remove();
    report_.stats = ComputeStats(report_.outcome, report_.loopNumbers);
    report_.summary = Summarize(report_.stats);
    report_.top = options_.top;
    report_.stragglerThresholdPercent = options_.straggler_threshold;
    // The page first, so that the report can say whether it was written.
    report_.page = options_.html;
    if (!report_.page.empty()) WriteHtmlReport(report_, report_.page, &report_.pageError);
    if (options_.json) {
      PrintJson(report_);
    } else {
      PrintTable(report_);
    }
    if (!report_.pageError.empty()) {
      // The report above stands; only the page is missing.
      PrintDiagnosis(
          MakeDiagnosis(kExitMissing, "page_not_written", report_.page, report_.pageError));
    }
    return report_.ExitStatus();
  }

  const Options &options_;
  std::string profile_source_;
  RunReport report_;
  TempFile summary_copy_;
};

}  // namespace
}  // namespace tools
}  // namespace vemra

int main(int argc, char **argv) {
  using namespace vemra::tools;
  InstallSignalCleanup();
  Options options;
  const int parsed = ParseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;
  ApplyEnvironment(options);
  try {
    return Run(options).Execute();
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
