// The command line as a table: every option takes its value into the run's
// options and refuses a bad one; the mode matrix's exclusions, refusals and
// needs as the parse reports them; the help's line breaks.
#include "tools/cli/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/cli/help.h"
#include "tools/cli/options.h"

namespace vemra {
namespace tools {
namespace {

using Args = std::vector<std::string>;
using vemra_test::TempDir;

Args Joined(Args a, const Args &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Args kEstimate = {"--profile", "p.csv", "--estimate-only"};
const Args kPlan = {"--profile", "p.csv", "--work-dir", "w", "--estimate-only", "--plan"};
const Args kRing = {"--ranks", "4", "--latency", "1us", "--bandwidth", "1GB/s"};

std::string Error(const CommandLine &line) {
  if (line.outcome != CommandLine::Outcome::kUsageError) return "";
  // The first line: the hint to --help follows it.
  return line.diagnosis.message.substr(0, line.diagnosis.message.find('\n'));
}

TEST(OptionTableTest, EveryOptionTakesItsValueAndRefusesABadOne) {
  TempDir dir;
  const std::string table = dir.Write("comm.csv", "bytes,time_us\n0,10\n1000,20\n2000,30\n");
  struct Case {
    const char *option;
    Args args;  // a run that gives the option
    std::function<bool(const RunOptions &)> took;
    Args bad;           // a run with a value the option refuses; empty: none
    std::string error;  // what the parse says of it
  };
  const Case cases[] = {
      {"--profile",
       {"--profile", "a", "--profile", "-", "--estimate-only"},
       [](const RunOptions &o) {
         return o.profiles == std::vector<std::string>{"a", "-"};
       },
       {"--profile"},
       "--profile: 1 required FILE missing"},
      {"--rank-summary",
       {"--rank-summary", "s", "--profile", "p", "--rank-summary", "t", "--estimate-only"},
       [](const RunOptions &o) {
         return o.ranks.size() == 3 && o.ranks[0].summary && o.ranks[1].path == "p" &&
                !o.ranks[1].summary && o.ranks[2].path == "t";
       },
       {},
       ""},
      {"--rank-summary-out",
       {"--profile", "p", "--rank-summary-out", "s.json.gz"},
       [](const RunOptions &o) { return o.rank_summary_out == "s.json.gz"; },
       {"--profile", "p", "--rank-summary-out", ""},
       "--rank-summary-out: the file name is empty"},
      {"--work-dir", Joined(kEstimate, {"--work-dir", "w"}),
       [](const RunOptions &o) { return o.work_dir == "w"; }, Joined(kEstimate, {"--work-dir", ""}),
       "--work-dir: the directory name is empty"},
      {"--write-summary", Joined(kEstimate, {"--write-summary", "g.csv"}),
       [](const RunOptions &o) { return o.write_summary == "g.csv"; },
       Joined(kEstimate, {"--write-summary", ""}), "--write-summary: the file name is empty"},
      {"--rank-label",
       Joined(kEstimate, {"--rank-label", "r0"}),
       [](const RunOptions &o) { return o.rank_labels == std::vector<std::string>{"r0"}; },
       {},
       ""},
      {"--tune-from", Joined(kEstimate, {"--tune-from", "median"}),
       [](const RunOptions &o) { return o.tune_from.rule == TuneFrom::Rule::kMedian; },
       Joined(kEstimate, {"--tune-from", ""}), "--tune-from: the rank is empty"},
      {"--soc-version",
       Joined(kEstimate, {"--soc-version", "Qorv910B"}),
       [](const RunOptions &o) { return o.soc_version == "Qorv910B" && o.soc_version_given; },
       {},
       ""},
      {"--tune-bank",
       Joined(kEstimate, {"--tune-bank", "bank"}),
       [](const RunOptions &o) { return o.tune_bank == "bank" && o.tune_bank_given; },
       {},
       ""},
      {"--dry-run",
       {"--profile", "p", "--work-dir", "w", "--dry-run"},
       [](const RunOptions &o) { return o.dry_run; },
       {},
       ""},
      {"--estimate-only", kEstimate, [](const RunOptions &o) { return o.estimate_only; }, {}, ""},
      {"--retune",
       {"--profile", "p", "--work-dir", "w", "--retune"},
       [](const RunOptions &o) { return o.retune; },
       {},
       ""},
      {"--entry",
       {"--profile", "p", "--work-dir", "w", "--entry", "a", "--entry", "b"},
       [](const RunOptions &o) {
         return o.entries == std::vector<std::string>{"a", "b"};
       },
       {},
       ""},
      {"--history", {"--history"}, [](const RunOptions &o) { return o.history; }, {}, ""},
      {"--revert",
       {"--revert", "12"},
       [](const RunOptions &o) { return o.revert == 12; },
       {"--revert", "0"},
       "--revert: \"0\" is not a record ID of 1 or more"},
      {"--history-keep",
       {"--history", "--history-keep", "3"},
       [](const RunOptions &o) { return o.history_keep == 3; },
       {"--history", "--history-keep", "x"},
       "--history-keep: \"x\" is not a count of 1 or more"},
      {"--log-level", Joined(kEstimate, {"--log-level", "debug"}),
       [](const RunOptions &o) { return o.log_level == "debug" && o.log_level_given; },
       Joined(kEstimate, {"--log-level", "loud"}),
       "--log-level: loud not in {debug,info,warning,error}"},
      {"--json",
       Joined(kEstimate, {"--json", "--json"}),
       [](const RunOptions &o) { return o.json; },
       {},
       ""},
      {"--top", Joined(kEstimate, {"--top", "0"}), [](const RunOptions &o) { return o.top == 0; },
       Joined(kEstimate, {"--top", "-1"}), "--top: \"-1\" is not a count of 0 or more"},
      {"--straggler-threshold", Joined(kEstimate, {"--straggler-threshold", "2.5%"}),
       [](const RunOptions &o) { return o.straggler_threshold == 2.5; },
       Joined(kEstimate, {"--straggler-threshold", "nan"}),
       "--straggler-threshold: \"nan\" is not a threshold"},
      {"--straggler-exit",
       Joined(kEstimate, {"--straggler-exit"}),
       [](const RunOptions &o) { return o.straggler_exit; },
       {},
       ""},
      {"--unsteady-cv", Joined(kEstimate, {"--unsteady-cv", "0"}),
       [](const RunOptions &o) { return o.unsteady_cv == 0; },
       Joined(kEstimate, {"--unsteady-cv", "1e999"}), "--unsteady-cv: \"1e999\" is not a cv"},
      {"--html", Joined(kEstimate, {"--html", "r.html"}),
       [](const RunOptions &o) { return o.html == "r.html"; }, Joined(kEstimate, {"--html", ""}),
       "--html: the file name is empty"},
      {"--columns", Joined(kEstimate, {"--columns", "op,time", "--columns", "size"}),
       [](const RunOptions &o) {
         return o.columns == std::vector<std::string>{"op", "time", "size"};
       },
       Joined(kEstimate, {"--columns", "op,tme"}),
       "--columns: \"tme\" is not a column (did you mean time?)"},
      {"--tsv", Joined(kEstimate, {"--tsv"}), [](const RunOptions &o) { return o.tsv; }, {}, ""},
      {"--color", Joined(kEstimate, {"--color", "never"}),
       [](const RunOptions &o) { return o.color == "never"; },
       Joined(kEstimate, {"--color", "red"}), "--color: red not in {auto,always,never}"},
      {"--quiet",
       Joined(kEstimate, {"--quiet"}),
       [](const RunOptions &o) { return o.quiet; },
       {},
       ""},
      {"--format", Joined(kEstimate, {"--format", "trace"}),
       [](const RunOptions &o) { return o.input.format == ProfileFormat::kTrace; },
       Joined(kEstimate, {"--format", "xml"}), "--format: xml not in {auto,csv,trace}"},
      {"--time-unit", Joined(kEstimate, {"--time-unit", "ms"}),
       [](const RunOptions &o) { return o.input.timeUnit == TimeUnit::kMillisecond; },
       Joined(kEstimate, {"--time-unit", "h"}), "--time-unit: h not in {ns,us,ms,s}"},
      {"--delimiter", Joined(kEstimate, {"--delimiter", "tab"}),
       [](const RunOptions &o) { return o.input.delimiter == '\t'; },
       Joined(kEstimate, {"--delimiter", "\""}),
       "--delimiter: the double quote encloses fields; it cannot separate them"},
      {"--column", Joined(kEstimate, {"--column", "loop=Step", "op_name=Name"}),
       [](const RunOptions &o) {
         return o.input.columns == std::vector<std::pair<std::string, std::string>>{
                                       {"loop", "Step"}, {"op_name", "Name"}};
       },
       Joined(kEstimate, {"--column", "step=Step"}),
       "--column: \"step=Step\" is not FIELD=NAME with FIELD one of loop, model_name, op_name, "
       "op_type, task_start_time, task_end_time"},
      {"--field", Joined(kEstimate, {"--field", "loop=args.Iteration"}),
       [](const RunOptions &o) { return o.input.fields.size() == 1; },
       Joined(kEstimate, {"--field", "loop="}), "--field: \"loop=\" is not FIELD=NAME"},
      {"--set", Joined(kEstimate, {"--set", "model_name=7", "--set", "op_type=X"}),
       [](const RunOptions &o) { return o.input.constants.size() == 2; },
       Joined(kEstimate, {"--set", "x"}), "--set: \"x\" is not FIELD=NAME"},
      {"--where", Joined(kEstimate, {"--where", "cat=gpu", "--where", "cat=cpu"}),
       [](const RunOptions &o) { return o.input.filters.size() == 2; },
       Joined(kEstimate, {"--where", "=gpu"}), "--where: \"=gpu\" is not PATH=VALUE"},
      {"--loop-span",
       Joined(kEstimate, {"--loop-span", "ProfilerStep#*"}),
       [](const RunOptions &o) { return o.input.loopSpan == "ProfilerStep#*"; },
       {},
       ""},
      {"--redirect",
       Joined(kEstimate, {"--redirect", "Acc*"}),
       [](const RunOptions &o) { return o.input.redirect == "Acc*"; },
       {},
       ""},
      {"--loops", Joined(kEstimate, {"--loops", "3-"}),
       [](const RunOptions &o) { return !o.input.loops.ranges.empty(); },
       Joined(kEstimate, {"--loops", "x"}), "--loops: \"x\" is not a list of loop numbers"},
      {"--skip-loops", Joined(kEstimate, {"--skip-loops", "2"}),
       [](const RunOptions &o) { return o.input.loops.skip == 2; },
       Joined(kEstimate, {"--skip-loops", "x"}), "--skip-loops: \"x\" is not a count of 0 or more"},
      {"--max-input", Joined(kEstimate, {"--max-input", "512MiB"}),
       [](const RunOptions &o) { return o.input.maxInput == 512ull << 20; },
       Joined(kEstimate, {"--max-input", "0B"}),
       "--max-input: \"0B\" is no limit: a profile needs at least 1 B"},
      {"--threads", Joined(kEstimate, {"--threads", "4096"}),
       [](const RunOptions &o) { return o.input.threads == 4096; },
       Joined(kEstimate, {"--threads", "4097"}),
       "--threads: \"4097\" is not a thread count from 1 to 4096"},
      {"--plan", Joined(kPlan, kRing), [](const RunOptions &o) { return o.plan.plan; }, {}, ""},
      {"--ranks", Joined(kPlan, kRing), [](const RunOptions &o) { return o.plan.ranks == 4u; },
       Joined(kPlan, {"--ranks", "1"}), "--ranks: \"1\" is not a rank count of 2 or more"},
      {"--latency", Joined(kPlan, kRing),
       [](const RunOptions &o) { return o.plan.latencyNs == 1000u; },
       Joined(kPlan, {"--latency", "5"}), "--latency: \"5\" is not a time"},
      {"--bandwidth", Joined(kPlan, kRing),
       [](const RunOptions &o) { return o.plan.bandwidth == 1000000000u; },
       Joined(kPlan, {"--bandwidth", "0GB/s"}), "--bandwidth: \"0GB/s\" is no bandwidth"},
      {"--comm-table", Joined(kPlan, {"--comm-table", table}),
       [](const RunOptions &o) { return o.plan.source == CommSource::kTable; },
       Joined(kPlan, {"--comm-table", dir.Path("none.csv")}), "--comm-table: cannot read"},
      {"--bucket-cap",
       Joined(Joined(kPlan, kRing), {"--bucket-cap", "1MiB", "--bucket-cap", "2KB"}),
       [](const RunOptions &o) {
         return o.plan.caps == std::vector<uint64_t>{1 << 20, 2000};
       },
       Joined(kPlan, {"--bucket-cap", "0MiB"}), "--bucket-cap: \"0MiB\" is no cap"},
      {"--first-bucket", Joined(Joined(kPlan, kRing), {"--first-bucket", "2MiB"}),
       [](const RunOptions &o) { return o.plan.firstBucket == uint64_t{2} << 20; },
       Joined(kPlan, {"--first-bucket", "0"}), "--first-bucket: \"0\" is not a size"},
      {"--comm-from-trace", Joined(kPlan, {"--comm-from-trace"}),
       [](const RunOptions
              &o) { return o.plan.commFromTrace && o.plan.source == CommSource::kTrace; },
       Joined(kPlan, {"--comm-from-trace", "--comm-table", table}),
       "--comm-table excludes --comm-from-trace"},
      {"--comm-channels", Joined(kPlan, {"--comm-channels", "2"}),
       [](const RunOptions &o) { return o.plan.commChannels == 2u; },
       Joined(kPlan, {"--comm-channels", "0"}),
       "--comm-channels: \"0\" is not a channel count from 1 to 1024"},
      {"--baseline-profile", Joined(kPlan, {"--baseline-profile", "b.json"}),
       [](const RunOptions &o) { return o.plan.baselineProfile == "b.json"; },
       Joined(Joined(kPlan, kRing), {"--baseline-profile", "b.json"}),
       "--baseline-profile: only with the comm model learned from the trace"},
      {"--calibrate",
       Joined(kPlan, {"--calibrate", "a.json", "--calibrate", "b.json"}),
       [](const RunOptions &o) {
         return o.plan.calibrate == std::vector<std::string>{"a.json", "b.json"};
       },
       {"--calibrate", "a.json"},
       "--calibrate requires --plan"},
      {"--search-first-bucket",
       Joined(kPlan, {"--search-first-bucket"}),
       [](const RunOptions &o) { return o.plan.searchFirstBucket; },
       {},
       ""},
      {"--plan-trace", Joined(Joined(kPlan, kRing), {"--plan-trace", "t.json"}),
       [](const RunOptions &o) { return o.plan.trace == "t.json"; },
       Joined(kPlan, {"--plan-trace", ""}), "--plan-trace: the file name is empty"},
  };
  const std::string help = ParseCommandLine({"--help"}).text;
  std::set<std::string> tested;
  for (const Case &c : cases) {
    tested.insert(c.option);
    const CommandLine line = ParseCommandLine(c.args);
    ASSERT_EQ(line.outcome, CommandLine::Outcome::kRun) << c.option << ": " << Error(line);
    EXPECT_TRUE(c.took(line.options)) << c.option;
    if (!c.bad.empty()) {
      const CommandLine bad = ParseCommandLine(c.bad);
      EXPECT_THAT(Error(bad), testing::StartsWith(c.error)) << c.option;
      EXPECT_EQ(bad.diagnosis.status, kExitUsage) << c.option;
    }
    EXPECT_THAT(help, testing::HasSubstr("\n  " + std::string(c.option) + " ")) << c.option;
    // An option given once may not be given again.
    const auto given = std::find(c.args.begin(), c.args.end(), c.option);
    const auto info = std::find_if(OptionTable().begin(), OptionTable().end(),
                                   [&c](const OptionInfo &i) { return i.name == c.option; });
    if (info != OptionTable().end() && info->takesValue && !info->repeatable) {
      ASSERT_NE(given + 1, c.args.end()) << c.option;
      const CommandLine twice = ParseCommandLine(Joined(c.args, {c.option, *(given + 1)}));
      EXPECT_EQ(Error(twice), std::string(c.option) + ": At Most 1 required but received 2");
    }
  }
  // Every option of the table has its case, and only those.
  std::set<std::string> table_names;
  for (const OptionInfo &info : OptionTable()) {
    table_names.insert(info.name);
    EXPECT_EQ(info.takesValue, info.kind != ValueKind::kFlag) << info.name;
    EXPECT_EQ(info.kind == ValueKind::kChoice, !info.choices.empty()) << info.name;
  }
  EXPECT_EQ(tested, table_names);
  // The defaults the help names are the constants', in each option's units
  // (in the options' texts as the table holds them, before --help wraps them).
  std::string texts;
  for (const OptionInfo &info : OptionTable()) texts += info.help + "\n";
  for (const char *shown :
       {"(default 100)", "(default 5%)", "(default 0.05)", "(default 4GiB", "default 25MiB)"}) {
    EXPECT_THAT(texts, testing::HasSubstr(shown));
  }
}

TEST(ModeMatrixTest, ExclusionsRefusalsAndNeedsAsTheParseReportsThem) {
  const Args tune = {"--profile", "p", "--work-dir", "w"};
  const Args summary = {"--profile", "p", "--rank-summary-out", "s.json"};
  const std::string journal =
      "--history and --revert read no profile: drop --profile, --rank-summary, "
      "--rank-summary-out, --work-dir and --plan";
  const std::string summarizes = "--rank-summary-out writes a summary and tunes nothing: drop ";
  struct Case {
    Args args;
    std::string error;  // empty: the run goes on in `mode`
    Mode mode;
  };
  const Case cases[] = {
      // The modes, and what each needs.
      {tune, "", Mode::kTune},
      {Joined(tune, {"--dry-run"}), "", Mode::kDryRun},
      {kEstimate, "", Mode::kEstimateOnly},
      {summary, "", Mode::kRankSummaryOut},
      {{"--history"}, "", Mode::kHistory},
      {{"--revert", "2"}, "", Mode::kRevert},
      {{}, "--profile or --rank-summary is required", Mode::kTune},
      {{"--work-dir", "w", "--dry-run"}, "--profile or --rank-summary is required", Mode::kDryRun},
      {{"--rank-summary", "s"}, "--work-dir is required", Mode::kTune},
      {{"--profile", "p", "--dry-run"}, "--work-dir is required", Mode::kDryRun},
      {Joined(Joined(kEstimate, {"--plan"}), kRing), "", Mode::kEstimateOnly},
      {{"--rank-summary-out", "s"},
       "--rank-summary-out summarizes exactly one --profile (and no --rank-summary)",
       Mode::kRankSummaryOut},
      {Joined(summary, {"--rank-summary", "t"}),
       "--rank-summary-out summarizes exactly one --profile (and no --rank-summary)",
       Mode::kRankSummaryOut},
      {Joined(summary, {"--rank-label", "a", "--rank-label", "b"}),
       "--rank-summary-out: one --rank-label names the rank of the summary", Mode::kRankSummaryOut},
      {{"--profile", "-", "--rank-summary", "-", "--estimate-only"},
       "standard input (-) can be read only once",
       Mode::kEstimateOnly},
      {{"--profile", "-", "--rank-summary", "s", "--estimate-only"}, "", Mode::kEstimateOnly},
      // Modes that exclude each other, and the options of one mode.
      {Joined(tune, {"--dry-run", "--estimate-only"}), "--dry-run excludes --estimate-only",
       Mode::kTune},
      {Joined(kEstimate, {"--retune"}), "--estimate-only excludes --retune", Mode::kTune},
      {Joined(kEstimate, {"--entry", "e"}), "--estimate-only excludes --entry", Mode::kTune},
      {{"--history", "--revert", "1"}, "--history excludes --revert", Mode::kTune},
      {{"--revert", "1", "--entry", "e"}, "--entry excludes --revert", Mode::kTune},
      {{"--history", "--dry-run"}, "--dry-run excludes --history", Mode::kTune},
      {Joined(tune, {"--json", "--quiet"}), "--json excludes --quiet", Mode::kTune},
      {Joined(tune, {"--tsv", "--json"}), "--json excludes --tsv", Mode::kTune},
      {Joined(tune, {"--columns", "op", "--quiet"}), "--columns excludes --quiet", Mode::kTune},
      {Joined(kPlan, {"--comm-table", "c.csv", "--latency", "1us"}),
       "--latency excludes --comm-table", Mode::kTune},
      // The plan's options need the plan.
      {Joined(tune, {"--ranks", "8"}), "--ranks requires --plan", Mode::kTune},
      {Joined(tune, {"--plan-trace", "t.json"}), "--plan-trace requires --plan", Mode::kTune},
      {Joined(summary, {"--bucket-cap", "1MiB"}), "--bucket-cap requires --plan", Mode::kTune},
      {Joined(tune, {"--first-bucket", "1MiB"}), "--first-bucket requires --plan", Mode::kTune},
      // What a mode refuses: it would do nothing there.
      {Joined(summary, {"--work-dir", "w"}), summarizes + "--work-dir", Mode::kRankSummaryOut},
      {Joined(summary, {"--tune-from", "median", "--top", "2"}), summarizes + "--top",
       Mode::kRankSummaryOut},
      {Joined(summary, {"--straggler-exit"}), summarizes + "--straggler-exit",
       Mode::kRankSummaryOut},
      {Joined(summary, Joined({"--plan"}, kRing)), summarizes + "--plan", Mode::kRankSummaryOut},
      {Joined(summary, {"--estimate-only"}), summarizes + "--estimate-only", Mode::kRankSummaryOut},
      {{"--history", "--work-dir", "w"}, journal, Mode::kHistory},
      {{"--revert", "3", "--rank-summary", "s"}, journal, Mode::kRevert},
      {{"--history", "--rank-summary-out", "s.json"}, journal, Mode::kHistory},
      {Joined({"--history", "--plan"}, kRing), journal, Mode::kHistory},
  };
  for (const Case &c : cases) {
    std::string args;
    for (const std::string &arg : c.args) args += " " + arg;
    const CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(Error(line), c.error) << args;
    if (c.error.empty()) {
      EXPECT_EQ(line.mode, c.mode) << args;
    }
  }
  // No two modes are chosen together.
  const Args modes[] = {{"--dry-run"},
                        {"--estimate-only"},
                        {"--history"},
                        {"--revert", "1"},
                        {"--rank-summary-out", "s.json"}};
  for (const Args &a : modes) {
    for (const Args &b : modes) {
      if (a == b) continue;
      const CommandLine line = ParseCommandLine(Joined(Joined({"--profile", "p"}, a), b));
      EXPECT_EQ(line.outcome, CommandLine::Outcome::kUsageError) << a[0] << " " << b[0];
    }
  }
}

TEST(WrapHelpTest, BreaksLongLinesUnderTheirText) {
  const std::string option = "  --flag" + std::string(22, ' ') +
                             "one two three four five six seven eight nine ten eleven twelve";
  EXPECT_EQ(WrapHelp(option + "\n", 60, 30),
            "  --flag                      one two three four five six\n" + std::string(30, ' ') +
                "seven eight nine ten eleven\n" + std::string(30, ' ') + "twelve\n");
  EXPECT_EQ(WrapHelp("    aaa bbb ccc ddd\n", 12, 30), "    aaa bbb\n    ccc ddd\n");
  // A word longer than the width stays whole.
  EXPECT_EQ(WrapHelp(std::string(20, 'x') + " y\n", 10, 30), std::string(20, 'x') + "\ny\n");
}

}  // namespace
}  // namespace tools
}  // namespace vemra
