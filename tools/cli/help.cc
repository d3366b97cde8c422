#include "tools/cli/help.h"

#include <sstream>

#include "src/input_rules.h"
#include "tools/report/words.h"

namespace vemra {
namespace tools {
namespace {

constexpr size_t kDescriptionColumn = 30;

class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter() { column_width(kDescriptionColumn); }
  std::string make_help(const CLI::App *app, std::string name,
                        CLI::AppFormatMode mode) const override {
    return WrapHelp(CLI::Formatter::make_help(app, std::move(name), mode), kHelpWidth,
                    get_column_width());
  }
};

}  // namespace

const char kDescription[] =
    "Tunes gradient fusion from a profiling dump: estimates every gradient's backward-pass "
    "time, joins it with the gradient sizes of the work directory and writes both into the "
    "waiting entries of the SoC's fusion library file. The inputs are checked first; a "
    "failure says which file is wrong and what to do.";

std::string HelpFooter() {
  return std::string(R"(Profile format:
  A CSV file (comma, tab or semicolon separated, detected from the header
  line) whose header names the columns loop, model_name, op_name, op_type,
  task_start_time and task_end_time in any order (--column maps other names);
  other columns are ignored. Fields may be double-quoted as in RFC 4180; CRLF
  line ends and a UTF-8 byte order mark are accepted. loop and the stamps are
  unsigned integers, or with --time-unit decimal numbers converted exactly to
  nanoseconds. Or a trace in the trace event JSON format (first non-blank
  byte { or [; microseconds), as trace viewers read it: --field, --set and
  --where take its fields from other members, --loop-span finds the loops in
  step spans, --redirect names the redirect tasks. Either may be
  gzip-compressed. Tasks are grouped by loop and passed in increasing loop
  order, each loop's tasks in order; --loops keeps some loops only.

Tune bank:
  The fusion library file is )") +
         FusionFileNameText() + " in the directory of\n  --tune-bank, else of " +
         rules::kTuneBankPathVariable + ", else in the default\n  " + DefaultBankText() +
         R"(.

Exit status:
  0  success (also when no entry was waiting: the report says why)
  1  inputs that do not fit together: the profile, the summary and the tune
     bank are checked before tuning, and the message names the file, what is
     wrong and what to do; nothing is written
  2  usage error, or a profile that cannot be read (the message names the
     file, the line and the column; nothing is written), or a rank summary
     (the message says what is wrong with it)
  3  a file or setting is missing or unreadable: the work directory, the
     summary, the SoC version, the tune bank directory or file, a fusion
     library file that is not JSON (with its line and column)
  4  with --straggler-exit: the run succeeded and a rank is a straggler

Examples:
  Show what a tuning would change, without writing:
    vemra-tune --profile prof.csv --work-dir run/ --soc-version Qorv910B \
        --tune-bank bank/ --dry-run
  Tune one measured entry again, with a JSON report:
    vemra-tune --profile prof.csv --work-dir run/ --soc-version Qorv910B \
        --retune --entry resnet18_bs32_8p --json
  Summarize a rank's dump where it lives, then merge the ranks' summaries:
    vemra-tune --profile dump.csv --rank-summary-out rank3.json.gz
    vemra-tune --rank-summary rank0.json.gz --rank-summary rank1.json.gz \
        --work-dir run/ --soc-version Qorv910B --dry-run
  Estimate from a PyTorch profiler export, without its warm-up step:
    vemra-tune --profile run.pt.trace.json --loop-span 'ProfilerStep#*' \
        --redirect torch::autograd::AccumulateGrad --set model_name=7 \
        --skip-loops 1 --estimate-only
  Preview the all-reduce buckets of the estimates on 16 ranks:
    vemra-tune --profile prof.csv --work-dir run/ --estimate-only --plan \
        --ranks 16 --latency 5us --bandwidth 25GB/s)";
}

std::string WrapHelp(const std::string &text, size_t width, size_t description_column) {
  std::istringstream in(text);
  std::string out;
  std::string line;
  while (std::getline(in, line)) {
    const size_t lead = line.find_first_not_of(' ');
    const bool option_line = lead == 2 && line.compare(2, 1, "-") == 0;
    const size_t indent = option_line ? description_column : (lead == std::string::npos ? 0 : lead);
    while (line.size() > width) {
      size_t cut = line.rfind(' ', width);
      if (cut == std::string::npos || cut <= indent) cut = line.find(' ', width);
      if (cut == std::string::npos) break;
      out += line.substr(0, cut) + "\n";
      const size_t next = line.find_first_not_of(' ', cut);
      line = std::string(indent, ' ') + (next == std::string::npos ? "" : line.substr(next));
    }
    out += line + "\n";
  }
  if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

std::shared_ptr<CLI::Formatter> MakeHelpFormatter() { return std::make_shared<HelpFormatter>(); }

}  // namespace tools
}  // namespace vemra
