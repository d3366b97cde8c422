// The modes of a run and the rules of the options in each, as one matrix:
// which options exclude each other, which work only in one mode, which a
// mode refuses as doing nothing there and which it needs.
#ifndef VEMRA_TOOLS_CLI_MODES_H_
#define VEMRA_TOOLS_CLI_MODES_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace vemra {
namespace tools {

// What one run of the tool does; exactly one per run. A bucket plan (--plan)
// is added to a tune, a dry run or an estimate.
enum class Mode {
  kTune,            // tune the waiting entries and write the fusion library file
  kDryRun,          // --dry-run: tune in memory, write nothing
  kEstimateOnly,    // --estimate-only: estimate and join, print the report
  kRankSummaryOut,  // --rank-summary-out: write one profile's summary
  kHistory,         // --history: list the recorded writes
  kRevert,          // --revert: put back what one write replaced
};

// "tune", "dry run", "estimate only", "rank summary out", "history",
// "revert".
const char *ModeName(Mode mode);

// The mode that the given options choose.
Mode ModeOf(const std::function<bool(const std::string &)> &given);

// The matrix's exclusions (an option that excludes a mode's option, or
// another's) and dependencies (an option that works only with a mode's
// option) as CLI11 checks them while parsing, with its messages "--a
// excludes --b" and "--a requires --b", and names them in --help. Every
// option the matrix names must be declared in app already.
void DeclareModeRules(CLI::App &app);

// After the parse: the first option that a chosen mode refuses (it does
// nothing there), then the first that it needs and that is missing (or of a
// group of which it needs one), each as that mode says it; empty when the
// options fit.
std::string CheckModeRules(const std::function<bool(const std::string &)> &given);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_CLI_MODES_H_
