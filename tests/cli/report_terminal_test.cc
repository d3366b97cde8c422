// The text report as a person meets it, through the built vemra-tune: on a
// terminal (a pseudo-terminal of a given width), into a pipe, with colour or
// without, quiet; and the messages that save a round trip.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vemra_test::ReadFile;
using vemra_test::TempDir;

using RunResult = vemra_test::ToolRun;

const std::string kExamples = VEMRA_EXAMPLES_DIR;
const std::string &kSoc = vemra_test::kExampleSoc;
const std::string &kBankFile = vemra_test::kExampleBankFile;

// A final line feed adds no empty line, while empty lines in between are kept: "a\n\nb" gives "a",
// "" and "b".
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the terminal's line end
    lines.push_back(line);
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Columns a line takes on the terminal: UTF-8 characters, colour sequences
// taking none.
size_t Columns(const std::string &line) {
  // Counts the bytes that do not continue a UTF-8 character, those other than 10xxxxxx. For
  // "\x1b[32mé" the sequence is skipped, then 0xC3 counts and 0xA9 does not, which gives 1.
  size_t columns = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      // Leaves i on the closing 'm', which the loop's ++i then steps over. This holds for colour
      // sequences, which end in 'm'; one that is cut short ends the count.
      i = line.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++columns;
  }
  return columns;
}

size_t Widest(const std::string &text) {
  size_t widest = 0;
  for (const std::string &line : Lines(text)) widest = std::max(widest, Columns(line));
  return widest;
}

// Runs the built tool as a child process against a private copy of the example bank. Tests take
// their arguments from Example() or EightRanks(), add options, call Run() and look at the two
// streams, the exit status and the bank file. GoogleTest makes a new fixture for each test, so a
// patched bank does not carry over.
class ReportTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bank_ = dir_.MakeDir("bank");
    bank_file_ = bank_ + "/" + kBankFile;
    // Kept as read from the examples: a test proves that the bank was left alone by comparing the
    // file with these bytes, or writes them back between runs.
    original_bank_ = ReadFile(kExamples + "/tune_bank/" + kBankFile);
    vemra_test::WriteFile(bank_file_, original_bank_);
  }

  // Standard output to a pseudo-terminal of `width` columns (0: to a
  // pipe), standard error to a pipe. `env` replaces COLUMNS, NO_COLOR and
  // TERM of the test's environment.
  RunResult Run(const std::vector<std::string> &args, unsigned short width,
                const std::vector<std::string> &env = {}) {
    std::vector<std::string> environment = vemra_test::ToolEnvironment(
        dir_.MakeDir("home"), dir_.MakeDir("tmp"), env, {"COLUMNS=", "NO_COLOR=", "TERM="});
    bool term = false;
    // rfind with position 0 is a prefix test, so an entry such as COLORTERM= would not count as
    // TERM.
    for (const std::string &entry : env) term = term || entry.rfind("TERM=", 0) == 0;
    if (!term) environment.push_back("TERM=xterm");
    std::vector<std::string> argv_text =
        vemra_test::ToolCommand(VEMRA_TUNE_LAUNCHER, VEMRA_TUNE_PATH, args);
    // Both lists are built before the fork, so the child has only system calls left to make before
    // the exec.
    const std::vector<char *> argv = vemra_test::ExecList(argv_text);
    const std::vector<char *> envp = vemra_test::ExecList(environment);

    int out[2] = {-1, -1};
    if (width > 0) {
      struct winsize size = {};
      size.ws_row = 50;
      size.ws_col = width;
      // openpty puts the controlling side in out[0] and the terminal side in out[1], the same
      // order as a pipe's read and write ends, so the code below serves both. The size is what the
      // tool gets when it asks its terminal for the width.
      EXPECT_EQ(openpty(&out[0], &out[1], nullptr, nullptr, &size), 0);
    } else {
      EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    }
    int err[2];
    // The close-on-exec flag is not carried over by dup2: the tool keeps descriptors 1 and 2 but
    // not the pipe's own, so the reader sees the end once those two are closed.
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      // An ignored signal stays ignored across exec, so without this the tool would inherit
      // whatever the test runner or its shell ignores.
      for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        signal(signal_number, SIG_DFL);
      }
      // Returns only on failure. _exit then skips the exit handlers and the buffered output that
      // the child copied from the test process; 127 is the shell's status for a command not found.
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    // While the parent held a write end open, the reads below would never come to an end.
    close(out[1]);
    close(err[1]);
    // Both read as they come: a full pipe must not stop the tool.
    RunResult run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[2] = {&run.out, &run.err};
    int open_fds = 2;
    while (open_fds > 0 && poll(fds, 2, 10000) > 0) {
      for (int i = 0; i < 2; ++i) {
        // A closed stream has fd -1. Any event leads to a read, not just POLLIN, because a hang-up
        // may come without data and must still close the stream.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          texts[i]->append(buffer, n);
        } else {
          // A pseudo-terminal ends with EIO once the tool has closed it.
          close(fds[i].fd);
          // poll skips entries with a negative descriptor, so the other stream can be read on
          // alone.
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137, which
    // cannot be taken for one of the statuses tested here.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
  }

  // Run() into a pipe under a file size limit of `bytes` (ulimit -f), which
  // root cannot write past either. The tool starts with SIGXFSZ at its
  // default: it ignores it itself.
  RunResult RunWithFileSizeLimit(const std::vector<std::string> &args, rlim_t bytes) {
    // The limit is set on the test process and inherited by the tool through fork and exec. It
    // bounds files and not pipes, so the report and the messages still arrive in full.
    rlimit previous;
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limit = previous;
    // Only the soft limit is lowered; with the hard one untouched, an unprivileged process may
    // raise it again afterwards.
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const RunResult run = Run(args, 0);
    setrlimit(RLIMIT_FSIZE, &previous);
    return run;
  }

  // Tests rely on the order here: QuietPrintsNothingButErrors replaces element 3, the value of
  // --work-dir.
  std::vector<std::string> Example(const std::string &profile = kExamples + "/profile.csv") {
    return {"--profile",   profile, "--work-dir",    kExamples + "/work",
            "--tune-bank", bank_,   "--soc-version", kSoc};
  }

  // Eight ranks: the example's profile under long paths that share their
  // beginnings, one rank slower by a tenth.
  std::vector<std::string> EightRanks() {
    std::vector<std::string> args = {"--work-dir", kExamples + "/work", "--tune-bank",
                                     bank_,        "--soc-version",     kSoc};
    const std::string profile = ReadFile(kExamples + "/profile.csv");
    for (int r = 0; r < 8; ++r) {
      const std::string name = "cluster/job-20261225-resnet18/node-" + std::to_string(r) +
                               "/profiling/device_" + std::to_string(r) + "/profile.csv";
      dir_.MakeDir(name.substr(0, name.rfind('/')));
      // Each pair goes in at the front, so the command line names node-7 first and node-0 last.
      args.insert(args.begin(), {"--profile", dir_.Write(name, profile)});
    }
    return args;
  }

  TempDir dir_;
  std::string bank_;
  std::string bank_file_;
  std::string original_bank_;
};

