#include "tools/cli/input_flags.h"

#include <string>
#include <utility>
#include <vector>

namespace vemra {
namespace tools {
namespace {

constexpr const char *kFields[] = {"loop",    "model_name",      "op_name",
                                   "op_type", "task_start_time", "task_end_time"};

// "NAME=VALUE" with a name and a value, both not empty.
std::pair<std::string, std::string> Assignment(const std::string &option, const std::string &text,
                                               const char *form) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
    throw CLI::ValidationError(option, "\"" + text + "\" is not " + form);
  }
  return {text.substr(0, equals), text.substr(equals + 1)};
}

// A size in bytes: digits with an optional binary suffix K, M, G or T
// (an "iB" or "B" after it is allowed).
uint64_t ByteSize(const std::string &text) {
  size_t digits = 0;
  uint64_t value = 0;
  bool overflow = false;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    overflow |= __builtin_mul_overflow(value, uint64_t{10}, &value);
    overflow |= __builtin_add_overflow(value, static_cast<uint64_t>(text[digits] - '0'), &value);
  }
  std::string suffix = text.substr(digits);
  for (const char *tail : {"iB", "B"}) {
    const std::string t = tail;
    if (suffix.size() > t.size() && suffix.compare(suffix.size() - t.size(), t.size(), t) == 0) {
      suffix.resize(suffix.size() - t.size());
      break;
    }
  }
  int shift = -1;
  if (suffix.empty() || suffix == "B") shift = 0;
  if (suffix == "K" || suffix == "k") shift = 10;
  if (suffix == "M") shift = 20;
  if (suffix == "G") shift = 30;
  if (suffix == "T") shift = 40;
  if (digits == 0 || shift < 0 || value == 0 || overflow || (value >> (64 - shift - 1)) != 0) {
    throw CLI::ValidationError("--max-input", "\"" + text +
                                                  "\" is not a size above 0 such as 4G, 512M "
                                                  "or 1048576");
  }
  return value << shift;
}

// "FIELD=VALUE" with FIELD one of the six task fields.
std::vector<std::pair<std::string, std::string>> FieldMappings(
    const std::string &option, const std::vector<std::string> &texts) {
  std::vector<std::pair<std::string, std::string>> mappings;
  for (const std::string &text : texts) {
    const size_t equals = text.find('=');
    const std::string field = text.substr(0, equals);
    bool known = false;
    for (const char *name : kFields) known = known || field == name;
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
         "trace: read FIELD from the event member PATH, such as args.Iteration; keys joined by "
         "'.', '\\.' a dot in a key, digits an array index (repeatable)")
      ->type_name("FIELD=PATH");
  app.add_option_function<std::vector<std::string>>(
         "--set",
         [options](const std::vector<std::string> &texts) {
           options->constants = FieldMappings("--set", texts);
         },
         "trace: give FIELD the same VALUE in every task, such as model_name=resnet50 "
         "(repeatable)")
      ->type_name("FIELD=VALUE");
  app.add_option_function<std::vector<std::string>>(
         "--where",
         [options](const std::vector<std::string> &texts) {
           options->filters.clear();
           for (const std::string &text : texts) {
             options->filters.push_back(Assignment("--where", text, "PATH=VALUE"));
           }
         },
         "trace: only events whose member PATH (as for --field) has VALUE can be tasks; "
         "repeatable: the values of one PATH are alternatives, every PATH must match")
      ->type_name("PATH=VALUE");
  app.add_option("--loop-span", options->loopSpan,
                 "trace: the events whose name matches this glob mark the loops, such as "
                 "'ProfilerStep#*'; a task belongs to the span of its pid that holds its start")
      ->type_name("PATTERN");
  app.add_option("--redirect", options->redirect,
                 "trace: the events whose name matches this glob are the redirect tasks, "
                 "whatever their op type says")
      ->type_name("PATTERN");
  app.add_option_function<std::string>(
         "--loops",
         [options](const std::string &text) {
           std::string why;
           if (!ParseLoopSelection(text, &options->loops, &why)) {
             throw CLI::ValidationError("--loops", why);
           }
         },
         "keep only these loop numbers: 3- (3 and later), 2-9, 1,3,5 (default: every loop)")
      ->type_name("RANGE");
  app.add_option_function<std::string>(
         "--max-input", [options](const std::string &text) { options->maxInput = ByteSize(text); },
         "the most bytes held in memory of a trace from a pipe or standard input, or of a "
         "compressed profile once inflated (default 4G)")
      ->type_name("SIZE");
  app.add_option(
         "--threads", options->threads,
         "threads that read a profile file and hash a large input for the history (default: "
         "the cores this process may use)")
      ->type_name("N")
      ->check(CLI::Range(1u, 4096u));
}

}  // namespace tools
}  // namespace vemra
