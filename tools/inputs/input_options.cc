#include "tools/inputs/input_options.h"

#include <string>
#include <utility>
#include <vector>

namespace vemra {
namespace tools {
namespace {

// FieldMappings accepts exactly these names. Its error message spells out the same list, so a
// change here needs one there too.
constexpr const char *kFields[] = {"loop",    "model_name",      "op_name",
                                   "op_type", "task_start_time", "task_end_time"};

// "FIELD=VALUE" with FIELD one of the six task fields.
std::vector<std::pair<std::string, std::string>> FieldMappings(
    const std::string &option, const std::vector<std::string> &texts) {
  std::vector<std::pair<std::string, std::string>> mappings;
  for (const std::string &text : texts) {
    const size_t equals = text.find('=');
    // Without a '=' this is the whole text, so "loop" alone counts as a known field and is refused
    // only by the npos test below.
    const std::string field = text.substr(0, equals);
    bool known = false;
    for (const char *name : kFields) known = known || field == name;
    // An empty field needs no test of its own, as it matches none of the names.
    if (equals == std::string::npos || equals + 1 == text.size() || !known) {
      throw CLI::ValidationError(option, "\"" + text +
                                             "\" is not FIELD=NAME with FIELD one of loop, "
                                             "model_name, op_name, op_type, task_start_time, "
                                             "task_end_time");
    }
    mappings.emplace_back(field, text.substr(equals + 1));
  }
  return mappings;
}

}  // namespace

void AddInputOptions(CLI::App &app, InputOptions *options) {
  app.add_option_function<std::string>(
         "--format",
         [options](const std::string &format) {
           options->format = format == "csv"     ? ProfileFormat::kCsv
                             : format == "trace" ? ProfileFormat::kTrace
                                                 : ProfileFormat::kAuto;
         },
         "profile format (default auto: a trace when the first non-blank byte is { or [)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"auto", "csv", "trace"}));
  app.add_option_function<std::string>(
         "--time-unit",
         [options](const std::string &text) {
           TimeUnit unit;
           ParseTimeUnit(text, &unit);
           options->timeUnit = unit;
         },
         "CSV: the stamps are decimal numbers in this unit, converted exactly to nanoseconds "
         "(default: unsigned integers taken as they are)")
      ->type_name("UNIT")
      ->check(CLI::IsMember({"ns", "us", "ms", "s"}));
  app.add_option_function<std::string>(
         "--delimiter",
         [options](const std::string &text) {
           const char c = text == "tab" || text == "\\t" ? '\t' : text[0];
           if (text.size() != 1 && c != '\t') {
             throw CLI::ValidationError("--delimiter",
                                        "\"" + text + "\" is not one character (or tab)");
           }
           if (c == '"' || c == '\n' || c == '\r') {
             throw CLI::ValidationError(
                 "--delimiter", c == '"'
                                    ? "the double quote encloses fields; it cannot separate them"
                                    : "a line end cannot separate fields");
           }
           options->delimiter = c;
         },
         "CSV: the field separator (default: comma, tab or semicolon, from the header line)")
      ->type_name("CHAR");
  app.add_option_function<std::vector<std::string>>(
         "--column",
         [options](const std::vector<std::string> &texts) {
           options->columns = FieldMappings("--column", texts);
         },
         "CSV: read FIELD from the column named HEADER (repeatable)")
      ->type_name("FIELD=HEADER");
  app.add_option_function<std::vector<std::string>>(
         "--field",
         [options](const std::vector<std::string> &texts) {
           options->fields = FieldMappings("--field", texts);
         },
         "trace: read FIELD from the event member PATH, such as args.Iteration (repeatable)")
      ->type_name("FIELD=PATH");
  app.add_option("--threads", options->threads,
                 "threads that read a profile file (default: the cores this process may use)")
      ->type_name("N")
      ->check(CLI::Range(1u, 4096u));
}

}  // namespace tools
}  // namespace vemra