TEST_F(ReportTerminalTest, EveryLineFitsTheTerminal) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    unsigned short width;
    std::vector<std::string> env;
  };
  std::vector<std::string> dry = Example();
  dry.push_back("--dry-run");
  std::vector<std::string> ranks = EightRanks();
  ranks.push_back("--dry-run");
  std::vector<std::string> retune = Example();
  retune.push_back("--retune");
  const Case cases[] = {
      {"example, 100 columns", dry, 100, {}},
      {"eight ranks, 100 columns", ranks, 100, {}},
      {"example, 60 columns", dry, 60, {}},
      {"eight ranks, 72 columns", ranks, 72, {}},
      {"retune, 80 columns", retune, 80, {}},
      {"example into a pipe with COLUMNS=90", dry, 0, {"COLUMNS=90"}},
  };
  for (const Case &c : cases) {
    // The retune case is no dry run and may change the bank, so each case starts from the original
    // bytes.
    vemra_test::WriteFile(bank_file_, original_bank_);
    const RunResult run = Run(c.args, c.width, c.env);
    ASSERT_EQ(run.status, 0) << c.what << "\n" << run.err;
    // The case without a terminal takes its width from COLUMNS=90, hence the 90 here.
    const size_t width = c.width > 0 ? c.width : 90;
    EXPECT_LE(Widest(run.out), width) << c.what << "\n" << run.out;
    // Empty output would pass the width check with 0 columns; these two texts show that the table
    // and the summary were printed.
    EXPECT_THAT(run.out, HasSubstr("index  op name")) << c.what;
    EXPECT_THAT(run.out, HasSubstr("fusion library")) << c.what;
  }
}

