// The manual page and the bash completion against what the built vemra-tune
// says in --help: the same options, the same fixed values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using vemra_test::ReadFile;

const std::string kManPage = VEMRA_MAN_PAGE;
const std::string kCompletion = VEMRA_COMPLETION;
const std::string kBashCompletion = "/usr/share/bash-completion/bash_completion";

// Options that the manual page and the completion describe before the tool
// offers them. One that --help does not show yet is not a difference; once
// --help shows it, it is compared like every other. Empty this list when
// every one of them is in --help.
const std::set<std::string> kDocumentedAhead = {};

using OptionSet = std::set<std::string>;

std::string Quote(const std::string &word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct Output {
  int status = -1;
  std::string text;
};

// Runs a shell command and returns its standard output.
Output RunShell(const std::string &command) {
  Output output;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.text.append(buffer, n);
  const int status = pclose(pipe);
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

// The tool, behind the emulator of a cross build (its words separated by \x1f).
std::string ToolCommand() {
  std::string command;
  const std::string launcher = VEMRA_TUNE_LAUNCHER;
  for (size_t start = 0; start < launcher.size();) {
    const size_t end = std::min(launcher.find('\x1f', start), launcher.size());
    command += Quote(launcher.substr(start, end - start)) + " ";
    start = end + 1;
  }
  return command + Quote(VEMRA_TUNE_PATH);
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::regex kOptionName(R"((?:^|[\s,\[|])(--?[A-Za-z][A-Za-z0-9-]*))");

void AddOptionNames(const std::string &text, OptionSet *options) {
  for (std::sregex_iterator it(text.begin(), text.end(), kOptionName), end; it != end; ++it) {
    options->insert((*it)[1]);
  }
}

// What --help lists: the option column of every option line of the options
// block, with the fixed values CLI11 shows as NAME:{a,b,c}.
struct HelpOptions {
  OptionSet names;
  std::map<std::string, OptionSet> values;
};

HelpOptions ParseHelp(const std::string &help) {
  const std::vector<std::string> lines = Lines(help);
  const std::regex heading(R"(^\s*options:?\s*$)", std::regex::icase);
  size_t first = 0;
  size_t last = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::regex_match(lines[i], heading)) {
      first = i + 1;
      // The block ends at the next heading: a line that is not indented.
      for (last = first; last < lines.size(); ++last) {
        if (!lines[last].empty() && lines[last][0] != ' ') break;
      }
      break;
    }
  }
  HelpOptions options;
  const std::regex values(R"(\{([^}]*)\})");
  for (size_t i = first; i < last; ++i) {
    const std::string &line = lines[i];
    const size_t indent = line.find_first_not_of(' ');
    // Option lines start near the margin, descriptions further in.
    if (indent == std::string::npos || indent > 8 || line[indent] != '-') continue;
    // The option column ends where the description begins, after two spaces.
    const size_t gap = line.find("  ", indent);
    std::string column = line.substr(indent, gap == std::string::npos ? gap : gap - indent);
    // CLI11 appends the options an option excludes or needs: not its names.
    column = std::regex_replace(column, std::regex(R"( (Excludes|Needs): .*)"), "");
    OptionSet names;
    AddOptionNames(column, &names);
    options.names.insert(names.begin(), names.end());
    std::smatch match;
    if (std::regex_search(column, match, values)) {
      OptionSet set;
      std::istringstream in(match[1].str());
      for (std::string value; std::getline(in, value, ',');) set.insert(value);
      for (const std::string &name : names) {
        if (name.rfind("--", 0) == 0) options.values[name] = set;
      }
    }
  }
  return options;
}

HelpOptions ToolHelp() {
  const Output help = RunShell(ToolCommand() + " --help");
  EXPECT_EQ(help.status, 0) << help.text;
  return ParseHelp(help.text);
}

// The tags of the OPTIONS section: the line after each .TP.
OptionSet ManPageOptions(const std::string &page) {
  OptionSet options;
  bool in_options = false;
  bool tag_next = false;
  for (std::string line : Lines(page)) {
    if (line.rfind(".SH", 0) == 0) {
      in_options = line.find("OPTIONS") != std::string::npos;
      continue;
    }
    if (!in_options) continue;
    if (line.rfind(".TP", 0) == 0) {
      tag_next = true;
      continue;
    }
    if (!tag_next) continue;
    tag_next = false;
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    line = std::regex_replace(line, std::regex(R"(\\f[BIRP]|\\%|\\&|")"), " ");
    line = std::regex_replace(line, std::regex(R"(^\.[A-Z]+)"), " ");
    AddOptionNames(line, &options);
  }
  return options;
}

// The words that the completion offers for the command line `words`, the
// last of them being completed.
OptionSet Complete(const std::vector<std::string> &words) {
  std::string command = "bash -c " + Quote(R"(
      source "$1" && source "$2" || exit 1
      shift 2
      COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
      COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      function=$(complete -p vemra-tune | sed -E 's/.* -F ([^ ]+) .*/\1/')
      "$function" vemra-tune "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
      printf '%s\n' "${COMPREPLY[@]}")");
  command += " completion " + Quote(kBashCompletion) + " " + Quote(kCompletion);
  for (const std::string &word : words) command += " " + Quote(word);
  const Output output = RunShell(command + " 2>/dev/null");
  EXPECT_EQ(output.status, 0) << command;
  OptionSet offered;
  for (const std::string &line : Lines(output.text)) {
    if (!line.empty()) offered.insert(line);
  }
  return offered;
}

std::string Join(const OptionSet &set) {
  std::string text;
  for (const std::string &item : set) text += (text.empty() ? "" : " ") + item;
  return text.empty() ? "(none)" : text;
}

// Names each option that one side has and the other lacks.
std::string Differences(const OptionSet &help, const std::string &other_name,
                        const OptionSet &other) {
  OptionSet missing, extra;
  for (const std::string &option : help) {
    if (other.count(option) == 0) missing.insert(option);
  }
  for (const std::string &option : other) {
    if (help.count(option) == 0 && kDocumentedAhead.count(option) == 0) extra.insert(option);
  }
  if (missing.empty() && extra.empty()) return "";
  return "in --help but not in " + other_name + ": " + Join(missing) + "\nin " + other_name +
         " but not in --help: " + Join(extra);
}

OptionSet LongOptions(const OptionSet &options) {
  OptionSet long_options;
  for (const std::string &option : options) {
    if (option.rfind("--", 0) == 0) long_options.insert(option);
  }
  return long_options;
}

TEST(HelpParsing, ReadsTheOptionColumnOfTheOptionsBlock) {
  const HelpOptions options = ParseHelp(
      "Tunes things; see --not-an-option.\n"
      "Usage: vemra-tune [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  -h,--help                   Print this help message and exit\n"
      "  --profile FILE REQUIRED     profiling dump; --also-not-one\n"
      "  --log-level LEVEL:{debug,info,warning,error}\n"
      "                              threshold; --still-not-one\n"
      "  --a-rather-long-option-name N\n"
      "  --dry-run Excludes: --estimate-only\n"
      "\n"
      "Examples:\n"
      "  --inside-another-block\n");
  EXPECT_EQ(options.names, (OptionSet{"-h", "--help", "--profile", "--log-level",
                                      "--a-rather-long-option-name", "--dry-run"}));
  EXPECT_EQ(options.values.at("--log-level"), (OptionSet{"debug", "info", "warning", "error"}));
}

TEST(ManPageParsing, ReadsTheTagsOfTheOptionsSection) {
  const OptionSet options = ManPageOptions(
      ".SH DESCRIPTION\n.TP\n.B \\-\\-described\n"
      ".SH OPTIONS\n.SS Inputs\n.TP\n.BI \\-\\-profile \" file\"\nText with \\-\\-no.\n"
      ".TP\n.BR \\-h \", \" \\-\\-help\n.TP\n.B \\-\\-dry\\-run\n"
      ".SH EXAMPLES\n.TP\n.B \\-\\-example\n");
  EXPECT_EQ(options, (OptionSet{"--profile", "-h", "--help", "--dry-run"}));
}

TEST(ManPage, ListsTheOptionsOfHelp) {
  const HelpOptions help = ToolHelp();
  ASSERT_FALSE(help.names.empty()) << "no option found in --help";
  const std::string differences =
      Differences(help.names, "docs/vemra-tune.1", ManPageOptions(ReadFile(kManPage)));
  EXPECT_EQ(differences, "");
}

TEST(ManPage, RendersWithoutWarnings) {
  const Output render =
      RunShell("groff -man -Tutf8 -ww -z " + Quote(kManPage) + " 2>&1 || echo groff failed");
  EXPECT_EQ(render.text, "");
}

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunShell("test -r " + Quote(kBashCompletion)).status != 0) {
      GTEST_SKIP() << kBashCompletion << " is missing (Debian package bash-completion)";
    }
  }
};

