// The tool's options as one table: each option's long name, the kind of its
// value and how often it may be given. The command line is declared from it
// (with the help texts and the stores into RunOptions that stay inside
// tools/cli), and another front end derives its arguments from it: the
// Python module takes each option as a keyword argument named like the long
// option with its dashes as underscores ("--work-dir" is work_dir), a list for
// a repeatable option, True for a flag.
#ifndef VEMRA_TOOLS_CLI_OPTIONS_H_
#define VEMRA_TOOLS_CLI_OPTIONS_H_

#include <string>
#include <vector>

namespace vemra {
namespace tools {

// What an option's value is, as the command line takes it: always text, which
// the option reads as one of these.
enum class ValueKind {
  kFlag,        // no value: the option is given or not
  kText,        // any text: a name, a label, a glob
  kFile,        // a file name ("-" is standard input where the option says so)
  kDirectory,   // a directory name
  kChoice,      // one of the words of OptionInfo::choices
  kCount,       // a whole number (the help says its bounds)
  kNumber,      // a decimal number of 0 or more
  kTime,        // a number and its unit: "5us"
  kRate,        // a number and its unit: "25GB/s"
  kSize,        // a number and its unit: "4G", "25MiB"
  kList,        // words separated by commas
  kAssignment,  // NAME=VALUE
  kLoops,       // loop numbers and ranges: "3-", "2-9", "1,3,5"
  kCharacter,   // one character, or "tab"
};

// The kind's name, one lowercase word: "flag", "text", "file", "directory",
// "choice", "count", "number", "time", "rate", "size", "list", "assignment",
// "loops", "character".
const char *ValueKindName(ValueKind kind);

struct OptionInfo {
  std::string name;  // the long name with its dashes: "--profile"
  ValueKind kind = ValueKind::kFlag;
  bool takesValue = false;  // false for a flag only
  // Given more than once, the values are all kept, in the order given. A
  // flag given twice is given; any other option given twice is a usage error.
  bool repeatable = false;
  std::vector<std::string> choices;  // kChoice: the words it takes
  // The value as --help names it, with its form: "FILE", "N:COUNT",
  // "WHEN:{auto,always,never}"; empty for a flag.
  std::string valueName;
  std::string help;  // the option's text in --help, unwrapped
};

// Every option of the tool in the order of --help, without --help and
// --version.
const std::vector<OptionInfo> &OptionTable();

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_CLI_OPTIONS_H_