TEST_F(ReportTerminalTest, ATerminalGetsTheStartAboveTheTableAndShortenedNames) {
  std::vector<std::string> args = Example();
  args.push_back("--dry-run");
  const RunResult narrow = Run(args, 60);
  ASSERT_EQ(narrow.status, 0) << narrow.err;
  // Position 0's stamp is named above the table and is no number in it.
  EXPECT_THAT(narrow.out, HasSubstr("3600918251 stamp units"));
  EXPECT_THAT(narrow.out, Not(HasSubstr("3600418250")));  // its smallest loop value
  // The 34 characters of TensorRedirect_layer4.conv2.weight are cut to 27: the first 12, three
  // dots and the last 12. Keeping the end matters, as names that share a beginning differ there.
  EXPECT_THAT(narrow.out, HasSubstr("TensorRedire...conv2.weight"));
  // Columns go in the documented order: the dropped values first.
  EXPECT_THAT(narrow.out, Not(HasSubstr("dropped (value@loop)")));
  EXPECT_THAT(narrow.out, HasSubstr("unsteady"));

  // Into a pipe the table is whole.
  const RunResult whole = Run(args, 0);
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_THAT(whole.out, HasSubstr("dropped (value@loop)"));
  EXPECT_THAT(whole.out, HasSubstr("TensorRedirect_layer4.conv2.weight"));

  // Chosen columns stay, in the table's order.
  args.insert(args.end(), {"--columns", "time,op,index,dropped"});
  const RunResult chosen = Run(args, 0);
  EXPECT_THAT(chosen.out, HasSubstr("index  op name                             time   dropped"));
  EXPECT_THAT(chosen.out, Not(HasSubstr("group")));
}

// Below the narrowest table each gradient is one line of pairs; whatever
// the width, every size and time is printed whole.
TEST_F(ReportTerminalTest, ANarrowTerminalNeverCutsANumber) {
  std::vector<std::string> args = Example();
  args.push_back("--dry-run");
  const std::vector<std::string> shown = {"2048000", "9437184", "4718592", "2359296"};
  for (const unsigned short width : {20, 30, 40, 44, 52}) {
    vemra_test::WriteFile(bank_file_, original_bank_);
    const RunResult run = Run(args, width);
    ASSERT_EQ(run.status, 0) << width << "\n" << run.err;
    // Every run of digits that holds one of the sizes is that size, whole,
    // and none is a piece of one ("48000" of 2048000; 2048 is a size too).
    std::set<std::string> sizes, pieces;
    for (size_t at = 0; at < run.out.size();) {
      const size_t begin = run.out.find_first_of("0123456789", at);
      if (begin == std::string::npos) break;
      const size_t end = std::min(run.out.find_first_not_of("0123456789", begin), run.out.size());
      const std::string digits = run.out.substr(begin, end - begin);
      for (const std::string &size : shown) {
        if (digits.find(size) != std::string::npos) sizes.insert(digits);
        if (digits.size() >= 5 && digits != size && size.find(digits) != std::string::npos) {
          pieces.insert(digits);
        }
      }
      at = end;
    }
    EXPECT_EQ(sizes, std::set<std::string>(shown.begin(), shown.end())) << width << "\n" << run.out;
    EXPECT_TRUE(pieces.empty()) << width << "\n" << run.out;
    EXPECT_THAT(run.out, HasSubstr("3600918251")) << width;
    const bool pairs = run.out.find("index: 1, op:") != std::string::npos;
    EXPECT_EQ(pairs, width < 44) << width << "\n" << run.out;
    if (!pairs) {
      EXPECT_THAT(run.out, HasSubstr("index  op name")) << width;
    }
  }
}

