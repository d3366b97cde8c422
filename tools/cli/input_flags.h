// The command-line options that say how to read the profile.
#ifndef VEMRA_TOOLS_CLI_INPUT_FLAGS_H_
#define VEMRA_TOOLS_CLI_INPUT_FLAGS_H_

#include <CLI/CLI.hpp>

#include "tools/inputs/profile_input.h"

namespace vemra {
namespace tools {

// Adds --format, --time-unit, --delimiter, --column, --field, --set, --where,
// --loop-span, --redirect, --loops, --max-input and --threads to app; parsing them fills *options,
// which must outlive app's parse.
void AddInputOptions(CLI::App &app, InputOptions *options);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_CLI_INPUT_FLAGS_H_
