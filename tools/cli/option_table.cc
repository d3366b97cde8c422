// The options of vemra-tune, one row each, in the order of --help. A default
// that the help names is printed from the value a run takes without the
// option. An option is added as one row here, its rules as one row of the
// mode matrix (modes.cc), and its case in the option table's test.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <utility>

#include "src/input_rules.h"
#include "tools/base/closest.h"
#include "tools/base/units.h"
#include "tools/cli/option_rows.h"
#include "tools/report/table.h"

namespace vemra {
namespace tools {
namespace {

template <typename T>
using Field = T *(*)(RunOptions *);

// The field of RunOptions a row writes.
#define VEMRA_FIELD(path) [](RunOptions *o) { return &o->path; }

// --- Values -----------------------------------------------------------------

// A number as the help prints it: 5, 0.05.
std::string Shown(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// "FIELD=VALUE" with FIELD one of the six task fields: --column, --field and
// --set differ only in what VALUE names.
Store FieldMapping(Field<std::vector<std::pair<std::string, std::string>>> field) {
  return [field](const std::string &text, RunOptions *options) {
    const size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    const bool known = std::any_of(std::begin(kTaskFieldNames), std::end(kTaskFieldNames),
                                   [&name](const char *f) { return name == f; });
    if (equals == std::string::npos || equals + 1 == text.size() || !known) {
      std::string fields;
      for (const char *f : kTaskFieldNames) fields += (fields.empty() ? "" : ", ") + std::string(f);
      return "\"" + text + "\" is not FIELD=NAME with FIELD one of " + fields;
    }
    field(options)->emplace_back(name, text.substr(equals + 1));
    return std::string();
  };
}

// "NAME=VALUE" with a name and a value, both not empty.
Store Assignment(Field<std::vector<std::pair<std::string, std::string>>> field, const char *form) {
  return [field, form](const std::string &text, RunOptions *options) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
      return "\"" + text + "\" is not " + form;
    }
    field(options)->emplace_back(text.substr(0, equals), text.substr(equals + 1));
    return std::string();
  };
}

Store SetText(Field<std::string> field) {
  return [field](const std::string &text, RunOptions *options) {
    *field(options) = text;
    return std::string();
  };
}

// A name that may not be empty, as `what` calls it.
Store SetName(Field<std::string> field, const char *what) {
  return [field, what](const std::string &text, RunOptions *options) {
    if (text.empty()) return std::string("the ") + what + " is empty";
    *field(options) = text;
    return std::string();
  };
}

Store AddText(Field<std::vector<std::string>> field) {
  return [field](const std::string &text, RunOptions *options) {
    field(options)->push_back(text);
    return std::string();
  };
}

// A whole number from `least` to `most`, as `what` calls it.
template <typename T>
Store SetWhole(Field<T> field, uint64_t least, uint64_t most, const char *what) {
  return [=](const std::string &text, RunOptions *options) {
    const bool digits = !text.empty() && text.size() < 20 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const uint64_t value = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
    if (!digits || value < least || value > most) {
      return "\"" + text + "\" is not " + what + " " +
             (most == UINT64_MAX ? "of " + std::to_string(least) + " or more"
                                 : "from " + std::to_string(least) + " to " + std::to_string(most));
    }
    *field(options) = static_cast<T>(value);
    return std::string();
  };
}

// The value's name for a whole number: "N:COUNT", "N:UINT in [1 - 4096]".
std::string WholeValue(const char *name, uint64_t least, uint64_t most) {
  if (most != UINT64_MAX) {
    return std::string(name) + ":UINT in [" + std::to_string(least) + " - " + std::to_string(most) +
           "]";
  }
  return std::string(name) + (least == 0 ? ":COUNT" : ":POSITIVE");
}

// A fraction (0.05 or 5%), stored as a fraction or, for `as_percent`, in
// percent.
Store SetFraction(Field<double> field, bool as_percent, const char *what) {
  return [field, as_percent, what](const std::string &text, RunOptions *options) {
    double fraction = 0;
    double percent = 0;
    std::string error;
    if (!ParseFraction(text, &fraction, &error, what, &percent)) return error;
    *field(options) = as_percent ? percent : fraction;
    return std::string();
  };
}

using QuantityParser = bool (*)(const std::string &, uint64_t *, std::string *);

Store SetQuantity(Field<std::optional<uint64_t>> field, QuantityParser parse) {
  return [field, parse](const std::string &text, RunOptions *options) {
    uint64_t value = 0;
    std::string error;
    if (parse(text, &value, &error)) *field(options) = value;
    return error;
  };
}

// --- Rows -------------------------------------------------------------------

OptionRow Flag(const char *name, bool *(*field)(RunOptions *), std::string help) {
  OptionRow row;
  row.info.name = name;
  row.info.help = std::move(help);
  row.flag = field;
  return row;
}

// An option given at most once.
OptionRow Once(const char *name, ValueKind kind, std::string value, std::string help, Store store) {
  OptionRow row;
  row.info.name = name;
  row.info.kind = kind;
  row.info.takesValue = true;
  row.info.valueName = std::move(value);
  row.info.help = std::move(help);
  row.store = std::move(store);
  return row;
}

// An option that may be given again, one value each time.
OptionRow Repeated(const char *name, ValueKind kind, std::string value, std::string help,
                   Store store) {
  OptionRow row = Once(name, kind, std::move(value), std::move(help), std::move(store));
  row.info.repeatable = true;
  return row;
}

// An option that may be given again, with one value or more each time.
OptionRow Several(const char *name, ValueKind kind, std::string value, std::string help,
                  Store store) {
  OptionRow row = Repeated(name, kind, std::move(value), std::move(help), std::move(store));
  row.several = true;
  return row;
}

// One of `choices`, passed to `set` once it is one of them.
OptionRow Choice(const char *name, const char *value, std::vector<std::string> choices,
                 std::string help, std::function<void(const std::string &, RunOptions *)> set) {
  std::string listed;
  for (const std::string &choice : choices) listed += (listed.empty() ? "" : ",") + choice;
  listed = "{" + listed + "}";
  OptionRow row = Once(name, ValueKind::kChoice, std::string(value) + ":" + listed, std::move(help),
                       [choices, listed, set](const std::string &text, RunOptions *options) {
                         if (std::find(choices.begin(), choices.end(), text) == choices.end()) {
                           return text + " not in " + listed;
                         }
                         set(text, options);
                         return std::string();
                       });
  row.info.choices = std::move(choices);
  return row;
}

std::vector<OptionRow> MakeRows() {
  // What a run takes when an option is not given, as the help names it.
  const RunOptions defaults;
  std::vector<OptionRow> rows;
  // The run's inputs.
  rows.push_back(Repeated(
      "--profile", ValueKind::kFile, "FILE",
      "profiling dump: CSV or trace event JSON, either may be gzip-compressed; - reads standard "
      "input. Repeat it with one file per rank: the slowest rank's profile tunes the bank (see "
      "--tune-from)",
      AddText(VEMRA_FIELD(profiles))));
  rows.push_back(Repeated("--rank-summary", ValueKind::kFile, "FILE",
                          "a rank's summary written by --rank-summary-out, read as that rank's "
                          "profile (repeatable; mixes with --profile, ranks in the order given)",
                          AddText(VEMRA_FIELD(rank_summaries))));
  rows.push_back(Once("--rank-summary-out", ValueKind::kFile, "FILE",
                      "write the summary of the one --profile to FILE (gzip when it ends in .gz) "
                      "instead of tuning; needs no work directory, tune bank or SoC version",
                      SetName(VEMRA_FIELD(rank_summary_out), "file name")));
  rows.push_back(Once("--work-dir", ValueKind::kDirectory, "DIR",
                      std::string("the run's work directory, which holds ") +
                          rules::kSummaryFileName +
                          " (with --estimate-only it may be left out: the estimates come without "
                          "sizes, unless a PyTorch export's shapes give them)",
                      SetName(VEMRA_FIELD(work_dir), "directory name")));
  rows.push_back(Once("--write-summary", ValueKind::kFile, "FILE",
                      std::string("also write the run's ") + rules::kSummaryFileName +
                          " to FILE from a PyTorch export's sizes (its AccumulateGrad events' "
                          "\"Input Dims\" and \"Input type\"), for a later --work-dir",
                      SetName(VEMRA_FIELD(write_summary), "file name")));
  rows.push_back(Repeated(
      "--rank-label", ValueKind::kText, "NAME",
      "name the ranks in the reports, one NAME per --profile or --rank-summary in their order "
      "(repeatable; default: the summaries' labels, the file names); with --rank-summary-out, "
      "the one rank's label",
      AddText(VEMRA_FIELD(rank_labels))));
  rows.push_back(Once("--tune-from", ValueKind::kText, "RANK",
                      "which rank's profile tunes the bank: slowest (the largest total, the "
                      "default), median (the rank of the median total, the lower one for an even "
                      "count), or a rank's label or 0-based index",
                      [](const std::string &text, RunOptions *options) {
                        return ParseTuneFrom(text, &options->tune_from) ? "" : "the rank is empty";
                      }));
  // The tune bank, and what is changed in it.
  rows.push_back(Once("--soc-version", ValueKind::kText, "SOC",
                      "SoC version for this run (overrides VEMRA_SOC_VERSION)",
                      SetText(VEMRA_FIELD(soc_version))));
  rows.push_back(Once("--tune-bank", ValueKind::kDirectory, "DIR",
                      std::string("tune bank directory for this run (overrides ") +
                          rules::kTuneBankPathVariable + ")",
                      SetText(VEMRA_FIELD(tune_bank))));
  rows.push_back(
      Flag("--dry-run", VEMRA_FIELD(dry_run),
           "tune in memory and report what would change; the fusion library file is not written"));
  rows.push_back(Flag("--estimate-only", VEMRA_FIELD(estimate_only),
                      "estimate and join only, and print the report; needs no SoC version or "
                      "tune bank and writes nothing"));
  rows.push_back(Flag("--retune", VEMRA_FIELD(retune),
                      "tune the chosen entries also when they are already measured (without "
                      "--entry: those whose arrays have this run's length)"));
  rows.push_back(Repeated(
      "--entry", ValueKind::kText, "NAME",
      "tune only the entry whose modelname is NAME (repeatable; default: every waiting entry)",
      AddText(VEMRA_FIELD(entries))));
  rows.push_back(Flag("--history", VEMRA_FIELD(history),
                      "list the recorded writes of the fusion library file (with --tune-bank and "
                      "--soc-version); reads no profile"));
  rows.push_back(Once("--revert", ValueKind::kCount, WholeValue("ID", 1, UINT64_MAX),
                      "put back the arrays that record ID of --history replaced, when its "
                      "entries still hold what it wrote; reads no profile",
                      SetWhole<uint64_t>(VEMRA_FIELD(revert), 1, UINT64_MAX, "a record ID")));
  rows.push_back(Once("--history-keep", ValueKind::kCount, WholeValue("N", 1, UINT64_MAX),
                      "keep the last N records in the history journal (default " +
                          std::to_string(defaults.history_keep) + "), cut to them once it holds 2N",
                      SetWhole<size_t>(VEMRA_FIELD(history_keep), 1, UINT64_MAX, "a count")));
  // What the user is shown.
  rows.push_back(Choice("--log-level", "LEVEL", {"debug", "info", "warning", "error"},
                        "threshold of the library's log lines on standard error (overrides "
                        "VEMRA_LOG_LEVEL; default warning)",
                        [](const std::string &text, RunOptions *o) { o->log_level = text; }));
  rows.push_back(Flag("--json", VEMRA_FIELD(json),
                      "print the report, or the reason of a failure, as one JSON document"));
  rows.push_back(Once("--top", ValueKind::kCount, WholeValue("N", 0, UINT64_MAX),
                      "show only the N gradients with the largest estimates in the table (the "
                      "JSON report holds all; default " +
                          std::to_string(defaults.top) + ": all)",
                      SetWhole<size_t>(VEMRA_FIELD(top), 0, UINT64_MAX, "a count")));
  rows.push_back(Once("--straggler-threshold", ValueKind::kNumber, "FRACTION",
                      "with several profiles, name a rank a straggler when its total exceeds "
                      "the median of the ranks' totals by more than FRACTION, such as 0.05 or "
                      "5% (default " +
                          Shown(defaults.straggler_threshold) + "%)",
                      SetFraction(VEMRA_FIELD(straggler_threshold), true, "a threshold")));
  rows.push_back(Flag("--straggler-exit", VEMRA_FIELD(straggler_exit),
                      "end with exit status 4 after the report when a rank is a straggler"));
  rows.push_back(Once("--unsteady-cv", ValueKind::kNumber, "CV",
                      "call a gradient unsteady when its cv over the kept loop values (sd / "
                      "estimate) exceeds CV, such as 0.05 or 5% (default " +
                          Shown(defaults.unsteady_cv) + ")",
                      SetFraction(VEMRA_FIELD(unsteady_cv), false, "a cv")));
  rows.push_back(Once("--html", ValueKind::kFile, "FILE",
                      "also write the report as one self-contained HTML page to FILE",
                      SetName(VEMRA_FIELD(html), "file name")));
  std::string columns;
  for (const std::string &name : TableColumnNames()) {
    columns += (columns.empty() ? "" : ", ") + name;
  }
  OptionRow column_list =
      Several("--columns", ValueKind::kList, "LIST:COLUMN",
              "the table's columns, comma-separated, from " + columns +
                  " (default: all that fit the terminal)",
              [](const std::string &text, RunOptions *options) {
                const std::vector<std::string> &known = TableColumnNames();
                if (std::find(known.begin(), known.end(), text) == known.end()) {
                  const std::string closest = Closest(text, known);
                  return "\"" + text + "\" is not a column" +
                         (closest.empty() ? std::string() : " (did you mean " + closest + "?)");
                }
                options->columns.push_back(text);
                return std::string();
              });
  column_list.delimiter = ',';
  rows.push_back(std::move(column_list));
  rows.push_back(Flag("--tsv", VEMRA_FIELD(tsv),
                      "print the table whole and tab-separated for other tools; the other lines "
                      "go to standard error"));
  rows.push_back(Choice("--color", "WHEN", {"auto", "always", "never"},
                        "colour on a terminal: unsteady gradients, stragglers, patched entries "
                        "(default " +
                            defaults.color + ": on a terminal unless NO_COLOR is set)",
                        [](const std::string &text, RunOptions *o) { o->color = text; }));
  rows.push_back(Flag("--quiet", VEMRA_FIELD(quiet),
                      "print nothing but errors (and the library's error lines)"));
  // How the profile is read.
  rows.push_back(
      Choice("--format", "FORMAT", {"auto", "csv", "trace"},
             "profile format (default auto: a trace when the first non-blank byte is { or [)",
             [](const std::string &text, RunOptions *o) {
               o->input.format = text == "csv"     ? ProfileFormat::kCsv
                                 : text == "trace" ? ProfileFormat::kTrace
                                                   : ProfileFormat::kAuto;
             }));
  rows.push_back(Choice("--time-unit", "UNIT", UnitNames(Measure::kTime),
                        "the stamps' unit: a CSV's are then decimal numbers converted exactly to "
                        "nanoseconds (default: unsigned integers taken as they are); a trace's ts "
                        "and dur (default us, the format's)",
                        [](const std::string &text, RunOptions *o) {
                          TimeUnit unit;
                          ParseTimeUnit(text, &unit);
                          o->input.timeUnit = unit;
                        }));
  rows.push_back(
      Once("--delimiter", ValueKind::kCharacter, "CHAR",
           "CSV: the field separator (default: comma, tab or semicolon, from the header line)",
           [](const std::string &text, RunOptions *options) {
             const char c = text == "tab" || text == "\\t" ? '\t' : text[0];
             if (text.size() != 1 && c != '\t') {
               return "\"" + text + "\" is not one character (or tab)";
             }
             if (c == '"')
               return std::string(
                   "the double quote encloses fields; it cannot "
                   "separate them");
             if (c == '\n' || c == '\r') return std::string("a line end cannot separate fields");
             options->input.delimiter = c;
             return std::string();
           }));
  // A task field from another name: one block for the three options.
  const struct {
    const char *name;
    const char *value;
    const char *help;
    Field<std::vector<std::pair<std::string, std::string>>> field;
  } task_fields[] = {
      {"--column", "FIELD=HEADER", "CSV: read FIELD from the column named HEADER (repeatable)",
       VEMRA_FIELD(input.columns)},
      {"--field", "FIELD=PATH",
       "trace: read FIELD from the event member PATH, such as args.Iteration; keys joined by '.', "
       "'\\.' a dot in a key, digits an array index (repeatable)",
       VEMRA_FIELD(input.fields)},
      {"--set", "FIELD=VALUE",
       "trace: give FIELD the same VALUE in every task, such as model_name=resnet50 (repeatable)",
       VEMRA_FIELD(input.constants)},
  };
  for (const auto &option : task_fields) {
    rows.push_back(Several(option.name, ValueKind::kAssignment, option.value, option.help,
                           FieldMapping(option.field)));
  }
  rows.push_back(Several("--where", ValueKind::kAssignment, "PATH=VALUE",
                         "trace: only events whose member PATH (as for --field) has VALUE can be "
                         "tasks; repeatable: the values of one PATH are alternatives, every PATH "
                         "must match",
                         Assignment(VEMRA_FIELD(input.filters), "PATH=VALUE")));
  rows.push_back(Once("--loop-span", ValueKind::kText, "PATTERN",
                      "trace: the events whose name matches this glob mark the loops, such as "
                      "'ProfilerStep#*'; a task belongs to the span of its pid that holds its "
                      "start",
                      SetText(VEMRA_FIELD(input.loopSpan))));
  rows.push_back(Once("--redirect", ValueKind::kText, "PATTERN",
                      "trace: the events whose name matches this glob are the redirect tasks, "
                      "whatever their op type says",
                      SetText(VEMRA_FIELD(input.redirect))));
  rows.push_back(Once("--loops", ValueKind::kLoops, "RANGE",
                      "keep only these loop numbers: 3- (3 and later), 2-9, 1,3,5 (default: "
                      "every loop)",
                      [](const std::string &text, RunOptions *options) {
                        std::string why;
                        ParseLoopSelection(text, &options->input.loops, &why);
                        return why;
                      }));
  rows.push_back(Once("--skip-loops", ValueKind::kCount, "N",
                      "leave out the first N loops in profile order, after --loops: warm-up "
                      "steps, whatever their numbers (default " +
                          std::to_string(defaults.input.loops.skip) + ")",
                      SetWhole<size_t>(VEMRA_FIELD(input.loops.skip), 0, UINT64_MAX, "a count")));
  rows.push_back(Once("--max-input", ValueKind::kSize, "SIZE",
                      "the most bytes held in memory of a trace from a pipe or standard input, "
                      "or of a compressed profile once inflated (default " +
                          SizeText(defaults.input.maxInput) +
                          "; KB, MB, GB, TB are powers of 1000, KiB, MiB, GiB, TiB of 1024)",
                      [](const std::string &text, RunOptions *options) {
                        std::string error;
                        ParseSize(text, &options->input.maxInput, &error,
                                  "is no limit: a profile needs at least 1 B");
                        return error;
                      }));
  rows.push_back(Once("--threads", ValueKind::kCount, WholeValue("N", 1, 4096),
                      "threads that read a profile file and hash a large input for the history "
                      "(default: the cores this process may use)",
                      SetWhole<unsigned>(VEMRA_FIELD(input.threads), 1, 4096, "a thread count")));
  // The what-if bucket plan.
  rows.push_back(Flag("--plan", VEMRA_FIELD(plan.plan),
                      "add the what-if bucket plan: how the estimates and sizes group into "
                      "all-reduce buckets and how much communication each grouping leaves after "
                      "the backward pass"));
  rows.push_back(Once(
      "--ranks", ValueKind::kCount, "P", "the ranks of the ring all-reduce (at least 2)",
      [](const std::string &text, RunOptions *options) {
        const bool digits = text.find_first_not_of("0123456789") == std::string::npos;
        const uint64_t ranks = !digits || text.empty() || text.size() > 9
                                   ? 0
                                   : std::strtoull(text.c_str(), nullptr, 10);
        if (ranks < 2) {
          return "\"" + text +
                 "\" is not a rank count of 2 or more: a ring all-reduce runs over at least two "
                 "ranks";
        }
        options->plan.ranks = static_cast<uint32_t>(ranks);
        return std::string();
      }));
  rows.push_back(Once("--latency", ValueKind::kTime, "TIME",
                      "the latency of one ring step, with its unit: ns, us (or \xC2\xB5s), ms "
                      "or s",
                      SetQuantity(VEMRA_FIELD(plan.latencyNs), ParseLatency)));
  rows.push_back(Once("--bandwidth", ValueKind::kRate, "RATE",
                      "the link bandwidth, with its unit: B/s, KB/s, MB/s, GB/s (powers of 1000), "
                      "KiB/s, MiB/s, GiB/s (of 1024), or in bits bit/s, Kbit/s, Mbit/s, Gbit/s "
                      "(Gbps); letter case is free where it changes no prefix",
                      SetQuantity(VEMRA_FIELD(plan.bandwidth), ParseBandwidth)));
  rows.push_back(Once("--comm-table", ValueKind::kFile, "FILE",
                      "measured all-reduce times instead of the ring model, a CSV file with the "
                      "columns bytes and time_us (or time_ns, time_ms), one row per message "
                      "size, fitted to a + b * bytes",
                      SetText(VEMRA_FIELD(plan.commTable))));
  rows.push_back(Repeated("--bucket-cap", ValueKind::kSize, "SIZE",
                          "a bucket closes once it holds this size (repeatable; B, KB, MB, GB, "
                          "TB are powers of 1000, KiB, MiB, GiB, TiB of 1024; default " +
                              SizeText(kDefaultBucketCap) + ")",
                          [](const std::string &text, RunOptions *options) {
                            uint64_t cap = 0;
                            std::string error;
                            if (ParseBucketCap(text, &cap, &error)) {
                              options->plan.caps.push_back(cap);
                            }
                            return error;
                          }));
  rows.push_back(Once("--first-bucket", ValueKind::kSize, "SIZE",
                      "the first bucket's limit of the ddp_ plans of a PyTorch run (DDP's own is "
                      "1MiB, whatever the cap; B, KB, MB, GB, KiB, MiB, GiB)",
                      SetQuantity(VEMRA_FIELD(plan.firstBucket), ParseBucketCap)));
  rows.push_back(Flag("--comm-from-trace", VEMRA_FIELD(plan.commFromTrace),
                      "learn the comm model from the profile's own all-reduces (the default for "
                      "a PyTorch export that holds them when no other model is given): lines for "
                      "the buckets during and after the backward pass, the all-reduces in flight, "
                      "the backward pass's slowdown and, given every rank's --profile, how late "
                      "the last rank was; recommends DDP's bucket_cap_mb"));
  rows.push_back(Once("--comm-channels", ValueKind::kCount, WholeValue("N", 1, kMaxCommChannels),
                      "all-reduces in flight at once for the learned model (gloo's worker "
                      "threads; default: of 1 to as many as the trace shows, the count that "
                      "reproduces the profiles' own layouts best)",
                      SetWhole<std::optional<uint32_t>>(VEMRA_FIELD(plan.commChannels), 1,
                                                        kMaxCommChannels, "a channel count")));
  rows.push_back(Once("--baseline-profile", ValueKind::kFile, "FILE",
                      "a profile of the same job without communication (no_sync, or a comm hook "
                      "that returns its bucket): the backward pass with no all-reduce beside it",
                      SetName(VEMRA_FIELD(plan.baselineProfile), "file name")));
  rows.push_back(Repeated("--calibrate", ValueKind::kFile, "FILE",
                          "a profile of the same job at another bucket cap, its layout read from "
                          "its trace, fitted together with the profile (repeatable)",
                          AddText(VEMRA_FIELD(plan.calibrate))));
  rows.push_back(Flag("--search-first-bucket", VEMRA_FIELD(plan.searchFirstBucket),
                      "the recommendation also searches DDP's first bucket limit (0 to 8 MiB)"));
  rows.push_back(Once("--plan-trace", ValueKind::kFile, "FILE",
                      "also write the estimated backward pass and every plan's buckets as a "
                      "trace (trace event JSON) to FILE",
                      SetName(VEMRA_FIELD(plan.trace), "file name")));
  return rows;
}

#undef VEMRA_FIELD

}  // namespace

const char *ValueKindName(ValueKind kind) {
  // In the order of ValueKind.
  static constexpr const char *kNames[] = {"flag",  "text",       "file",  "directory", "choice",
                                           "count", "number",     "time",  "rate",      "size",
                                           "list",  "assignment", "loops", "character"};
  static_assert(std::size(kNames) == static_cast<size_t>(ValueKind::kCharacter) + 1);
  return kNames[static_cast<size_t>(kind)];
}

const std::vector<OptionRow> &OptionRows() {
  static const std::vector<OptionRow> rows = MakeRows();
  return rows;
}

const std::vector<OptionInfo> &OptionTable() {
  static const std::vector<OptionInfo> table = [] {
    std::vector<OptionInfo> infos;
    for (const OptionRow &row : OptionRows()) infos.push_back(row.info);
    return infos;
  }();
  return table;
}

void DeclareOptions(CLI::App &app, RunOptions *options) {
  for (const OptionRow &row : OptionRows()) {
    if (row.flag != nullptr) {
      app.add_flag(row.info.name, *row.flag(options), row.info.help);
      continue;
    }
    const std::string name = row.info.name;
    const Store store = row.store;
    auto take = [name, store, options](const std::string &text) {
      const std::string why = store(text, options);
      if (!why.empty()) throw CLI::ValidationError(name, why);
    };
    CLI::Option *option = nullptr;
    if (!row.info.repeatable) {
      option = app.add_option_function<std::string>(name, take, row.info.help);
    } else {
      option = app.add_option_function<std::vector<std::string>>(
          name,
          [take](const std::vector<std::string> &texts) {
            for (const std::string &text : texts) take(text);
          },
          row.info.help);
      if (!row.several) option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      if (row.delimiter != '\0') option->delimiter(row.delimiter);
    }
    option->type_name(row.info.valueName);
  }
}

}  // namespace tools
}  // namespace vemra