// The plan's table keeps its columns aligned: at 80 columns it leaves out
// columns in their order rather than wrapping its rows.
TEST_F(ReportTerminalTest, ThePlanTableStaysAlignedOnANarrowTerminal) {
  std::vector<std::string> args = Example();
  args.insert(args.end(), {"--estimate-only", "--plan", "--ranks", "8", "--latency", "5us",
                           "--bandwidth", "25GB/s"});
  for (const unsigned short width : {120, 80, 60}) {
    const RunResult run = Run(args, width);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_LE(Widest(run.out), width) << run.out;
    const std::vector<std::string> lines = Lines(run.out);
    const auto header = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
      return line.rfind("  plan ", 0) == 0;
    });
    ASSERT_NE(header, lines.end()) << run.out;
    // The header and its four rows, each as wide as the header, the exposed
    // ratio in the same place.
    const size_t ratio = header->find("exposed ratio") + std::string("exposed ratio").size();
    ASSERT_NE(header->find("exposed ratio"), std::string::npos) << width;
    for (auto row = header + 1; row != header + 5; ++row) {
      ASSERT_GE(row->size(), ratio) << width << "\n" << run.out;
      EXPECT_THAT(row->substr(ratio - 6, 6), ::testing::MatchesRegex(" [0-9]\\.[0-9]{3}"))
          << width << "\n"
          << run.out;
    }
    EXPECT_EQ(width >= 120, header->find("comm end") != std::string::npos) << width;
  }
}