TEST_F(CompletionTest, OffersTheLongOptionsOfHelp) {
  const HelpOptions help = ToolHelp();
  ASSERT_FALSE(help.names.empty()) << "no option found in --help";
  EXPECT_EQ(Differences(LongOptions(help.names), "scripts/completion/vemra-tune",
                        Complete({"vemra-tune", "--"})),
            "");
}

TEST_F(CompletionTest, OffersTheFixedValuesOfHelp) {
  const HelpOptions help = ToolHelp();
  ASSERT_FALSE(help.values.empty()) << "--help shows no option with fixed values";
  for (const auto &[option, values] : help.values) {
    EXPECT_EQ(Complete({"vemra-tune", option, ""}), values) << option;
    EXPECT_EQ(Complete({"vemra-tune", option + "=" + values.begin()->substr(0, 1)})
                  .count(*values.begin()),
              1u)
        << option << "=";
  }
}

TEST_F(CompletionTest, CompletesValuesFilesAndDirectories) {
  const std::string examples = VEMRA_EXAMPLES_DIR;
  EXPECT_EQ(Complete({"vemra-tune", "--time-unit", ""}), (OptionSet{"ns", "us", "ms", "s"}));
  EXPECT_EQ(Complete({"vemra-tune", "--format", ""}), (OptionSet{"auto", "csv", "trace"}));
  EXPECT_EQ(Complete({"vemra-tune", "--column", "task_s"}), (OptionSet{"task_start_time="}));
  EXPECT_EQ(Complete({"vemra-tune", "--profile", examples + "/profile.c"}),
            (OptionSet{examples + "/profile.csv"}));
  // Directories only: the work directory holds a file and no directory.
  EXPECT_EQ(Complete({"vemra-tune", "--work-dir", examples + "/w"}),
            (OptionSet{examples + "/work"}));
  EXPECT_EQ(Complete({"vemra-tune", "--work-dir", examples + "/work/"}), OptionSet{});
}

}  // namespace
