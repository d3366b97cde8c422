// The rows of the option table as the command line declares them: with the
// store that puts a value into the run's options.
#ifndef VEMRA_TOOLS_CLI_OPTION_ROWS_H_
#define VEMRA_TOOLS_CLI_OPTION_ROWS_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "tools/cli/options.h"
#include "tools/run/run.h"

namespace vemra {
namespace tools {

// Reads one value of the option into *options; empty when it is taken, else
// why not (without the option's name).
using Store = std::function<std::string(const std::string &text, RunOptions *options)>;

struct OptionRow {
  OptionInfo info;
  // A flag: the field it sets. Otherwise store takes each value.
  bool *(*flag)(RunOptions *) = nullptr;
  Store store;
  // A repeatable option that also takes several values after one name
  // (--column a=b c=d), split at this character when it is not 0.
  bool several = false;
  char delimiter = '\0';
};

// The rows in the order of --help.
const std::vector<OptionRow> &OptionRows();

// Adds every row to app; parsing fills *options, which must outlive the
// parse. A value that a store refuses is a parse error "--name: why".
void DeclareOptions(CLI::App &app, RunOptions *options);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_CLI_OPTION_ROWS_H_