// The tool's notes and diagnoses on standard error fit its width (COLUMNS
// for a pipe), and so do --history and --revert on a terminal. The
// library's own log lines are relayed as they are.
TEST_F(ReportTerminalTest, NotesHistoryAndRevertFitTheTerminal) {
  const auto own_lines_fit = [](const std::string &text, size_t width) {
    for (const std::string &line : Lines(text)) {
      if (line.rfind("[", 0) == 0) continue;  // a library line
      if (Columns(line) > width) return false;
    }
    return true;
  };
  std::vector<std::string> args = Example();
  args.insert(args.end(), {"--loops", "1-", "--skip-loops", "1"});
  const RunResult tuned = Run(args, 50, {"COLUMNS=50"});
  ASSERT_EQ(tuned.status, 0) << tuned.err;
  EXPECT_THAT(tuned.err, HasSubstr("vemra-tune: note:"));
  EXPECT_TRUE(own_lines_fit(tuned.err, 50)) << tuned.err;
  EXPECT_LE(Widest(tuned.out), 50u) << tuned.out;

  const std::vector<std::string> bank = {"--tune-bank", bank_, "--soc-version", kSoc};
  std::vector<std::string> history = bank;
  history.push_back("--history");
  const RunResult listed = Run(history, 50);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("#1"));
  EXPECT_LE(Widest(listed.out), 50u) << listed.out;

  std::vector<std::string> revert = bank;
  revert.insert(revert.end(), {"--revert", "1"});
  const RunResult reverted = Run(revert, 50);
  ASSERT_EQ(reverted.status, 0) << reverted.err;
  EXPECT_THAT(reverted.out, HasSubstr("reverted"));
  EXPECT_LE(Widest(reverted.out), 50u) << reverted.out;
  // A second revert is refused: its diagnosis fits standard error too.
  const RunResult refused = Run(revert, 0, {"COLUMNS=40"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_TRUE(own_lines_fit(refused.err, 40)) << refused.err;
}

TEST_F(ReportTerminalTest, TimesCarryTheirUnitWhenItIsKnown) {
  std::vector<std::string> args = Example(kExamples + "/profile.trace.json");
  args.insert(args.end(), {"--dry-run", "--columns", "index,time,max"});
  const RunResult run = Run(args, 0);
  ASSERT_EQ(run.status, 0) << run.err;
  // The unit is chosen for each value: row 1 is shown in microseconds with two decimals, row 3 in
  // nanoseconds. The line feeds tie the match to a whole line, so no other column can slip in.
  EXPECT_THAT(run.out, ::testing::ContainsRegex("\n1  +1\\.20 us +1\\.21 us\n"));
  EXPECT_THAT(run.out, ::testing::ContainsRegex("\n3  +45 ns +48 ns\n"));
}

TEST_F(ReportTerminalTest, TsvIsTheWholeTableForOtherTools) {
  std::vector<std::string> args = Example();
  args.insert(args.end(), {"--dry-run", "--tsv"});
  // A width of 60 shortened names and dropped columns in the plain table; the tab-separated one
  // must ignore it.
  const RunResult run = Run(args, 60);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  // The header and ten positions. The assertion also guards the indexing of lines[0] and lines[1].
  ASSERT_EQ(lines.size(), 11u) << run.out;
  EXPECT_THAT(lines[0], ::testing::StartsWith("index\top name\tgroup\t"));
  // Every row as many cells as the header, the numbers as they are.
  const auto cells = [](const std::string &line) {
    // Counts tabs, one fewer than the cells, which is enough to compare rows with the header.
    return std::count(line.begin(), line.end(), '\t');
  };
  for (const std::string &line : lines) EXPECT_EQ(cells(line), cells(lines[0])) << line;
  EXPECT_THAT(lines[1], HasSubstr("\t3600918251\t"));
  // The summary goes to standard error here, so standard output stays a pure table.
  EXPECT_THAT(run.err, HasSubstr("2 entries would be patched (dry run)"));
}

TEST_F(ReportTerminalTest, ColourOnATerminalOnlyAndNotUnderNoColor) {
  std::vector<std::string> args = Example();
  // Under a cv of 0.01 layer4.bn2.gamma is unsteady.
  args.insert(args.end(), {"--dry-run", "--unsteady-cv", "0.01"});
  // Bold red, and the reset straight after the word: the match also proves that the colour does
  // not run on into the next cell.
  const std::string red = "\x1b[1;31myes\x1b[0m";  // the unsteady gradient
  const std::string green = "\x1b[32m2 entries would be patched";
  struct Case {
    const char *what;
    std::vector<std::string> extra;
    unsigned short width;
    std::vector<std::string> env;
    bool colour;
  };
  // Run() sets TERM=xterm unless a case names its own, so a case differs from the first just in
  // what it lists. An empty NO_COLOR counts as not set, and --color always wins over the pipe.
  const Case cases[] = {
      {"terminal", {}, 100, {}, true},
      {"pipe", {}, 0, {}, false},
      {"NO_COLOR", {}, 100, {"NO_COLOR=1"}, false},
      {"empty NO_COLOR", {}, 100, {"NO_COLOR="}, true},
      {"dumb terminal", {}, 100, {"TERM=dumb"}, false},
      {"--color never", {"--color", "never"}, 100, {}, false},
      {"--color always into a pipe", {"--color", "always"}, 0, {}, true},
  };
  for (const Case &c : cases) {
    std::vector<std::string> run_args = args;
    run_args.insert(run_args.end(), c.extra.begin(), c.extra.end());
    const RunResult run = Run(run_args, c.width, c.env);
    ASSERT_EQ(run.status, 0) << c.what << run.err;
    EXPECT_EQ(run.out.find(red) != std::string::npos, c.colour) << c.what << "\n" << run.out;
    EXPECT_EQ(run.out.find(green) != std::string::npos, c.colour) << c.what;
    // Uncoloured output must hold no escape byte at all, not merely lack the two sequences above.
    if (!c.colour) {
      EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << c.what;
    }
  }
}

TEST_F(ReportTerminalTest, AStragglerIsInColour) {
  // A second rank whose every stamp is twice the first's: its total is twice.
  const std::vector<std::string> lines = Lines(ReadFile(kExamples + "/profile.csv"));
  std::string doubled = lines[0] + "\n";
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
      const size_t comma = lines[i].find(',', start);
      // At the last field comma is npos, and substr clamps the huge length to the rest of the
      // line. For "a,b" the rounds give "a" from 0 and "b" from 2.
      fields.push_back(lines[i].substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // Fields 7 and 8, counted from 0, hold the stamps. The sum is done in 64 bits, since a stamp
    // like 3600918251 doubles to 7201836502, past what 32 bits hold.
    for (const size_t f : {7u, 8u}) fields[f] = std::to_string(2 * std::stoull(fields[f]));
    for (size_t f = 0; f < fields.size(); ++f) doubled += (f ? "," : "") + fields[f];
    doubled += "\n";
  }
  const std::vector<std::string> args = {
      "--profile",  kExamples + "/profile.csv", "--profile",      dir_.Write("slow.csv", doubled),
      "--work-dir", kExamples + "/work",        "--estimate-only"};
  const RunResult run = Run(args, 100);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\x1b[1;31mstraggler\x1b[0m"));
  EXPECT_LE(Widest(run.out), 100u);
}

TEST_F(ReportTerminalTest, QuietPrintsNothingButErrors) {
  std::vector<std::string> args = Example();
  args.push_back("--quiet");
  const RunResult run = Run(args, 100);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");  // not even the library's warning of the unsteady gradient
  // The bank must have changed, or silence could simply mean that the tool did nothing.
  EXPECT_NE(ReadFile(bank_file_), original_bank_);

  // Element 3 is the value of --work-dir, which now points at a directory that does not exist.
  args[3] = dir_.Path("absent");
  const RunResult failed = Run(args, 100);
  EXPECT_EQ(failed.status, 3);
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, HasSubstr("absent"));
}

TEST_F(ReportTerminalTest, VersionWithJson) {
  const RunResult version = Run({"--version", "--json"}, 0);
  EXPECT_EQ(version.status, 0);
  // parse() throws on anything besides one JSON document, so a stray line of plain text fails the
  // test too.
  const nlohmann::json document = nlohmann::json::parse(version.out);
  EXPECT_EQ(document["tool"], "vemra-tune");
  EXPECT_TRUE(document["tool_version"].is_string());
  EXPECT_TRUE(document["library_version"].is_string());
  EXPECT_EQ(document["report_schema"], 1);
}

TEST_F(ReportTerminalTest, AnOutputThatCannotBeWrittenIsSaidBeforeTheBankIsTouched) {
  // Three ways a page cannot be written: its directory is missing, the path is itself a directory,
  // or its parent is a regular file.
  for (const std::string &page : {dir_.Path("missing/report.html"), dir_.Path("bank"),
                                  dir_.Write("file", "") + "/report.html"}) {
    std::vector<std::string> args = Example();
    args.insert(args.end(), {"--json", "--html", page});
    const RunResult run = Run(args, 0);
    EXPECT_EQ(run.status, 3) << page;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["error"], "page_not_writable") << page;
    EXPECT_FALSE(report["details"]["reason"].get<std::string>().empty());
    EXPECT_THAT(run.err, HasSubstr("cannot write the report page " + page));
    EXPECT_THAT(run.err, HasSubstr("Nothing was written"));
    // The run has no --dry-run, so a check made after patching would show up here as a changed
    // bank.
    EXPECT_EQ(ReadFile(bank_file_), original_bank_) << page;
  }
  // The plan's trace alike.
  std::vector<std::string> args = Example();
  args.insert(args.end(), {"--plan", "--ranks", "8", "--latency", "5us", "--bandwidth", "25GB/s",
                           "--plan-trace", dir_.Path("missing/plan.json")});
  const RunResult run = Run(args, 0);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_THAT(run.err, HasSubstr("cannot write the plan trace"));
  EXPECT_EQ(ReadFile(bank_file_), original_bank_);
}

// A file size limit below the patched file: the write fails with the
// system's reason, the report is printed all the same, nothing is left.
TEST_F(ReportTerminalTest, AFailedBankWriteStillPrintsTheReport) {
  for (const bool json : {false, true}) {
    std::vector<std::string> args = Example();
    if (json) args.push_back("--json");
    const RunResult run = RunWithFileSizeLimit(args, 64);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(ReadFile(bank_file_), original_bank_);
    EXPECT_EQ(vemra_test::DirectoryEntries(bank_).count(kBankFile), 1u);
    for (const std::string &name : vemra_test::DirectoryEntries(bank_)) {
      // A lock file may stay beside the bank; any other name would be a leftover of the failed
      // write.
      EXPECT_TRUE(name == kBankFile || name.find("lock") != std::string::npos) << name;
    }
    EXPECT_THAT(run.err, HasSubstr("File too large"));
    // The library's stability warning comes before its error lines, as it
    // writes them.
    EXPECT_LT(run.err.find("standard deviation:"), run.err.find("File too large")) << run.err;
    if (json) {
      const nlohmann::json report = nlohmann::json::parse(run.out);
      EXPECT_EQ(report["error"], "bank_not_written");
      EXPECT_EQ(report["details"]["reason"], "File too large");
      EXPECT_EQ(report["details"]["entries_to_patch"], 2);
    } else {
      EXPECT_THAT(run.out, HasSubstr("index  op name"));
      EXPECT_THAT(run.out, HasSubstr("not written (File too large)"));
      EXPECT_THAT(run.out, HasSubstr("2 entries were to be patched"));
    }
  }
}

// The page under the same limit: the dry run's report stands, the page's
// write fails with its reason, and no temporary page is left beside it.
TEST_F(ReportTerminalTest, APageBeyondAFileSizeLimitLeavesNothing) {
  const std::string pages = dir_.MakeDir("pages");
  std::vector<std::string> args = Example();
  args.insert(args.end(), {"--dry-run", "--html", pages + "/report.html"});
  // The dry run leaves the bank alone, so the page is the output that meets the limit, while the
  // report passes through the pipe.
  const RunResult run = RunWithFileSizeLimit(args, 4096);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_THAT(run.out, HasSubstr("2 entries would be patched (dry run)"));
  EXPECT_THAT(run.err, HasSubstr("File too large"));
  EXPECT_THAT(run.err, HasSubstr("Only the page is missing"));
  EXPECT_TRUE(vemra_test::DirectoryEntries(pages).empty());
}

TEST_F(ReportTerminalTest, MessagesNameTheOptionThatMendsTheInput) {
  const std::string profile = ReadFile(kExamples + "/profile.csv");
  std::string renamed = profile;
  renamed.replace(renamed.find("task_start_time"), 15, "task_start_tme");
  std::string decimal = profile;
  // The first stamp of the first task with three decimals.
  const size_t stamp = decimal.find(",3600410");
  // The text found is a comma and seven digits, so the point goes in after 3600410 and leaves the
  // last three digits as decimals.
  decimal.insert(stamp + 8, ".");
  std::string misspelt;
  for (const std::string &line : Lines(profile)) {
    std::string edited = line;
    // With both commas the match is the whole op_type cell, 16 characters, and not an op name such
    // as TensorRedirect_layer4.conv2.weight. Lines without it, the header among them, are copied
    // as they are.
    const size_t at = edited.find(",TensorRedirect,");
    if (at != std::string::npos) edited.replace(at, 16, ",TensorRedirct,");
    misspelt += edited + "\n";
  }
  struct Case {
    const char *name;
    const std::string *content;
    int status;
    const char *hint;
  };
  // Status 2 goes with a profile whose header or stamps cannot be read; the misspelt one parses
  // but lacks the op_type looked for, which gives 1.
  const Case cases[] = {
      {"renamed.csv", &renamed, 2, "--column task_start_time=task_start_tme"},
      {"decimal.csv", &decimal, 2, "--time-unit"},
      {"misspelt.csv", &misspelt, 1, "(the closest op_type is \"TensorRedirct\")"},
  };
  for (const Case &c : cases) {
    const RunResult run = Run(Example(dir_.Write(c.name, *c.content)), 0);
    EXPECT_EQ(run.status, c.status) << c.name << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.hint)) << c.name;
    // Each of these files is complete, so a hint at a truncated profile would send the user the
    // wrong way.
    EXPECT_THAT(run.err, Not(HasSubstr("cut off"))) << c.name;
  }
}

