// The command line of vemra-tune: the arguments parsed into the mode and the
// options of one run, or into the help, the version or a usage error. Nothing
// here prints or exits: the tool's main() and the Python module both parse
// through it and then run the mode (ExecuteRun) or finish (FinishCommandLine).
#ifndef VEMRA_TOOLS_CLI_COMMAND_LINE_H_
#define VEMRA_TOOLS_CLI_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "tools/cli/modes.h"
#include "tools/report/diagnosis.h"
#include "tools/run/run.h"

namespace vemra {
namespace tools {

struct CommandLine {
  enum class Outcome {
    kRun,         // run `mode` with `options`
    kHelp,        // --help: print `text` to standard output, exit 0
    kVersion,     // --version: print `text` to standard output, exit 0
    kUsageError,  // print `diagnosis` (and with --json its document), exit 2
  };
  Outcome outcome = Outcome::kRun;
  Mode mode = Mode::kTune;
  RunOptions options;
  std::string text;     // kHelp, kVersion: the text with its line end
  Diagnosis diagnosis;  // kUsageError
  bool json = false;    // --json was asked for, also when the options are wrong
};

// Parses the arguments after the program's name (argv[1] on). A usage error
// names the option and the fault, as the tool prints it; a misspelt option
// is named first, with the closest known one. With --plan and --comm-table
// the comm table is read and fitted here: a table that cannot be used is a
// usage error before any profile is read.
CommandLine ParseCommandLine(const std::vector<std::string> &args);

// Prints what a parse that is no run says (the help, the version, or the
// usage error with its JSON document when --json was asked for) and returns
// the exit status; for a run, prints nothing and returns -1.
int FinishCommandLine(const CommandLine &line);

// Sets the environment the library and its stand-ins read from the options
// (--soc-version, --tune-bank, --log-level, --quiet). The log stand-in reads
// its threshold at its first line: this comes before any call of the library.
void ApplyEnvironment(const RunOptions &options);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_CLI_COMMAND_LINE_H_
