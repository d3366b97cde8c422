// The tool's run inside another process (the Python module): the options
// the command line knows, and one run from an argument vector whose JSON
// document is handed back instead of printed.
#ifndef VEMRA_PYTHON_EMBEDDED_RUN_H_
#define VEMRA_PYTHON_EMBEDDED_RUN_H_

#include <string>
#include <vector>

namespace vemra {
namespace python {

// One option of the command line.
struct ToolOption {
  std::string name;  // the long name without its dashes, such as "work-dir"
  bool takes_value = false;
  bool repeatable = false;
  std::string kind;  // what the value is, as --help names it ("FILE", "N"); empty for a flag
  std::string help;
};

// Every option of the command line but those that shape the output of a
// terminal (--json is always on, the text report never printed) and
// --help and --version.
std::vector<ToolOption> ToolOptions();

// Runs the tool on `args` (the options, without the program's name) in this
// process: the report, or the diagnosis, lands in *document as JSON text
// (empty when the run made none). The environment settings and the signal
// dispositions the run changes are put back before it returns. Returns the
// exit status. Runs one at a time.
int RunEmbedded(const std::vector<std::string> &args, std::string *document);

}  // namespace python
}  // namespace vemra

#endif  // VEMRA_PYTHON_EMBEDDED_RUN_H_