TEST_F(ReportTerminalTest, ARetuneSaysWhichPositionsChange) {
  // The example's measured entry 2 holds five values; a bank whose
  // measured entry holds the run's ten, two of them different.
  std::string bank = original_bank_;
  const std::string times = "\"gradientTime\": [3120, 1544, 1530, 96, 88]";
  // Stops here if the example bank is ever reformatted: replace() with npos as its position would
  // throw instead of naming the text that was not found.
  ASSERT_NE(bank.find(times), std::string::npos);
  bank.replace(bank.find(times), times.size(),
               "\"gradientTime\":[3600918251,1204,2417,45,2391,1536,811,655,1472,300]");
  const std::string sizes = "\"gradientSize\": [9437184, 2359296, 2359296, 3072, 3072]";
  ASSERT_NE(bank.find(sizes), std::string::npos);
  bank.replace(bank.find(sizes), sizes.size(),
               "\"gradientSize\":[4000,2048000,9437184,2048,4718592,2359296,1179648,294912,"
               "147456,37632]");
  vemra_test::WriteFile(bank_file_, bank);
  std::vector<std::string> args = Example();
  args.insert(args.end(), {"--retune", "--entry", "bert_base_8p"});
  const RunResult run = Run(args, 0);
  ASSERT_EQ(run.status, 0) << run.err;
  // Positions count from 0: the bank's 811 at 6 and 300 at 9 are the two altered times. "Largest"
  // means the largest change, here 318 - 300 = 18.
  EXPECT_THAT(run.out, HasSubstr("gradientTime: 2 of 10 values change (positions 6,9); the "
                                 "largest at position 9: 300 -> 318 (+18)"));
  EXPECT_THAT(run.out, HasSubstr("gradientSize: the same 10 values"));
  // The bank's array must not be printed in full; the differing positions stand in for it.
  EXPECT_THAT(run.out, Not(HasSubstr("[3600918251,1204")));
}

}  // namespace
