// The text of --help: the tool's description, a formatter that keeps every
// line within 80 columns, and the footer with the profile format, the exit
// statuses, the default tune bank and three examples.
#ifndef VEMRA_TOOLS_CLI_HELP_H_
#define VEMRA_TOOLS_CLI_HELP_H_

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

namespace vemra {
namespace tools {

constexpr size_t kHelpWidth = 80;

extern const char kDescription[];

std::string HelpFooter();

// Breaks every line longer than `width` at its last space that fits; the
// continuation lines are indented like the text of the line they continue
// (an option's description column for an option line).
std::string WrapHelp(const std::string &text, size_t width, size_t description_column);

std::shared_ptr<CLI::Formatter> MakeHelpFormatter();

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_CLI_HELP_H_
