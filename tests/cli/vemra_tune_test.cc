// The built vemra-tune, run as a user runs it, on the bundled example.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

// Runs the built vemra-tune as a child process and checks what its user would see: exit status,
// standard output, standard error and the files in the tune bank. Most runs go through Tune(),
// which is Spawn() followed by Reap(); tests that send a signal, feed a pipe or lower a limit call
// the steps apart or fork on their own. The fixture gives a test its own directory with a fresh
// bank, and original_bank_ is the reference for "nothing was written". The free helpers derive
// changed inputs from the bundled example, so expected numbers follow from kGradients by addition.
extern char **environ;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vemra_test::ReadFile;
using vemra_test::TempDir;

const std::string kExamples = VEMRA_EXAMPLES_DIR;
const std::string &kSoc = vemra_test::kExampleSoc;
const std::string &kBankFile = vemra_test::kExampleBankFile;

// The example worked out by hand. Gradient 0's time is the mean of the first
// redirect task's start stamps in the five earliest loops (the three latest
// are dropped): 3600418250 + 250000 * (0+1+2+3+4) / 5 + (0+3+1+2+0) / 5,
// truncated. Every other gap is its base value plus a jitter of 0, 2, 1, 3,
// 1, 0, 2, 1 over the loops: without the three largest, 3 / 5 truncates to
// 0. layer3.conv1.weight has the jitter 0, 9, 2, 14, 1, 0, 11, 3: the five
// smallest sum to 6, so 802 + 1; its deviation, sqrt(340 / 7), is warned.
struct Expected {
  // The op name as the profile writes it. The row's position in kGradients is the index the
  // reports give the gradient.
  const char *name;
  const char *group;
  // Position 0 holds an absolute start stamp, the later positions hold the gap in front of the
  // task. Totals therefore start at position 1: 1204 + 2417 + 45 + 2391 + 1536 + 803 + 655 + 1472
  // + 318 = 10841, the number that the table, rank and plan tests expect.
  uint64_t time;
  // Bytes, as the gradient summary gives them. The ten sizes add up to 20228768, which the plan
  // test expects as its single bucket.
  uint64_t size;
};
// The rows stand in the order of the redirect tasks within a loop, which is also the order of the
// reports and of the arrays in the bank. Other tests name positions directly, such as 6 for
// layer3.conv1.weight, 3 for layer4.bn2.gamma and 9 for conv1.weight, so a moved row changes their
// expectations too.
const Expected kGradients[] = {
    {"TensorRedirect_fc.bias", "hccl_group_head", 3600918251, 4000},
    {"TensorRedirect_fc.weight", "hccl_group_head", 1204, 2048000},
    {"TensorRedirect_layer4.conv2.weight", "hccl_group_head", 2417, 9437184},
    {"TensorRedirect_layer4.bn2.gamma", "hccl_group_head", 45, 2048},
    {"TensorRedirect_layer4.conv1.weight", "hccl_group_head", 2391, 4718592},
    {"TensorRedirect_layer3.conv2.weight", "hccl_world_group", 1536, 2359296},
    {"TensorRedirect_layer3.conv1.weight", "hccl_world_group", 803, 1179648},
    {"TensorRedirect_layer2.conv1.weight", "hccl_world_group", 655, 294912},
    {"TensorRedirect_layer1.conv1.weight", "hccl_world_group", 1472, 147456},
    {"TensorRedirect_conv1.weight", "hccl_world_group", 318, 37632},
};

using RunResult = vemra_test::ToolRun;

// The search resumes one character after the last hit, not after its end, so overlapping hits
// count as well: "aa" is found twice in "aaa". For the log phrases counted here, which do not
// overlap themselves, this is the plain number of occurrences.
size_t Count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The example's files with a change made line by line: `edit` gets each
// line (without its line feed) and its number from 1, and returns the lines
// to write in its place.
template <typename Edit>
std::string EditLines(const std::string &text, Edit edit) {
  // An empty result from `edit` deletes the line, a result of one line replaces it, and more lines
  // would insert. The output is built apart from the input, so an edit sees the original text and
  // not what earlier edits made of it.
  std::string out;
  size_t number = 0;
  // A line counts only when a line feed ends it: "a\nb" yields just "a", and the unterminated rest
  // is dropped. Inputs given here must end in a line feed or they lose their last row.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    for (const std::string &line : edit(text.substr(start, end - start), ++number)) {
      out += line + "\n";
    }
  }
  return out;
}

// Cuts at each comma without regard to quotes, which is enough for the example's unquoted fields.
// Empty fields are kept, so "a,,b" gives three fields and an empty line gives one empty field; the
// column positions below stay valid for that reason.
std::vector<std::string> Split(const std::string &line) {
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    const size_t comma = line.find(',', start);
    // After the last comma `comma` is npos, and npos - start is still far larger than what
    // remains, so substr() clamps it and returns the rest of the line.
    fields.push_back(line.substr(start, comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

// The inverse of Split(): for an unquoted line, Join(Split(line)) is the line again, so an edit of
// one field leaves the other bytes as they were.
std::string Join(const std::vector<std::string> &fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) line += (i > 0 ? "," : "") + fields[i];
  return line;
}

// Fields of the example profile.
constexpr size_t kLoop = 3, kModel = 4, kType = 5, kName = 6, kStart = 7;

// GoogleTest builds a new fixture object for each test, so a test may tune, damage or delete its
// bank without any effect on the next one. Within one test the directory is shared by its runs: a
// test that needs the untouched bank again writes original_bank_ back itself.
class VemraTuneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.MakeDir("home");
    bank_ = dir_.MakeDir("bank");
    bank_file_ = bank_ + "/" + kBankFile;
    // The bytes are kept in memory as well as on disk. Comparisons against this string show that a
    // refused run or a dry run left the file byte for byte as it was, which comparing parsed JSON
    // would not show.
    original_bank_ = ReadFile(kExamples + "/tune_bank/" + kBankFile);
    vemra_test::WriteFile(bank_file_, original_bank_);
  }

  // Runs the tool with a clean environment: HOME in the test's directory and
  // none of the tool's variables unless given in env.
  RunResult Tune(const std::vector<std::string> &args, const std::string &input = "",
                 const std::vector<std::string> &env = {}) {
    // Blocks until the tool has ended, so the output files are complete when the result is read.
    // The standard input is a file prepared by Spawn(), so there is no pipe that this process
    // would have to feed meanwhile.
    return Reap(Spawn(args, input, env));
  }

  // Starts the tool; its standard error goes to `err_fd` when given, else to
  // a file that Reap() reads.
  pid_t Spawn(const std::vector<std::string> &args, const std::string &input = "",
              const std::vector<std::string> &env = {}, int err_fd = -1) {
    // With a descriptor given, the child does not open the stderr file. Emptying it here keeps
    // Reap() from returning the text of an earlier run; the caller reads the real output from its
    // pipe. The write is empty, so it also succeeds under the one-byte file size limit that one
    // test sets around this call.
    if (err_fd >= 0) dir_.Write("stderr", "");
    const std::string in = dir_.Write("stdin", input);
    const std::string out = dir_.Path("stdout");
    const std::string err = dir_.Path("stderr");
    // The lists for exec are built before the fork. The child then has nothing left to do but
    // open, redirect, reset signals and exec.
    std::vector<std::string> environment =
        vemra_test::ToolEnvironment(home_, dir_.MakeDir("tmp"), env);

    std::vector<std::string> argv_text =
        vemra_test::ToolCommand(VEMRA_TUNE_LAUNCHER, VEMRA_TUNE_PATH, args);
    const std::vector<char *> argv = vemra_test::ExecList(argv_text);
    const std::vector<char *> envp = vemra_test::ExecList(environment);

    const pid_t pid = fork();
    if (pid == 0) {
      // The output files are opened in the child and truncated, so each run starts with empty
      // ones. Their names are the same for every run of a test: a second run may start only after
      // the first was reaped and read.
      const int fds[3] = {
          open(in.c_str(), O_RDONLY), open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
          err_fd >= 0 ? err_fd : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
      // dup2() gives the copy a clear close-on-exec flag. A pipe made with O_CLOEXEC therefore
      // survives as descriptor 2 of the tool, while the original pipe descriptors vanish at the
      // exec.
      for (int i = 0; i < 3; ++i) dup2(fds[i], i);
      // The test's own dispositions are not the user's: start from the defaults.
      for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        signal(signal_number, SIG_DFL);
      }
      execvpe(argv[0], argv.data(), envp.data());
      // Reached only when the exec failed. The status 127 is the shell's for a command that cannot
      // be run, and _exit() keeps the child from flushing a copy of the parent's stdio buffers or
      // running its exit handlers.
      _exit(127);
    }
    return pid;
  }

  // Waits for the tool; a death by signal N is the status 128 + N.
  RunResult Reap(pid_t pid) {
    // Must be called once for a pid from Spawn() or from a test's own fork, which writes to the
    // same two file names. Until this call the pid stays reserved even if the tool has already
    // ended, so a late kill() cannot reach an unrelated process.
    const std::string out = dir_.Path("stdout");
    const std::string err = dir_.Path("stderr");
    RunResult run;
    int status = 0;
    waitpid(pid, &status, 0);
    // An ordinary exit with status 143 and a death by SIGTERM give the same number here, as in a
    // shell. The signal tests thus accept a tool that ends itself either way.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }

  // The order is part of the contract. The diagnosis table replaces args[3], the work directory,
  // and args[5], the bank, erases positions 4 and 5 to drop --tune-bank, and treats the last two
  // as the SoC version option and its value. New options belong at the end of a copy made by the
  // caller.
  std::vector<std::string> ExampleArgs(const std::string &profile = kExamples + "/profile.csv") {
    return {"--profile",   profile, "--work-dir",    kExamples + "/work",
            "--tune-bank", bank_,   "--soc-version", kSoc};
  }

  static void ExpectExampleGradients(const nlohmann::json &gradients) {
    // A wrong count stops here, before the loop could read past the end of kGradients. The ASSERT
    // leaves just this function: the calling test goes on with its next line, already marked as
    // failed.
    ASSERT_EQ(gradients.size(), std::size(kGradients));
    for (size_t i = 0; i < gradients.size(); ++i) {
      const nlohmann::json &g = gradients[i];
      // Ties the record's own index to its place in the array, so that a report with the right
      // records in another order fails too.
      EXPECT_EQ(g["index"], i);
      EXPECT_EQ(g["op_name"], kGradients[i].name) << i;
      EXPECT_EQ(g["group_name"], kGradients[i].group) << i;
      EXPECT_EQ(g["data_type"], "float32") << i;
      EXPECT_EQ(g["time"], kGradients[i].time) << i;
      EXPECT_EQ(g["gradient_size"], kGradients[i].size) << i;
      EXPECT_EQ(g["graph_id"], 11) << i;
    }
  }

  TempDir dir_;
  std::string home_;
  std::string bank_;
  std::string bank_file_;
  // The example bank as it was before the test: three entries, of which the tests treat 0 and 1 as
  // waiting for data and 2 as measured.
  std::string original_bank_;
};

TEST_F(VemraTuneTest, ExampleEndToEnd) {
  std::vector<std::string> args = ExampleArgs();
  args.push_back("--json");
  const RunResult run = Tune(args);
  ASSERT_EQ(run.status, 0) << run.err;

  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["schema"], 1);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["exit_status"], 0);
  EXPECT_EQ(report["soc_version"], kSoc);
  EXPECT_EQ(report["fusion_library"], bank_file_);
  EXPECT_EQ(report["patched_entries"], 2);
  EXPECT_EQ(report["dry_run"], false);
  ExpectExampleGradients(report["gradients"]);

  // The two waiting entries hold the run's arrays, the measured one is kept.
  std::vector<uint64_t> times, sizes;
  // The arrays in the bank have one element per gradient in the order of kGradients, including the
  // absolute start stamp in front of the times.
  for (const Expected &g : kGradients) {
    times.push_back(g.time);
    sizes.push_back(g.size);
  }
  const nlohmann::json before = nlohmann::json::parse(original_bank_);
  const nlohmann::json after = nlohmann::json::parse(ReadFile(bank_file_));
  ASSERT_EQ(after.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(after[i]["modelvalue"]["gradientTime"], nlohmann::json(times)) << i;
    EXPECT_EQ(after[i]["modelvalue"]["gradientSize"], nlohmann::json(sizes)) << i;
    // The tuning may touch the two gradient arrays and nothing else in an entry; the policy next
    // to them is the witness.
    EXPECT_EQ(after[i]["modelvalue"]["fusionPolicy"], before[i]["modelvalue"]["fusionPolicy"]);
  }
  EXPECT_EQ(after[2], before[2]);

  // The default threshold shows the one unsteady gradient, once.
  EXPECT_EQ(Count(run.err, "standard deviation:"), 1u) << run.err;
  // The deviation sqrt(340 / 7) is about 6.97. The check ends in "6", so it holds for the
  // truncated number as well as for one printed with decimals.
  EXPECT_THAT(run.err, HasSubstr("opName:TensorRedirect_layer3.conv1.weight standard deviation:6"));
}

TEST_F(VemraTuneTest, TableReportAndLibraryLinesOncePerRun) {
  std::vector<std::string> args = ExampleArgs();
  args.insert(args.end(), {"--log-level", "info"});
  const RunResult run = Tune(args);
  ASSERT_EQ(run.status, 0) << run.err;

  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    // Split by hand because the checks below address lines by their distance from the table's
    // header.
    lines.push_back(run.out.substr(start, end - start));
  }
  // The summary comes first, then the table.
  const size_t header = static_cast<size_t>(
      std::find_if(lines.begin(), lines.end(),
                   [](const std::string &line) { return line.rfind("index  op name", 0) == 0; }) -
      lines.begin());
  // Proves three things at once: the header was found, since a failed search gives header ==
  // lines.size(); the ten rows follow; and there is at least one line after them. The indexing
  // below relies on it.
  ASSERT_GT(lines.size(), header + std::size(kGradients) + 1) << run.out;
  // The row of gradient i is at header + 1 + i, so header + 7 is gradient 6. In the regular
  // expression the dots of the name match any character, and the trailing part leaves room for
  // further columns.
  EXPECT_THAT(lines[header + 7],
              ::testing::MatchesRegex(
                  "6 +TensorRedirect_layer3.conv1.weight +hccl_world_group +float32 +803 "
                  "+1179648 .*"));
  EXPECT_EQ(lines[header + std::size(kGradients) + 1],
            "fusion library " + bank_file_ + ": 2 entries patched");

  EXPECT_EQ(Count(run.err, "Start gradient auto tuning."), 1u);
  // One such line per gradient. Twice that number would mean that an analysis pass before the
  // tuning also let the library's lines through.
  EXPECT_EQ(Count(run.err, "[GradientInfo]"), std::size(kGradients));
  EXPECT_EQ(Count(run.err, "Fusion tune run success."), 1u);
  EXPECT_EQ(Count(run.err, "[DEBUG]"), 0u);
}

TEST_F(VemraTuneTest, DryRunLeavesTheBankUnchanged) {
  // Once through TUNE_BANK_PATH, once through the default location below HOME.
  const std::string home_bank = dir_.MakeDir("home/Talvon/latest/data/zuq/custom/graph/" + kSoc);
  vemra_test::WriteFile(home_bank + "/" + kBankFile, original_bank_);
  const std::vector<std::string> tune_bank_args = {"--tune-bank", bank_};
  for (const bool through_home : {false, true}) {
    std::vector<std::string> args = {"--profile",     kExamples + "/profile.csv",
                                     "--work-dir",    kExamples + "/work",
                                     "--soc-version", kSoc,
                                     "--dry-run",     "--json"};
    // Without --tune-bank the tool has to fall back to the place below HOME, because the
    // environment built by Spawn() holds no TUNE_BANK_PATH.
    if (!through_home) args.insert(args.end(), tune_bank_args.begin(), tune_bank_args.end());
    const RunResult run = Tune(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    const std::string real_file = through_home ? home_bank + "/" + kBankFile : bank_file_;
    EXPECT_EQ(report["fusion_library"], real_file);
    EXPECT_EQ(report["patched_entries"], 2);
    EXPECT_EQ(report["dry_run"], true);
    ExpectExampleGradients(report["gradients"]);
    EXPECT_EQ(ReadFile(real_file), original_bank_);
    // The bank that was not chosen is checked as well, so a run that resolves the right path but
    // writes to the other one is caught.
    EXPECT_EQ(ReadFile(through_home ? bank_file_ : home_bank + "/" + kBankFile), original_bank_);
    EXPECT_EQ(Count(run.err, "TUNE_BANK_PATH is not set"), through_home ? 1u : 0u);
  }
  // rmdir() succeeds on an empty directory only, which makes it the check that both runs left
  // nothing in their temporary directory.
  EXPECT_EQ(rmdir(dir_.Path("tmp").c_str()), 0) << "temporary copy left behind";
}

TEST_F(VemraTuneTest, StandardInputWithQuotedFieldsAndCrlf) {
  // The example with every op name and model name quoted and CRLF line ends.
  const std::string plain = ReadFile(kExamples + "/profile.csv");
  std::string converted;
  for (size_t start = 0, end; (end = plain.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = plain.substr(start, end - start);
    std::vector<std::string> fields;
    for (size_t f = 0, comma;; f = comma + 1) {
      comma = line.find(',', f);
      fields.push_back(line.substr(f, comma - f));
      // Leaves before the loop's increment. With comma at npos, comma + 1 would wrap to 0 and
      // start the line over.
      if (comma == std::string::npos) break;
    }
    // Positions 4 and 6 are the model name and the op name. The header row passes through here
    // too, so the two quoted column names must be recognised as well as the quoted values.
    for (const size_t i : {4, 6}) fields[i] = "\"" + fields[i] + "\"";
    for (size_t i = 0; i < fields.size(); ++i) converted += (i > 0 ? "," : "") + fields[i];
    converted += "\r\n";
  }
  // A profile named "-" stands for standard input, which Spawn() connects to a file holding the
  // converted text. Results equal to those of the plain file show that neither the quotes nor the
  // carriage returns end up in a name or a number.
  std::vector<std::string> args = ExampleArgs("-");
  args.push_back("--json");
  const RunResult run = Tune(args, converted);
  ASSERT_EQ(run.status, 0) << run.err;
  ExpectExampleGradients(nlohmann::json::parse(run.out)["gradients"]);
}

TEST_F(VemraTuneTest, BadProfileNamesThePlaceAndWritesNothing) {
  const std::string header =
      "loop,model_name,op_name,op_type,task_start_time,task_end_time\n1,11,a,TensorRedirect,1,2\n";
  struct Case {
    std::string content;  // empty: no file at all
    std::string message;
  } cases[] = {
      {"", "cannot open: No such file or directory"},
      {"loop,model_name,op_name,op_type,task_start_time\n",
       ":1:1: missing column \"task_end_time\""},
      {header + "2,11,a,TensorRedirect,1\n", ":3:24: short row: only 5 of the header's 6 fields"},
      {header + "2,11,a,TensorRedirect,1,2.5\n", ":3:25: task_end_time \"2.5\" is not an unsigned"},
      {header + "99999999999999999999,11,a,TensorRedirect,1,2\n",
       ":3:1: loop \"99999999999999999999\" overflows an unsigned 64-bit integer"},
  };
  for (const Case &c : cases) {
    const std::string profile =
        c.content.empty() ? dir_.Path("absent.csv") : dir_.Write("bad.csv", c.content);
    const RunResult run = Tune(ExampleArgs(profile));
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_THAT(run.err, StartsWith("vemra-tune: bad profile: " + profile)) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << run.err;
    EXPECT_EQ(run.out, "");
    // Checked after each case rather than at the end, so that a failure names the case that wrote.
    EXPECT_EQ(ReadFile(bank_file_), original_bank_);
  }
}

TEST_F(VemraTuneTest, LibraryFailuresMapToExitStatus) {
  const std::string header_only =
      dir_.Write("empty.csv", "loop,model_name,op_name,op_type,task_start_time,task_end_time\n");
  struct Case {
    // A label for failure messages only; the tool is not given it.
    const char *what;
    std::vector<std::string> args;
    // Written before the run and compared after it. The file is thus checked for being left alone
    // even where its content is not a usable bank.
    std::string bank;  // content of the fusion library file
    int status;
    const char *message;
  } cases[] = {
      {"no task", ExampleArgs(header_only), original_bank_, 1, "the profile holds no loop"},
      {"no work directory",
       {"--profile", kExamples + "/profile.csv", "--work-dir", dir_.Path("absent"), "--tune-bank",
        bank_, "--soc-version", kSoc},
       original_bank_,
       3,
       "does not exist"},
      {"no SoC version",
       {"--profile", kExamples + "/profile.csv", "--work-dir", kExamples + "/work", "--tune-bank",
        bank_},
       original_bank_,
       3,
       "no SoC version"},
      {"fusion library file not JSON", ExampleArgs(), "[{\"modelvalue\": ", 3,
       "the fusion library file is not JSON"},
      {"fusion library file of another shape", ExampleArgs(), "{\"modelvalue\": {}}", 3,
       "is not a gradient fusion library"},
  };
  for (const Case &c : cases) {
    // The cases damage the bank in turn, so each one puts its own content in place first instead
    // of relying on what the case before left.
    vemra_test::WriteFile(bank_file_, c.bank);
    const RunResult run = Tune(c.args);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.what;
    EXPECT_EQ(ReadFile(bank_file_), c.bank) << c.what;
  }
}

// What one case of the diagnosis table runs on; each case changes some of it.
struct CaseFiles {
  std::string profile;  // the profile's content
  std::string summary;  // the summary's content; "-": no summary file
  std::string bank;     // the fusion library file's content
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// Every check before the tuning: its exit status, its error kind, the facts
// its message must name, and that nothing is written, with and without
// --json.
TEST_F(VemraTuneTest, EveryDiagnosisNamesTheFileAndWritesNothing) {
  const std::string example_profile = ReadFile(kExamples + "/profile.csv");
  const std::string example_summary = ReadFile(kExamples + "/work/gradient_summary.csv");
  const std::string work = dir_.MakeDir("work");
  const std::string summary_file = work + "/gradient_summary.csv";
  const std::string profile_file = dir_.Path("profile.csv");
  const auto profile_edit = [&](auto edit) { return EditLines(example_profile, edit); };
  const auto summary_edit = [&](auto edit) { return EditLines(example_summary, edit); };
  // Renames the header cell `from` of the summary.
  const auto rename_column = [&](const std::string &from, const std::string &to) {
    return summary_edit([&](const std::string &line, size_t n) {
      if (n != 1) return std::vector<std::string>{line};
      std::string header = line;
      // replace() throws std::out_of_range when find() returns npos. A column name that the
      // example's header does not hold thus breaks the test instead of silently running it on an
      // unchanged summary.
      header.replace(header.find(from), from.size(), to);
      return std::vector<std::string>{header};
    });
  };
  // Changes field `field` of the profile rows that `select` picks.
  const auto profile_set = [&](auto select, size_t field, const std::string &value) {
    // Only `select` is copied into the inner lambda. The field number and the value are captured
    // by reference, which holds because EditLines() has finished with the lambda before
    // profile_set returns.
    return profile_edit([&, select](const std::string &line, size_t n) {
      std::vector<std::string> f = Split(line);
      // The header is left alone by its number and not by its content, since a selector might
      // otherwise match a column title.
      if (n > 1 && select(f)) f[field] = value;
      return std::vector<std::string>{Join(f)};
    });
  };
  const auto redirect_in = [](const char *loop, const char *name) {
    // The two pointers are copied, not the text, so the arguments must outlive the returned
    // lambda. The callers pass string literals, which do.
    return [loop, name](const std::vector<std::string> &f) {
      return f[kLoop] == loop && f[kName] == name;
    };
  };

  struct Case {
    // The value expected in the "error" field of the JSON document. It is a fixed word that
    // scripts can test, while the message may be reworded around the facts.
    const char *error;
    int status;
    std::vector<std::string> facts;
    // Applied to a fresh CaseFiles each time, so the cases do not build on one another and can be
    // reordered. The lambdas run in the loop below and refer to locals of this test, which are
    // still alive there.
    std::function<void(CaseFiles *)> change;
  };
  const std::vector<Case> cases = {
      {"summary_column_missing",
       1,
       {summary_file + ":1:", "no column \"gradient_size(byte)\"", "\"gradient_size(bytes)\"",
        "did you mean \"gradient_size(byte)\"?"},
       [&](CaseFiles *s) {
         s->summary = rename_column("gradient_size(byte)", "gradient_size(bytes)");
       }},
      {"summary_column_missing",
       1,
       {summary_file, "\"Gradient_Size(Byte)\"", "did you mean \"gradient_size(byte)\"?"},
       [&](CaseFiles *s) {
         s->summary = rename_column("gradient_size(byte)", "Gradient_Size(Byte)");
       }},
      {"summary_column_missing",
       1,
       {summary_file, "no column \"group_name\"", "\"graph_id\", \"trace_node_name\", \"group\""},
       [&](CaseFiles *s) { s->summary = rename_column("group_name", "group"); }},
      {"summary_column_missing",
       1,
       {summary_file + " is empty", "trace_node_name, group_name, data_type"},
       [](CaseFiles *s) { s->summary = ""; }},
      {"model_not_in_summary",
       1,
       {summary_file, "graph_id", "model_name, \"11\"", "\"1\", \"12\", \"110\""},
       [&](CaseFiles *s) {
         s->summary = summary_edit([](const std::string &line, size_t) {
           // The comma in "11," belongs to the test: without it the rows of graph_id 110 would be
           // renamed too, and the list of known ids in the expected message would differ.
           // substr(2) keeps that comma, so "11,x" becomes "12,x".
           return std::vector<std::string>{line.rfind("11,", 0) == 0 ? "12" + line.substr(2)
                                                                     : line};
         });
       }},
      {"gradient_not_in_summary",
       1,
       {summary_file, "for 1 of the profile's 10 gradients",
        "\"TensorRedirect_fc.bias\" (closest: \"TensorRedirect_fc_bias\")"},
       [&](CaseFiles *s) {
         s->summary = summary_edit([](const std::string &line, size_t) {
           std::vector<std::string> f = Split(line);
           // One row of the model is renamed to a near spelling. The remaining nine gradients
           // still match, so the message has to count 1 of 10 and offer the renamed row as the
           // closest.
           if (f[0] == "11" && f[1] == "TensorRedirect_fc.bias") f[1] = "TensorRedirect_fc_bias";
           return std::vector<std::string>{Join(f)};
         });
       }},
      {"gradient_not_in_summary",
       1,
       {summary_file, "for 10 of the profile's 10 gradients",
        "\"TensorRedirect_fc.bias\" (closest: \"other_TensorRedirect_fc.bias\"),"},
       [&](CaseFiles *s) {
         // No row of the model's gradients at all: the first ten are listed.
         s->summary = summary_edit([](const std::string &line, size_t n) {
           std::vector<std::string> f = Split(line);
           // All rows of model 11 get a prefix while their number stays the same. The failure is
           // thus one of names and not of counts, which the next case covers.
           if (n > 1 && f[0] == "11") f[1] = "other_" + f[1];
           return std::vector<std::string>{Join(f)};
         });
       }},
      {"summary_rows_mismatch",
       1,
       {summary_file, "holds 11 rows of graph_id \"11\"", "10 gradients",
        "line 17 \"TensorRedirect_extra\""},
       [&](CaseFiles *s) {
         s->summary =
             example_summary + "11,TensorRedirect_extra,hccl_world_group,float32,1,64,10\n";
       }},
      {"gradient_size_not_number",
       1,
       {summary_file + ":15:", "\"TensorRedirect_fc.bias\"", "\"4000B\""},
       [&](CaseFiles *s) {
         s->summary = summary_edit([](const std::string &line, size_t) {
           std::vector<std::string> f = Split(line);
           // Field 5 is the size column. Digits followed by a letter must be refused as a whole;
           // taking the leading 4000 would give a plausible number from a malformed cell.
           if (f[0] == "11" && f[1] == "TensorRedirect_fc.bias") f[5] = "4000B";
           return std::vector<std::string>{Join(f)};
         });
       }},
      {"gradient_size_not_number",
       1,
       {summary_file + ":15:", "\"9223372036854775808\"", "more than the 9223372036854775807"},
       [&](CaseFiles *s) {
         s->summary = summary_edit([](const std::string &line, size_t) {
           std::vector<std::string> f = Split(line);
           // 9223372036854775808 is 2^63, one more than the largest signed 64-bit integer. It
           // would still fit an unsigned one, so the limit named in the message is that of the
           // signed type.
           if (f[0] == "11" && f[1] == "TensorRedirect_fc.bias") f[5] = "9223372036854775808";
           return std::vector<std::string>{Join(f)};
         });
       }},
      {"summary_missing",
       3,
       {summary_file, "does not exist"},
       [](CaseFiles *s) { s->summary = "-"; }},
      {"work_dir_missing",
       3,
       {dir_.Path("absent"), "does not exist", "--work-dir"},
       [&](CaseFiles *s) { s->args[3] = dir_.Path("absent"); }},
      {"loop_mismatch",
       1,
       {profile_file, "loop 40 has other TensorRedirect tasks than loop 10: 10 against 10",
        "position 3: \"TensorRedirect_layer4.bn2.beta\" in loop 40",
        "\"TensorRedirect_layer4.bn2.gamma\" in loop 10"},
       [&](CaseFiles *s) {
         // Renames one task in one loop, which keeps the counts equal at 10 against 10. The
         // difference shows only when names are compared position by position, and position 3 is
         // the first that differs.
         s->profile = profile_set(redirect_in("40", "TensorRedirect_layer4.bn2.gamma"), kName,
                                  "TensorRedirect_layer4.bn2.beta");
       }},
      {"loop_mismatch",
       1,
       {profile_file, "loop 70", "9 against 10", "position 9: none in loop 70",
        "\"TensorRedirect_conv1.weight\" in loop 10"},
       [&](CaseFiles *s) {
         s->profile = profile_edit([](const std::string &line, size_t) {
           const std::vector<std::string> f = Split(line);
           // Drops the last redirect task of loop 70. Positions 0 to 8 still agree, so the first
           // difference is position 9, where one side has no task at all.
           const bool drop = f[kLoop] == "70" && f[kName] == "TensorRedirect_conv1.weight";
           return drop ? std::vector<std::string>{} : std::vector<std::string>{line};
         });
       }},
      {"redirect_overlap",
       1,
       {profile_file, "in loop 30", "\"TensorRedirect_fc.weight\" starts at 3600918255",
        "\"TensorRedirect_fc.bias\", ended at 3600918259"},
       [&](CaseFiles *s) {
         s->profile =
             profile_set(redirect_in("30", "TensorRedirect_fc.weight"), kStart, "3600918255");
       }},
      {"too_few_loops",
       1,
       {profile_file, "3 loops (loops 10, 20, 30)", "at least 4"},
       [&](CaseFiles *s) {
         s->profile = profile_edit([](const std::string &line, size_t n) {
           const std::vector<std::string> f = Split(line);
           // Keeps the header and three loops. The estimate leaves out three loop values, so three
           // loops would leave nothing to average and four is the least that gives a result.
           const bool keep = n == 1 || f[kLoop] == "10" || f[kLoop] == "20" || f[kLoop] == "30";
           return keep ? std::vector<std::string>{line} : std::vector<std::string>{};
         });
       }},
      {"loop_without_redirect",
       1,
       {profile_file, "loops 20, 50 (2 of the 8 loops) have no task", "op_type \"TensorRedirect\""},
       [&](CaseFiles *s) {
         // The tasks stay in the profile under another type. Both loops therefore still exist and
         // are counted among the 8, but they hold no redirect task to measure.
         s->profile = profile_set(
             [](const std::vector<std::string> &f) {
               return (f[kLoop] == "20" || f[kLoop] == "50") && f[kType] == "TensorRedirect";
             },
             kType, "Identity");
       }},
      {"several_models",
       1,
       {profile_file, "model_name \"11\"", "\"12\"", "in loop 60"},
       [&](CaseFiles *s) {
         s->profile = profile_set(
             [](const std::vector<std::string> &f) { return f[kLoop] == "60"; }, kModel, "12");
       }},
      {"soc_version_missing",
       3,
       {"no SoC version", "--soc-version", "VEMRA_SOC_VERSION"},
       [](CaseFiles *s) { s->args.resize(s->args.size() - 2); }},
      {"bank_missing",
       3,
       {dir_.Path("nobank"), "does not exist", "chosen by --tune-bank"},
       [&](CaseFiles *s) { s->args[5] = dir_.Path("nobank"); }},
      {"bank_missing",
       3,
       {kExamples + "/profile.csv", "is not a directory", "chosen by --tune-bank"},
       [&](CaseFiles *s) { s->args[5] = kExamples + "/profile.csv"; }},
      {"bank_missing",
       3,
       {dir_.Path("envbank"), "does not exist", "chosen by TUNE_BANK_PATH"},
       [&](CaseFiles *s) {
         // Takes out --tune-bank with its value, positions 4 and 5, so that the variable is the
         // next source to be asked. The case after this one does the same without the variable and
         // arrives at the default below HOME.
         s->args.erase(s->args.begin() + 4, s->args.begin() + 6);
         s->env.push_back("TUNE_BANK_PATH=" + dir_.Path("envbank"));
       }},
      {"bank_missing",
       3,
       {home_ + "/Talvon/latest/data/zuq/custom/graph/" + kSoc, "does not exist",
        "the default below HOME"},
       [&](CaseFiles *s) { s->args.erase(s->args.begin() + 4, s->args.begin() + 6); }},
      {"bank_missing",
       3,
       {bank_ + "/Other_gradient_fusion.json", "does not exist", "chosen by --tune-bank",
        "the tune bank holds " + kBankFile},
       [&](CaseFiles *s) { s->args.back() = "Other"; }},
      {"bank_not_json",
       3,
       {bank_file_ + ":3:1:", "is not JSON", "left as it is"},
       [](CaseFiles *s) { s->bank = "[\n  {\"modelvalue\": {}},\n]\n"; }},
      {"bank_not_json",
       3,
       {bank_file_ + ":2:9:", "number overflow parsing '1e400'", "left as it is"},
       [](CaseFiles *s) { s->bank = "[\n  {\"v\": 1e400}]\n"; }},
      {"bank_not_fusion_library",
       3,
       {bank_file_, "its top level is an object"},
       [](CaseFiles *s) { s->bank = "{\"modelvalue\": {}}"; }},
      {"entry_not_found",
       1,
       {bank_file_, "no entry with modelname \"bert_base\"", "did you mean \"bert_base_8p\"?",
        "\"resnet18_bs32_8p\""},
       [](CaseFiles *s) {
         s->args.insert(s->args.end(), {"--entry", "bert_base"});
       }},
      {"profile_unreadable",
       2,
       {profile_file + ":2:", "bad profile"},
       [](CaseFiles *s) {
         s->profile = "loop,model_name,op_name,op_type,task_start_time,task_end_time\n1,2\n";
       }},
      {"usage",
       2,
       {"--retune", "--estimate-only"},
       [](CaseFiles *s) {
         s->args.insert(s->args.end(), {"--retune", "--estimate-only"});
       }},
  };
  for (const Case &c : cases) {
    CaseFiles setup{example_profile,
                    example_summary,
                    original_bank_,
                    {"--profile", profile_file, "--work-dir", work, "--tune-bank", bank_,
                     "--soc-version", kSoc},
                    {}};
    // Runs before anything is written, because the case may change the contents, the arguments or
    // the environment. The profile path and the work directory in the arguments stay the same for
    // all cases unless the case itself replaces them.
    c.change(&setup);
    const std::string what = std::string(c.error) + ": " + c.facts[0];
    vemra_test::WriteFile(profile_file, setup.profile);
    // The summary of the case before has to go first. Otherwise the case that wants no summary
    // file would run on an old one.
    unlink(summary_file.c_str());
    if (setup.summary != "-") vemra_test::WriteFile(summary_file, setup.summary);
    vemra_test::WriteFile(bank_file_, setup.bank);
    for (const bool json : {false, true}) {
      std::vector<std::string> args = setup.args;
      if (json) args.push_back("--json");
      const RunResult run = Tune(args, "", setup.env);
      EXPECT_EQ(run.status, c.status) << what << "\n" << run.err;
      EXPECT_THAT(run.err, StartsWith("vemra-tune: ")) << what;
      for (const std::string &fact : c.facts) EXPECT_THAT(run.err, HasSubstr(fact)) << what;
      if (json) {
        // The third argument turns exceptions off: for text that is not JSON the parser returns a
        // discarded value, which is not an object. The assertion below then fails with the output
        // printed, instead of an exception that hides it.
        const nlohmann::json document = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(document.is_object()) << what << "\n" << run.out;
        EXPECT_EQ(document["schema"], 1) << what;
        EXPECT_EQ(document["ok"], false) << what;
        EXPECT_EQ(document["exit_status"], c.status) << what;
        EXPECT_EQ(document["error"], c.error) << what;
        // The same message, its later lines indented on standard error.
        std::string message = document["message"];
        for (size_t at = message.find('\n'); at != std::string::npos;
             at = message.find('\n', at + 1)) {
          // Standard error shows a message of several lines with the later ones indented, so
          // "a\nb" in the document is "a\n  b" there. The search goes on at the character after
          // the line feed; the inserted spaces hold no further line feed, so the loop ends.
          message.insert(at + 1, "  ");
        }
        EXPECT_EQ(run.err, "vemra-tune: " + message + "\n") << what;
        EXPECT_TRUE(document["details"].is_object()) << what;
      } else {
        EXPECT_EQ(run.out, "") << what;
      }
      EXPECT_EQ(ReadFile(bank_file_), setup.bank) << what;
      // The bank directory may hold nothing but the bank file. The checks before the tuning must
      // not even create a lock file or a history journal.
      EXPECT_EQ(vemra_test::DirectoryEntries(bank_), std::set<std::string>{kBankFile}) << what;
      EXPECT_TRUE(vemra_test::DirectoryEntries(dir_.Path("tmp")).empty()) << what;
    }
  }
}

// The wrong-size summaries that once wrote the first cell of every row as
// its size: two header spellings stop the run, a CRLF summary is read as LF.
TEST_F(VemraTuneTest, SummaryWithCrlfLineEndsGivesTheRightSizes) {
  const std::string work = dir_.MakeDir("work");
  const std::string summary = work + "/gradient_summary.csv";
  const std::string lf = ReadFile(kExamples + "/work/gradient_summary.csv");
  // gradient_size(byte) is made the last column, so its cells end in CR.
  const std::string crlf = EditLines(lf, [](const std::string &line, size_t) {
    std::vector<std::string> f = Split(line);
    // Moves the sizes into the last column, where a carriage return becomes part of the cell:
    // "4000" is read as "4000\r" unless the line end is taken off first. The columns are found by
    // name, so the changed order itself must not matter.
    std::swap(f[5], f[6]);
    return std::vector<std::string>{Join(f) + "\r"};
  });
  const std::string crlf_note = summary + " has CRLF line ends: read as if they were LF";
  const std::string mark_note = summary + " starts with a UTF-8 byte order mark: read without it";
  struct Case {
    std::string content;
    std::vector<std::string> notes;
  } cases[] = {
      {crlf, {crlf_note}},
      // A byte order mark before graph_id, and no line end after the last row.
      {"\xEF\xBB\xBF" + crlf.substr(0, crlf.size() - 1), {mark_note, crlf_note}},
  };
  for (const Case &c : cases) {
    vemra_test::WriteFile(summary, c.content);
    vemra_test::WriteFile(bank_file_, original_bank_);
    const RunResult run = Tune({"--profile", kExamples + "/profile.csv", "--work-dir", work,
                                "--tune-bank", bank_, "--soc-version", kSoc, "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string &note : c.notes) {
      EXPECT_THAT(run.err, HasSubstr("vemra-tune: note: " + note + "\n"));
    }
    const nlohmann::json report = nlohmann::json::parse(run.out);
    // Compared as an array, so the notes must also come in the order given in the case, with the
    // mark before the line ends.
    EXPECT_EQ(report["notes"], nlohmann::json(c.notes));
    ExpectExampleGradients(report["gradients"]);
    EXPECT_EQ(report["patched_entries"], 2);
    // The tool reads the summary in a normalised form, but the file in the work directory keeps
    // its own bytes.
    EXPECT_EQ(ReadFile(summary), c.content);
    EXPECT_TRUE(vemra_test::DirectoryEntries(dir_.Path("tmp")).empty());
  }
}

// The example's times and sizes as the fusion library file holds them.
nlohmann::json ExampleArrays(bool times) {
  // Taken in the order of kGradients, so the result compares equal to an array of the bank element
  // by element.
  std::vector<uint64_t> values;
  for (const Expected &g : kGradients) values.push_back(times ? g.time : g.size);
  return nlohmann::json(values);
}

TEST_F(VemraTuneTest, RetuneAndEntryChooseWhatChanges) {
  const std::vector<std::string> args = ExampleArgs();
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = args;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  // Two named entries of the fresh bank: the one with a measured time says
  // that its time is replaced too.
  RunResult run = Tune(with({"--entry", "resnet18_bs64_8p", "--entry", "resnet18_bs32_8p"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr(": 2 entries patched\n  entry 0 (resnet18_bs32_8p)\n"
                                 "    gradientTime [0,0,0,0,0] -> [3600918251,1204,"));
  EXPECT_THAT(run.out, HasSubstr("  entry 1 (resnet18_bs64_8p): only gradientSize held the "
                                 "placeholder: its measured gradientTime is replaced too\n"
                                 "    gradientTime [1498,2360,821,677,1510] -> [3600918251,"));
  EXPECT_THAT(run.out, HasSubstr("  entry 2 (bert_base_8p) left as it is: not chosen by --entry"));
  const std::string tuned = ReadFile(bank_file_);

  // Nothing waits any more: exit 0, the reason, the file as it was.
  run = Tune(with({"--json"}));
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["patched_entries"], 0);
  EXPECT_EQ(report["no_change_reason"],
            "every entry is already measured; --retune tunes them again");
  ASSERT_EQ(report["entries"].size(), 3u);
  EXPECT_EQ(report["entries"][2]["reason"], "already measured (--retune tunes it again)");
  EXPECT_EQ(ReadFile(bank_file_), tuned);

  // --retune alone passes over the measured entry of another model (its
  // arrays hold 5 values, the run measures 10) and says how to take it.
  run = Tune(with({"--retune", "--json"}));
  ASSERT_EQ(run.status, 0) << run.err;
  report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["entries"][0]["patched"], true);
  EXPECT_EQ(report["entries"][1]["patched"], true);
  EXPECT_EQ(report["entries"][2]["patched"], false);
  EXPECT_EQ(report["entries"][2]["reason"],
            "gradientTime holds 5 values, gradientSize holds 5 values where this run measured "
            "10 gradients, so --retune leaves it (another model?); --retune --entry "
            "bert_base_8p tunes it anyway");
  EXPECT_EQ(ReadFile(bank_file_), tuned);

  // --retune of one measured entry: only that entry changes.
  run = Tune(with({"--retune", "--entry", "bert_base_8p", "--json"}));
  ASSERT_EQ(run.status, 0) << run.err;
  report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["patched_entries"], 1);
  EXPECT_EQ(report["retune"], true);
  EXPECT_EQ(report["entry_names"], nlohmann::json::array({"bert_base_8p"}));
  const nlohmann::json &entry = report["entries"][2];
  EXPECT_EQ(entry["position"], 2);
  EXPECT_EQ(entry["model_name"], "bert_base_8p");
  EXPECT_EQ(entry["patched"], true);
  EXPECT_EQ(entry["gradient_time_before"], nlohmann::json::parse("[3120,1544,1530,96,88]"));
  EXPECT_EQ(entry["gradient_size_before"],
            nlohmann::json::parse("[9437184,2359296,2359296,3072,3072]"));
  EXPECT_EQ(entry["gradient_time_after"], ExampleArrays(true));
  EXPECT_EQ(entry["gradient_size_after"], ExampleArrays(false));
  EXPECT_EQ(entry["note"], "measured before, tuned again (--retune)");
  const nlohmann::json before = nlohmann::json::parse(tuned);
  const nlohmann::json after = nlohmann::json::parse(ReadFile(bank_file_));
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(after[2]["modelvalue"]["gradientTime"], ExampleArrays(true));
  EXPECT_EQ(after[2]["modelvalue"]["fusionPolicy"], before[2]["modelvalue"]["fusionPolicy"]);

  // A dry run of --retune shows every entry and writes nothing.
  const std::string retuned = ReadFile(bank_file_);
  run = Tune(with({"--retune", "--dry-run"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr(": 3 entries would be patched (dry run)\n"));
  EXPECT_EQ(ReadFile(bank_file_), retuned);
}

TEST_F(VemraTuneTest, NoWaitingEntrySaysWhy) {
  // Two entries that look unfinished but do not wait: one has four zeros where the placeholder is
  // exactly five, the other has no arrays at all. The run ends with success and gives a reason for
  // each, because a bank without work is no error.
  vemra_test::WriteFile(bank_file_,
                        R"([{"modelname":"four","modelvalue":{"gradientSize":[0,0,0,0],)"
                        R"("gradientTime":[0,0,0,0]}},{"modelname":"bare"}])");
  const std::string bank = ReadFile(bank_file_);
  std::vector<std::string> args = ExampleArgs();
  args.push_back("--json");
  const RunResult run = Tune(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["patched_entries"], 0);
  EXPECT_THAT(report["no_change_reason"].get<std::string>(),
              HasSubstr("no entry is waiting for data"));
  EXPECT_EQ(report["entries"][0]["reason"],
            "gradientTime holds 4 zeros, not the placeholder of five zeros, so it is not "
            "waiting");
  EXPECT_EQ(report["entries"][1]["reason"],
            "has no modelvalue with gradientTime or gradientSize arrays");
  EXPECT_EQ(ReadFile(bank_file_), bank);
}

TEST_F(VemraTuneTest, EstimateOnlyNeedsNoSocVersionOrBankAndWritesNothing) {
  const RunResult run = Tune({"--profile", kExamples + "/profile.csv", "--work-dir",
                              kExamples + "/work", "--estimate-only", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["mode"], "estimate_only");
  EXPECT_EQ(report["fusion_library"], nullptr);
  EXPECT_EQ(report["entries"], nlohmann::json::array());
  EXPECT_EQ(report["loop_numbers"], nlohmann::json::parse("[10,20,30,40,50,60,70,80]"));
  ExpectExampleGradients(report["gradients"]);
  // An empty home directory and an empty temporary directory show that this mode neither creates
  // the default bank's path nor a copy of its input.
  EXPECT_TRUE(vemra_test::DirectoryEntries(home_).empty());
  EXPECT_TRUE(vemra_test::DirectoryEntries(dir_.Path("tmp")).empty());

  const RunResult table = Tune({"--profile", kExamples + "/profile.csv", "--work-dir",
                                kExamples + "/work", "--estimate-only"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out,
              HasSubstr("\nestimate only: no fusion library file was read or written\n"));
}

// The example's loops are numbered 10 to 80: --loops 3- leaves out none
// and says so, --skip-loops 1 leaves out the first (a warm-up step), and
// the 4 kept values per gradient of 7 loops ask for more loops.
TEST_F(VemraTuneTest, SkipLoopsLeavesOutTheFirstLoopsWhateverTheirNumbers) {
  const RunResult run =
      Tune({"--profile", kExamples + "/profile.csv", "--work-dir", kExamples + "/work",
            "--estimate-only", "--loops", "3-", "--skip-loops", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string file = kExamples + "/profile.csv";
  EXPECT_THAT(run.err, HasSubstr("note: " + file +
                                 ": --loops 3- left out no loop: every loop number of the "
                                 "profile (10, 20, 30, 40, 50, 60, 70, 80) is in it; "
                                 "--skip-loops N leaves out the first N loops\n"));
  EXPECT_THAT(run.err, HasSubstr("note: " + file +
                                 ": --skip-loops 1 leaves out loop 10; 7 of 8 loops kept\n"));
  EXPECT_THAT(run.out, HasSubstr("7 loops, 10 gradients"));
  EXPECT_THAT(run.out, HasSubstr("each estimate is made of 4 kept loop values (7 loops less "
                                 "the 3 largest), too few for a steady cv: profile at least 8 "
                                 "loops for 5\n"));

  const RunResult json =
      Tune({"--profile", kExamples + "/profile.csv", "--work-dir", kExamples + "/work",
            "--estimate-only", "--skip-loops", "2", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report["loop_numbers"], nlohmann::json::parse("[30,40,50,60,70,80]"));
  EXPECT_EQ(report["notes"],
            nlohmann::json::array({"--skip-loops 2 leaves out loops 10, 20; 6 of 8 loops kept"}));
}

// --time-unit states a trace's stamp unit and is applied; the report says
// which unit the stamps were read in. The example's trace in us gives the
// CSV's nanoseconds; read as ms, every stamp is a thousand times longer.
TEST_F(VemraTuneTest, TimeUnitStatesATracesStampUnit) {
  const std::vector<std::string> base = {"--profile",       kExamples + "/profile.trace.json",
                                         "--work-dir",      kExamples + "/work",
                                         "--estimate-only", "--json"};
  struct Case {
    std::vector<std::string> extra;
    const char *stamp_unit;
    uint64_t time1;  // gradient 1's estimate, ns
  };
  const Case cases[] = {
      {{}, "us", 1204},
      {{"--time-unit", "us"}, "us", 1204},
      {{"--time-unit", "ms"}, "ms", 1204600},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult run = Tune(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["time_unit"], "ns");
    EXPECT_EQ(report["stamp_unit"], c.stamp_unit);
    EXPECT_EQ(report["gradients"][1]["time"], c.time1) << c.stamp_unit;
  }
  std::vector<std::string> text = base;
  text.pop_back();
  text.insert(text.end(), {"--time-unit", "ms"});
  EXPECT_THAT(Tune(text).out, HasSubstr("8 loops, 10 gradients; times in ns (stamps read in ms, "
                                        "as --time-unit says)\n"));
  text.resize(text.size() - 2);
  EXPECT_THAT(Tune(text).out, HasSubstr("times in ns (stamps read in us, the trace format's "
                                        "unit; --time-unit names another)\n"));
  // A CSV without --time-unit keeps its stamps as they are; a rank summary
  // holds nanoseconds, read from no stamps.
  const nlohmann::json csv =
      nlohmann::json::parse(Tune({"--profile", kExamples + "/profile.csv", "--work-dir",
                                  kExamples + "/work", "--estimate-only", "--json"})
                                .out);
  EXPECT_EQ(csv["stamp_unit"], nullptr);
  const std::string summary = dir_.Path("rank.json");
  ASSERT_EQ(
      Tune({"--profile", kExamples + "/profile.trace.json", "--rank-summary-out", summary}).status,
      0);
  const nlohmann::json merged =
      nlohmann::json::parse(Tune({"--rank-summary", summary, "--work-dir", kExamples + "/work",
                                  "--estimate-only", "--json"})
                                .out);
  EXPECT_EQ(merged["time_unit"], "ns");
  EXPECT_EQ(merged["stamp_unit"], nullptr);
}

// A training step's span as PyTorch's profiler writes it, on pid 1.
std::string StepSpan(int step, uint64_t start, uint64_t end, int tid) {
  return R"({"name": "ProfilerStep#)" + std::to_string(step) +
         R"(", "cat": "user_annotation", "ph": "X", "ts": )" + std::to_string(start) +
         R"(, "dur": )" + std::to_string(end - start) + R"(, "pid": 1, "tid": )" +
         std::to_string(tid) + "}";
}

// Six training steps of a trace, each a ProfilerStep#N span around three
// gradient-ready events and three convolutions; `loop_and_model`: the
// events carry args.loop and args.model_name.
std::string StepTrace(bool loop_and_model) {
  std::string events;
  uint64_t ts = 1000;
  const auto add = [&events](const std::string &event) {
    events += (events.empty() ? "" : ",\n") + event;
  };
  for (int step = 2; step <= 7; ++step) {
    const uint64_t start = ts;
    std::vector<std::string> body;
    const std::string args =
        loop_and_model ? R"(, "args": {"loop": )" + std::to_string(step) + R"(, "model_name": "m"})"
                       : "";
    for (int k = 0; k < 3; ++k) {
      body.push_back(R"({"name": "grad_ready", "cat": "cpu_op", "ph": "X", "ts": )" +
                     std::to_string(ts) + R"(, "dur": 2, "pid": 1, "tid": 1)" + args + "}");
      body.push_back(R"({"name": "conv", "cat": "cpu_op", "ph": "X", "ts": )" +
                     std::to_string(ts + 3) + R"(, "dur": 2, "pid": 1, "tid": 1)" + args + "}");
      ts += 20;
    }
    add(StepSpan(step, start, ts, 1));
    for (const std::string &event : body) add(event);
    ts += 5;
  }
  return "{\"traceEvents\": [\n" + events + "\n]}\n";
}

// A trace that gives no right reading names the option at fault and its
// fix, never an option of the CSV reader.
TEST_F(VemraTuneTest, TraceDiagnosesNameTheOptionAtFault) {
  const std::string with = dir_.Write("with.json", StepTrace(true));
  const std::string without = dir_.Write("without.json", StepTrace(false));
  struct Case {
    std::string profile;
    std::vector<std::string> options;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {with,
       {"--redirect", "grad_redy"},
       {"--redirect \"grad_redy\" matches no event name of the trace; the closest names: "
        "\"grad_ready\" (18 events), \"conv\" (18 events).",
        "Give --redirect a glob of the gradient-ready events' names (such as 'grad_ready')"}},
      {with,
       {},
       {"no task of the trace has op_type \"TensorRedirect\"; the closest event names: ",
        "Name the gradient-ready events with --redirect PATTERN"}},
      {with,
       {"--redirect", "grad_ready", "--where", "cat=gpu"},
       {"no task in the trace: --where left out every event that could be a task (42 filtered "
        "out)",
        "--where cat=gpu filtered out 42 events: check its PATH=VALUE"}},
      {without,
       {"--redirect", "grad_ready"},
       {"has the loop field (looked for \"args.loop\"); 42 events without it skipped",
        "The trace marks its training steps with 6 ProfilerStep#N spans: --loop-span "
        "'ProfilerStep#*' takes the loops from them."}},
      {without,
       {"--redirect", "grad_ready", "--loop-span", "ProfilerStep#*"},
       {"no model_name (looked for \"args.model_name\")",
        "Give every task the model's name with --set model_name=NAME"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--profile", c.profile, "--estimate-only"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult run = Tune(args);
    EXPECT_NE(run.status, 0) << run.err;
    for (const std::string &message : c.messages) {
      EXPECT_THAT(run.err, HasSubstr(message)) << ::testing::PrintToString(c.options);
    }
    EXPECT_THAT(run.err, Not(HasSubstr("--column"))) << run.err;
  }
  // With the fixes the diagnoses name, the trace is read.
  const RunResult fixed = Tune({"--profile", without, "--estimate-only", "--redirect", "grad_ready",
                                "--loop-span", "ProfilerStep#*", "--set", "model_name=m"});
  EXPECT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_THAT(fixed.out, HasSubstr("6 loops, 3 gradients"));
}

// A PyTorch profiler export as it comes (the README's worked example): one
// ProfilerStep#N span per training step on the CPU process, the gradient-
// ready events of the parameters under one name, kernels on the GPU's
// process, metadata and a counter.
std::string TorchTrace() {
  std::string events =
      R"({"name": "process_name", "ph": "M", "pid": 1, "args": {"name": "python"}},)"
      "\n"
      R"({"name": "process_name", "ph": "M", "pid": 0, "args": {"name": "GPU 0"}})";
  const auto add = [&events](const std::string &event) { events += ",\n" + event; };
  uint64_t ts = 1000;
  for (int step = 2; step <= 6; ++step) {
    const uint64_t start = ts;
    std::vector<std::string> body;
    body.push_back(R"({"name": "aten::convolution_backward", "cat": "cpu_op", "ph": "X", "ts": )" +
                   std::to_string(ts + 1) + R"(, "dur": 4, "pid": 1, "tid": 11})");
    ts += 10;
    for (int k = 0; k < 3; ++k) {
      body.push_back(
          R"({"name": "torch::autograd::AccumulateGrad", "cat": "cpu_op", "ph": "X", "ts": )" +
          std::to_string(ts) + R"(, "dur": 2, "pid": 1, "tid": 12})");
      body.push_back(R"({"name": "void at::native::kernel", "cat": "kernel", "ph": "X", "ts": )" +
                     std::to_string(ts + 1) + R"(, "dur": 3, "pid": 0, "tid": 7})");
      ts += 20 * (k + 1) + (step % 2);
    }
    body.push_back(R"({"name": "[memory]", "ph": "C", "ts": )" + std::to_string(ts) +
                   R"(, "pid": 1, "args": {"Total Allocated": 1024}})");
    ts += 10;
    add(StepSpan(step, start, ts, 11));
    for (const std::string &event : body) add(event);
    ts += 5;
  }
  return "{\"schemaVersion\": 1, \"traceEvents\": [\n" + events + "\n], \"traceName\": \"x\"}\n";
}

// A DDP job's export as Debian's PyTorch writes it (a bare array, no "cat",
// empty "args"): per step four gradients, each ready inside its wrapper,
// two buckets of two; the first bucket's all-reduce runs on gloo's thread 2
// during the backward pass (800 us), the second's on thread 3 after it
// (500 us). Without communication, no launches and no all-reduces.
// `lag` us makes the rank late with its last gradient and the all-reduce it
// launches; `wait` us makes its second all-reduce wait that long for a late
// rank (both leave it at the same moment).
std::string DdpTrace(bool communication, uint64_t lag = 0, uint64_t wait = 0) {
  std::string events;
  const auto add = [&events](const std::string &name, uint64_t ts, uint64_t dur, int tid) {
    if (!events.empty()) events += ",\n";
    events += R"({"name": ")" + name + R"(", "ph": "X", "ts": )" + std::to_string(ts) +
              R"(, "dur": )" + std::to_string(dur) + R"(, "tid": )" + std::to_string(tid) +
              R"(, "pid": "CPU functions", "args": {}})";
  };
  uint64_t ts = 1000;
  for (int step = 2; step <= 7; ++step) {
    const uint64_t start = ts;
    add("ProfilerStep#" + std::to_string(step), start, 9000, 1);
    ts += 2000;  // the forward pass
    for (int k = 0; k < 4; ++k) {
      add("autograd::engine::evaluate_function: torch::autograd::AccumulateGrad", ts, 5, 1);
      add("torch::autograd::AccumulateGrad", ts + 1, 1, 1);
      if (communication && k % 2 == 1) {
        add("c10d::allreduce_", ts + 3, 1, 1);
        add("gloo:all_reduce", ts + 4, k == 1 ? 800 : 500 + wait, k == 1 ? 2 : 3);
      }
      ts += k == 2 ? 1000 + lag : 1000;
    }
    ts = start + 10000;
  }
  return "[\n" + events + "\n]\n";
}

TEST_F(VemraTuneTest, ADdpExportTeachesTheCommModelAndRecommendsACap) {
  const std::string trace = dir_.Write("ddp.trace.json", DdpTrace(true));
  const std::string baseline = dir_.Write("nocomm.trace.json", DdpTrace(false));
  const std::string work = dir_.MakeDir("ddp-work");
  std::string summary = "trace_node_name,group_name,data_type,gradient_size(byte),graph_id\n";
  for (int k = 0; k < 4; ++k) {
    summary += "torch::autograd::AccumulateGrad#" + std::to_string(k) + ",ddp,float32,1048576," +
               "pytorch\n";
  }
  vemra_test::WriteFile(work + "/gradient_summary.csv", summary);
  const std::vector<std::string> args = {
      "--profile",       trace,    "--work-dir",         work,
      "--estimate-only", "--plan", "--baseline-profile", baseline};
  std::vector<std::string> json_args = args;
  json_args.push_back("--json");
  const RunResult run = Tune(json_args);
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  // What to set comes first, after the schema and the status.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(run.out);
  ASSERT_GE(ordered.size(), 3u);
  EXPECT_EQ(std::next(ordered.begin(), 2).key(), "recommendation");
  const nlohmann::json &rec = report["recommendation"];
  for (const char *key : {"bucket_cap_mb", "first_bucket_mb", "predicted_exposed",
                          "default_exposed", "predicted_step_saving", "within_error"}) {
    EXPECT_TRUE(rec.contains(key)) << key;
  }
  EXPECT_EQ(rec["first_bucket_mb"], 1);
  EXPECT_EQ(report["plan"]["comm_model"]["source"], "trace");
  const nlohmann::json &learned = report["plan"]["comm_from_trace"];
  EXPECT_EQ(learned["channels"], 2);
  EXPECT_EQ(learned["overlap"]["samples"], 6);
  EXPECT_EQ(learned["after"]["samples"], 6);
  EXPECT_NEAR(learned["overlap"]["b"].get<double>(), 800e3 / (2 << 20), 1e-9);  // in proportion
  EXPECT_NEAR(learned["after"]["b"].get<double>(), 500e3 / (2 << 20), 1e-9);
  EXPECT_EQ(learned["slowdown"]["with_baseline"], true);
  EXPECT_EQ(learned["baseline_profile"], baseline);
  // The run's own layout reproduces what it measured: the second all-reduce
  // starts 2 us after the last gradient is ready, which the model does not
  // know of.
  ASSERT_EQ(learned["reproductions"].size(), 1u);
  const nlohmann::json &own = learned["reproductions"][0];
  EXPECT_EQ(own["measured"]["exposed"], report["measured"]["exposed_median"]);
  EXPECT_EQ(own["measured"]["exposed"], 502000);
  EXPECT_EQ(own["predicted"]["exposed"], 500000);
  EXPECT_EQ(report["measured"]["predicted_exposed"], 500000);
  EXPECT_EQ(own["measured"]["step"], 9000000);
  ASSERT_EQ(learned["layouts"].size(), 4u);  // 1, 5, 25 and 100 MiB
  EXPECT_EQ(learned["layouts"][0]["name"], "ddp_1048576");

  const RunResult text = Tune(args);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out,
              HasSubstr("communication learned from the trace (2 all-reduces in flight, as the "
                        "trace shows):\n  one rank read: "));
  EXPECT_THAT(text.out, HasSubstr("\n  overlapping the backward pass: a = 0.000 ms"));
  EXPECT_THAT(text.out, HasSubstr("  recommendation: "));
  EXPECT_THAT(text.out, HasSubstr("  the plan predicts 500000 ns exposed for the same buckets"));

  // The options of the learned model, checked.
  const std::string table = dir_.Write("comm.csv", "bytes,time_us\n1000,10\n2000,20\n");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--plan", "--comm-table", table, "--calibrate", baseline},
       "--comm-table excludes --calibrate"},
      {{"--plan", "--ranks", "4", "--calibrate", baseline},
       "--calibrate: only with the comm model learned from the trace, not with the ring "
       "model's options"},
      {{"--plan", "--comm-channels", "0"},
       "--comm-channels: \"0\" is not a channel count from 1 to 1024"},
      {{"--calibrate", trace}, "--calibrate requires --plan"},
      {{"--plan", "--calibrate", kExamples + "/profile.csv"},
       "--calibrate: " + kExamples + "/profile.csv is not a PyTorch profiler export"},
      {{"--plan", "--calibrate", baseline},
       "--calibrate: " + baseline + " holds no all-reduces to learn from"},
      {{"--plan", "--calibrate", trace},
       "--profile " + trace + " and --calibrate " + trace + " are one file"},
  };
  for (const auto &[extra, message] : cases) {
    std::vector<std::string> bad = {"--profile", trace, "--work-dir", work, "--estimate-only"};
    bad.insert(bad.end(), extra.begin(), extra.end());
    const RunResult refused = Tune(bad);
    EXPECT_EQ(refused.status, 2) << message;
    EXPECT_THAT(refused.err, HasSubstr(message));
  }
  // A profile at another layout calibrates too, and is reproduced.
  const std::string again = dir_.Write("ddp-again.trace.json", DdpTrace(true));
  std::vector<std::string> calibrated = json_args;
  calibrated.insert(calibrated.end(), {"--calibrate", again, "--comm-channels", "1"});
  const RunResult both = Tune(calibrated);
  ASSERT_EQ(both.status, 0) << both.err;
  const nlohmann::json two = nlohmann::json::parse(both.out)["plan"]["comm_from_trace"];
  EXPECT_EQ(two["channels"], 1);
  EXPECT_EQ(two["channels_given"], true);
  EXPECT_EQ(two["reproductions"].size(), 2u);
  EXPECT_EQ(two["overlap"]["samples"], 12);

  // Beside a rank 300 us late at the end, the tuned rank's second all-reduce
  // ran 800 us: the lines keep its 500 us of work, and the late rank is
  // replayed in its own layout.
  const std::string waiting = dir_.Write("rank0.trace.json", DdpTrace(true, 0, 300));
  const std::string late = dir_.Write("rank1.trace.json", DdpTrace(true, 300, 0));
  const std::vector<std::string> ranks = {"--profile",       waiting, "--profile",  late,
                                          "--tune-from",     "0",     "--work-dir", work,
                                          "--estimate-only", "--plan"};
  std::vector<std::string> ranks_json = ranks;
  ranks_json.push_back("--json");
  const RunResult peers = Tune(ranks_json);
  ASSERT_EQ(peers.status, 0) << peers.err;
  const nlohmann::json beside = nlohmann::json::parse(peers.out)["plan"]["comm_from_trace"];
  EXPECT_EQ(beside["peers"]["ranks"], 1);
  EXPECT_EQ(beside["peers"]["loops"], 6);
  EXPECT_EQ(beside["peers"]["lag_median"], 300000);
  // The 300 us came after 1.6 ms of all-reduces beside the backward pass.
  EXPECT_NEAR(beside["peers"]["lag_growth"].get<double>(), 0.3 / 1.6, 1e-9);
  EXPECT_NEAR(beside["after"]["b"].get<double>(), 500e3 / (2 << 20), 1e-9);
  EXPECT_EQ(beside["reproductions"][0]["measured"]["exposed"], 802000);
  EXPECT_EQ(beside["reproductions"][0]["predicted"]["exposed"], 800000);
  const RunResult alone =
      Tune({"--profile", waiting, "--work-dir", work, "--estimate-only", "--plan", "--json"});
  ASSERT_EQ(alone.status, 0) << alone.err;
  const nlohmann::json single = nlohmann::json::parse(alone.out)["plan"]["comm_from_trace"];
  EXPECT_EQ(single["peers"]["ranks"], 0);
  EXPECT_NEAR(single["after"]["b"].get<double>(), 800e3 / (2 << 20), 1e-9);
  const RunResult peers_text = Tune(ranks);
  EXPECT_THAT(peers_text.out, HasSubstr("  1 other rank set beside this one by the all-reduces' "
                                        "ends in 6 loops: the last rank's backward pass ended "
                                        "0.30 ms later (median), growing by 0.188 ns "
                                        "per ns of all-reduce beside it\n"));
  EXPECT_THAT(Tune({"--profile", waiting, "--work-dir", work, "--estimate-only", "--plan"}).out,
              HasSubstr("  one rank read: an all-reduce's wait for a late rank counts as its "
                        "cost (give every rank's --profile to part the two)\n"));
}

TEST_F(VemraTuneTest, APyTorchExportIsReadWithStepSpansAndRedirectNames) {
  const std::string trace = dir_.Write("resnet.pt.trace.json", TorchTrace());
  const std::vector<std::string> args = {
      "--profile",      trace,          "--loop-span",
      "ProfilerStep#*", "--redirect",   "torch::autograd::AccumulateGrad",
      "--set",          "model_name=7", "--estimate-only"};
  std::vector<std::string> json_args = args;
  json_args.push_back("--json");
  const RunResult run = Tune(json_args);
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["loop_numbers"], nlohmann::json::parse("[2,3,4,5,6]"));
  EXPECT_EQ(report["join_skipped"], true);
  EXPECT_EQ(report["skipped_events"],
            nlohmann::json::parse(R"({"no_loop": 0, "outside_spans": 15, "unmatched_end": 0,
                                      "no_duration": 0, "filtered_out": 0, "in_rank_summary": 0})"));
  ASSERT_EQ(report["gradients"].size(), 3u);
  // The gradient-ready events start 20 and 40 us apart (one more in odd
  // steps) and last 2 us; without the three largest of five, the trimmed
  // means are the even steps' gaps.
  const uint64_t gaps[] = {0, 18000, 38000};
  for (size_t k = 0; k < 3; ++k) {
    const nlohmann::json &g = report["gradients"][k];
    EXPECT_EQ(g["op_name"], "torch::autograd::AccumulateGrad#" + std::to_string(k));
    EXPECT_EQ(g["gradient_size"], nullptr);
    if (k > 0) {
      EXPECT_EQ(g["time"], gaps[k]) << k;
    }
  }
  EXPECT_THAT(report["notes"].dump(), HasSubstr("named <name>#<k>"));

  const RunResult table = Tune(args);
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("skipped trace events: 15 (outside every loop span 15)\n"));
  EXPECT_THAT(table.out, HasSubstr("the join with the gradient summary was skipped (no sizes)"));

  // A summary that names the numbered gradients gives their sizes.
  const std::string work = dir_.MakeDir("work");
  std::string summary = "graph_id,trace_node_name,group_name,data_type,gradient_size(byte)\n";
  for (int k = 0; k < 3; ++k) {
    // The model name 7 was set on the command line and has to match the graph_id here. The trace
    // has one name for all three events, so the summary uses the numbered names that the tool
    // gives them. The sizes are 1024, 2048 and 3072.
    summary += "7,torch::autograd::AccumulateGrad#" + std::to_string(k) + ",g,float32," +
               std::to_string(1024 * (k + 1)) + "\n";
  }
  vemra_test::WriteFile(work + "/gradient_summary.csv", summary);
  json_args.insert(json_args.end(), {"--work-dir", work});
  const RunResult joined = Tune(json_args);
  ASSERT_EQ(joined.status, 0) << joined.err;
  const nlohmann::json sized = nlohmann::json::parse(joined.out);
  EXPECT_EQ(sized["join_skipped"], false);
  EXPECT_EQ(sized["gradients"][2]["gradient_size"], 3072);

  // Options of the other format are refused, not ignored.
  const RunResult csv = Tune({"--profile", kExamples + "/profile.csv", "--estimate-only",
                              "--loop-span", "ProfilerStep#*"});
  EXPECT_EQ(csv.status, 2);
  EXPECT_THAT(csv.err, HasSubstr("--loop-span read traces, and " + kExamples +
                                 "/profile.csv is a CSV profile"));
  const RunResult no_work_dir = Tune({"--profile", trace, "--dry-run"});
  EXPECT_EQ(no_work_dir.status, 2);
  EXPECT_THAT(no_work_dir.err, HasSubstr("--work-dir is required"));
}

// A stream whose first bytes begin no trace ends the read at once; one that
// begins one is held up to --max-input. The tool runs with 256 MiB of address
// space, which reading on would pass.
TEST_F(VemraTuneTest, EndlessStreamsAreRefusedWithoutGrowingMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#endif
  if (std::string(VEMRA_TUNE_LAUNCHER).size() > 0) GTEST_SKIP() << "the emulator needs the room";
  std::signal(SIGPIPE, SIG_IGN);
  const auto run_limited = [&](std::vector<std::string> args, const std::string &head,
                               const std::string &block) {
    args.insert(args.begin(), VEMRA_TUNE_PATH);
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const std::string out = dir_.Path("stdout");
    const std::string err = dir_.Path("stderr");
    const pid_t pid = fork();
    if (pid == 0) {
      const rlimit limit = {size_t{256} << 20, size_t{256} << 20};
      dup2(fds[0], 0);
      close(fds[1]);
      dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      if (setrlimit(RLIMIT_AS, &limit) == 0) execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[0]);
    std::thread writer([&] {
      if (write(fds[1], head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
        while (write(fds[1], block.data(), block.size()) > 0) {
        }
      }
      close(fds[1]);
    });
    const RunResult run = Reap(pid);
    writer.join();
    return run;
  };
  const std::vector<std::string> estimate = {"--profile", "-", "--estimate-only", "--json"};
  std::vector<std::string> zeros = {"--profile", "/dev/zero", "--format", "trace",
                                    "--estimate-only"};
  const RunResult dev_zero = run_limited(zeros, "", "");
  EXPECT_EQ(dev_zero.status, 2);
  EXPECT_THAT(dev_zero.err,
              HasSubstr("bad profile: /dev/zero:1:1: a trace is a JSON object or array; this "
                        "starts with byte 0x00"));
  const RunResult brackets = run_limited(estimate, "", std::string(65536, '['));
  EXPECT_EQ(brackets.status, 2);
  EXPECT_EQ(nlohmann::json::parse(brackets.out)["error"], "profile_unreadable");
  EXPECT_THAT(brackets.err, HasSubstr("event 0 at byte 1: an event is a JSON object"));
  std::vector<std::string> limited = estimate;
  limited.insert(limited.end(), {"--max-input", "16MiB"});
  const RunResult deep =
      run_limited(limited, "{\"traceEvents\": [], \"a\": ", std::string(65536, '['));
  EXPECT_EQ(deep.status, 2);
  EXPECT_EQ(nlohmann::json::parse(deep.out)["error"], "profile_too_large");
  EXPECT_THAT(deep.err,
              HasSubstr("more than 16MiB to hold in memory, the most --max-input allows"));
}

// Files of a tune bank directory other than the fusion library file and a
// lock file: what a run left behind.
std::set<std::string> Leftovers(const std::string &bank) {
  std::set<std::string> names = vemra_test::DirectoryEntries(bank);
  names.erase(kBankFile);
  // The history journal is a regular product of a write, like the bank itself, and not something
  // left behind.
  names.erase(kSoc + "_gradient_fusion.history.jsonl");
  for (auto it = names.begin(); it != names.end();) {
    // erase() returns the iterator after the removed element, so the loop advances in either
    // branch without touching an invalid one.
    it = it->find("lock") != std::string::npos ? names.erase(it) : std::next(it);
  }
  return names;
}

// A bank of `entries` measured entries m0, m1, ...
std::string LargeBank(int entries) {
  std::string large = "[";
  for (int i = 0; i < entries; ++i) {
    // Arrays of the example's length, which a retune takes.
    large += std::string(i > 0 ? "," : "") + R"({"modelname":"m)" + std::to_string(i) +
             R"(","modelvalue":{"gradientSize":[1,2,3,4,5,6,7,8,9,10],)" +
             R"("gradientTime":[10,9,8,7,6,5,4,3,2,1]}})";
  }
  return large + "]";
}

// A retune of a large bank, stopped while the replacement file is written:
// SIGKILL leaves the old or the new file; SIGTERM waits for the write and
// leaves the new file and no replacement file.
TEST_F(VemraTuneTest, KilledRetuneLeavesTheOldOrTheNewFile) {
  const std::string large = LargeBank(10000);
  std::vector<std::string> args = ExampleArgs();
  args.push_back("--retune");
  vemra_test::WriteFile(bank_file_, large);
  ASSERT_EQ(Tune(args).status, 0);
  // What a complete run makes of `large`. The killed runs below start from the same bytes, so
  // their result has to equal one of these two strings; anything else is a file written in part.
  const std::string tuned = ReadFile(bank_file_);
  ASSERT_NE(tuned, large);

  // The replacement is an unnamed file until an instant before the rename,
  // so the signals come at moments spread over a whole run instead.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Tune(args).status, 0);
  const auto run_time = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  // A fixed seed gives the same delays for the same measured run time. How they fall within the
  // tool's work still depends on the machine.
  std::mt19937 random(20261223);
  for (const int signal_number : {SIGKILL, SIGTERM}) {
    size_t tuned_runs = 0;
    for (int attempt = 0; attempt < 40; ++attempt) {
      vemra_test::WriteFile(bank_file_, large);
      const pid_t pid = Spawn(args);
      std::uniform_int_distribution<long> delay(0, run_time.count());
      // From 0 up to the length of a whole run, so some signals come before the write and some
      // after it. A run that has already ended is still unreaped, and the signal does nothing to
      // it.
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      kill(pid, signal_number);
      const RunResult run = Reap(pid);
      const std::string after = ReadFile(bank_file_);
      EXPECT_TRUE(after == large || after == tuned) << "torn file after signal " << signal_number;
      // For the line printed below and not checked: how many runs get through depends on timing,
      // and a bound on it would make the test fail at random.
      tuned_runs += after == tuned ? 1 : 0;
      if (signal_number == SIGKILL) {
        // Only a kill between naming the replacement and the rename leaves
        // it; the next update removes it.
        for (const std::string &name : Leftovers(bank_)) unlink((bank_ + "/" + name).c_str());
      } else {
        // A termination during the write waits for its end.
        EXPECT_TRUE(Leftovers(bank_).empty());
        // Either the signal ended the tool, which Reap() gives as 143, or the tool had finished
        // before the signal came and returned 0. A third status would mean that an interrupted run
        // ended as some other failure.
        EXPECT_TRUE(run.status == 128 + SIGTERM || run.status == 0) << run.err;
      }
    }
    std::printf("signal %d: %zu of 40 runs left the tuned file\n", signal_number, tuned_runs);
  }
}

// A write of the tune bank that fails (here: a file size limit of one byte,
// which root cannot write past either) is reported as the bank's failure,
// and the file keeps its bytes.
TEST_F(VemraTuneTest, ABankThatCannotBeWrittenKeepsItsContent) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // A write beyond the file size limit raises SIGXFSZ, whose default action ends the process.
  // Ignored, it turns into the error "File too large" that the tool has to report. Spawn() does
  // not reset this signal, so the state passes on.
  const sighandler_t previous_handler = signal(SIGXFSZ, SIG_IGN);  // inherited by the tool
  rlimit previous_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  rlimit one_byte = previous_limit;
  // Only the soft limit is lowered. A process may raise it again up to the hard one without
  // privileges, and this is how the old limit comes back below.
  one_byte.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &one_byte), 0);
  // The child takes the limit and the ignored signal with it at the fork, so both can be restored
  // here straight away. Standard error goes to a pipe because a file could not take more than one
  // byte under this limit.
  const pid_t pid = Spawn(ExampleArgs(), "", {}, fds[1]);
  setrlimit(RLIMIT_FSIZE, &previous_limit);
  signal(SIGXFSZ, previous_handler);
  // The parent's copy of the write end has to go before the read loop. As long as it were open,
  // read() would wait for more data after the tool had ended.
  close(fds[1]);
  std::string err;
  char buffer[4096];
  // Read to the end before the tool is waited for. A tool that fills the pipe blocks until it is
  // emptied, and waiting for it first could then take forever.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) err.append(buffer, n);
  close(fds[0]);
  const RunResult run = Reap(pid);
  EXPECT_EQ(run.status, 3) << err;
  EXPECT_THAT(err, HasSubstr("[Write][File]write file["));
  EXPECT_THAT(err, HasSubstr("the fusion library file " + bank_file_ + " was not tuned"));
  EXPECT_THAT(err, HasSubstr("The file holds its previous content."));
  EXPECT_THAT(err, HasSubstr("File too large"));
  EXPECT_EQ(ReadFile(bank_file_), original_bank_);
  EXPECT_TRUE(Leftovers(bank_).empty());
}

// The tuning stands when only the page cannot be written (a device that is
// full): the JSON report says so, with the exit status the run ends with.
TEST_F(VemraTuneTest, APageThatCannotBeWrittenIsInTheJsonReport) {
  const std::string page = "/dev/full";
  std::vector<std::string> args = ExampleArgs();
  args.insert(args.end(), {"--json", "--html", page});
  const RunResult run = Tune(args);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_THAT(run.err, HasSubstr("cannot write the report page " + page));
  const nlohmann::json report = nlohmann::json::parse(run.out);
  // "ok" tells of the tuning and "exit_status" of the run as a whole. The two entries are in the
  // bank, so a script that sees status 3 can learn from the report that it need not tune again.
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["exit_status"], 3);
  EXPECT_EQ(report["html_page"], page);
  EXPECT_THAT(report["html_page_error"].get<std::string>(),
              HasSubstr("cannot write the report page " + page + ": No space left"));
  EXPECT_EQ(report["patched_entries"], 2);
  EXPECT_NE(ReadFile(bank_file_), original_bank_);

  // The last argument is the page's path, so this repeats the run with a file that can be written.
  // The bank is already tuned by then, and the status is 0 although no entry is waiting.
  args.back() = dir_.Path("report.html");
  const nlohmann::json written = nlohmann::json::parse(Tune(args).out);
  EXPECT_EQ(written["exit_status"], 0);
  EXPECT_EQ(written["html_page_error"], nullptr);
}

// A profile larger than the memory the process may use (ulimit -v) is a
// diagnosis, not an abort: the reader's threads end before the message.
TEST_F(VemraTuneTest, AProfileBeyondTheMemoryLimitIsADiagnosis) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#endif
  if (std::string(VEMRA_TUNE_LAUNCHER).size() > 0) GTEST_SKIP() << "the emulator needs the room";
  // Every task a redirect task: the tuning keeps each of them.
  std::string profile = "loop,model_name,op_name,op_type,task_start_time,task_end_time\n";
  for (int loop = 0; loop < 4; ++loop) {
    for (int i = 0; i < 100000; ++i) {
      // Row 1001 of loop 2 is "2,m,op1,TensorRedirect,2000010010,2000010015". Each task ends 5
      // units before the next one starts and there are four loops, so the profile passes the
      // checks on overlap and loop count. Its 400000 rows are the one thing wrong with it.
      const uint64_t start = loop * 1000000000ull + i * 10ull;
      profile += std::to_string(loop) + ",m,op" + std::to_string(i % 1000) + ",TensorRedirect," +
                 std::to_string(start) + "," + std::to_string(start + 5) + "\n";
    }
  }
  const std::string path = dir_.Write("large.csv", profile);
  const std::string out = dir_.Path("stdout");
  const std::string err = dir_.Path("stderr");
  std::vector<std::string> args = ExampleArgs(path);
  // Forked here and not through Spawn(), since the memory limit must be set between the fork and
  // the exec. The output goes to the files that Reap() reads.
  args.insert(args.begin(), VEMRA_TUNE_PATH);
  args.push_back("--json");
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit = {size_t{32} << 20, size_t{32} << 20};
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    if (setrlimit(RLIMIT_AS, &limit) == 0) execv(argv[0], argv.data());
    _exit(127);
  }
  const RunResult run = Reap(pid);
  ASSERT_EQ(run.status, 2) << run.err;
  EXPECT_THAT(run.err, HasSubstr("vemra-tune: the profile " + path +
                                 " does not fit in the memory this process may use"));
  EXPECT_EQ(nlohmann::json::parse(run.out)["error"], "profile_too_large");
  EXPECT_EQ(ReadFile(bank_file_), original_bank_);
}

// The normalised copy of a CRLF summary is the tool's one temporary thing:
// a signal while it exists removes it and ends the tool by that signal.
TEST_F(VemraTuneTest, SignalsLeaveNoTemporaryCopy) {
  const std::string work = dir_.MakeDir("work");
  vemra_test::WriteFile(work + "/gradient_summary.csv",
                        EditLines(ReadFile(kExamples + "/work/gradient_summary.csv"),
                                  [](const std::string &line, size_t) {
                                    // EditLines() adds the line feed after what it is given, so
                                    // appending a carriage return gives CRLF line ends.
                                    return std::vector<std::string>{line + "\r"};
                                  }));
  const std::string tmp = dir_.MakeDir("tmp");
  for (const bool dry_run : {true, false}) {
    std::vector<std::string> args = {"--profile",     kExamples + "/profile.csv",
                                     "--work-dir",    work,
                                     "--tune-bank",   bank_,
                                     "--soc-version", kSoc,
                                     "--log-level",   "debug"};
    if (dry_run) args.push_back("--dry-run");
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      // A small pipe that nobody reads: the debug lines fill it and the
      // tool waits in a write while the copy exists.
      int fds[2];
      // Close-on-exec leaves the tool with the pipe only as its standard error and not with
      // descriptors of its own for either end.
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      fcntl(fds[1], F_SETPIPE_SZ, 4096);
      const pid_t pid = Spawn(args, "", {}, fds[1]);
      close(fds[1]);
      // Polls until the copy exists, so the signal cannot come too early. waitpid() with WNOHANG
      // gives 0 while the tool is running; any other value means that it ended without being
      // caught at this point, and the loop would have no end.
      while (vemra_test::DirectoryEntries(tmp).empty()) {
        ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "ended before its copy was made";
      }
      kill(pid, signal_number);
      const RunResult run = Reap(pid);
      // Closed after the tool was reaped. Had the read end gone earlier, the blocked write would
      // fail with SIGPIPE, and the tool would end by that signal instead of the one sent.
      close(fds[0]);
      EXPECT_EQ(run.status, 128 + signal_number);
      EXPECT_TRUE(vemra_test::DirectoryEntries(tmp).empty()) << signal_number;
      EXPECT_EQ(ReadFile(bank_file_), original_bank_);
    }
    // Standard error is a pipe already closed (as `2>&1 | head -1` ends up).
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Without a reader the tool's first write to standard error raises SIGPIPE, whose default
    // action Spawn() has restored. The copy has to be removed on this way out too.
    close(fds[0]);
    const RunResult run = Reap(Spawn(args, "", {}, fds[1]));
    close(fds[1]);
    EXPECT_EQ(run.status, 128 + SIGPIPE);
    EXPECT_TRUE(vemra_test::DirectoryEntries(tmp).empty());
    EXPECT_EQ(ReadFile(bank_file_), original_bank_);
  }
}

TEST_F(VemraTuneTest, UsageErrorsExitWithTwo) {
  const std::string profile = kExamples + "/profile.csv";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--profile", profile},
      {"--work-dir", kExamples + "/work"},
      {"--profile", profile, "--work-dir", ".", "--log-level", "loud"},
      {"--profile", profile, "--work-dir", ".", "--frobnicate"},
      {"--profile", profile, "--work-dir", ".", "extra"},
      {"--profile", "-", "--profile", "-", "--work-dir", kExamples + "/work"},
      {"--profile", profile, "--work-dir", ".", "--estimate-only", "--dry-run"},
      {"--profile", profile, "--work-dir", ".", "--entry"},
  };
  for (const auto &args : cases) {
    const RunResult run = Tune(args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(run.err, "");
    EXPECT_EQ(run.out, "");
  }
  // Values that are refused with what is wrong with them.
  const std::pair<std::vector<std::string>, const char *> values[] = {
      {{"--straggler-threshold", "nan"}, "\"nan\" is not a threshold: it needs a number"},
      {{"--straggler-threshold", "-1"}, "\"-1\" is not a threshold: it needs a number"},
      {{"--delimiter", "\""}, "the double quote encloses fields; it cannot separate them"},
      {{"--delimiter", ";;"}, "\";;\" is not one character (or tab)"},
      {{"--html", ""}, "--html: the file name is empty"},
      {{"--top", "-1"}, "--top: \"-1\" is not a count of 0 or more"},
      {{"--workdir", "x"}, "unknown option --workdir; did you mean --work-dir?"},
      {{"--columns", "time,sizes"}, "\"sizes\" is not a column (did you mean size?)"},
      {{"--color", "blue"}, "--color"},
      {{"--quiet", "--json"}, "--quiet"},
  };
  for (const auto &value : values) {
    std::vector<std::string> args = ExampleArgs();
    args.insert(args.end(), value.first.begin(), value.first.end());
    const RunResult run = Tune(args);
    EXPECT_EQ(run.status, 2) << value.second;
    EXPECT_THAT(run.err, HasSubstr(value.second));
    EXPECT_EQ(ReadFile(bank_file_), original_bank_);
  }
}

// A file in two roles: two outputs that would overwrite each other, an
// output that would destroy an input or the tune bank, and one input given
// twice (here under another name and as a hard link). Each is a usage error
// that names both, before anything is read or written.
TEST_F(VemraTuneTest, AFileInTwoRolesIsAUsageError) {
  const std::string profile = dir_.Write("p.csv", ReadFile(kExamples + "/profile.csv"));
  const std::string link = dir_.Path("link.csv");
  ASSERT_EQ(::link(profile.c_str(), link.c_str()), 0);
  const std::string work = dir_.MakeDir("work");
  const std::string summary =
      dir_.Write("work/gradient_summary.csv", ReadFile(kExamples + "/work/gradient_summary.csv"));
  const std::string out = dir_.Path("out.html");
  const std::vector<std::string> run = {"--profile",   profile, "--work-dir",    work,
                                        "--tune-bank", bank_,   "--soc-version", kSoc};
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  const Case cases[] = {
      {{"--estimate-only", "--plan", "--ranks", "8", "--latency", "5us", "--bandwidth", "25GB/s",
        "--html", out, "--plan-trace", out},
       "--html and --plan-trace name one file (" + out +
           "): the plan trace would overwrite the page; give each its own file"},
      {{"--html", profile},
       "--html " + profile + " is a profile (--profile " + profile +
           "): writing the page would destroy it; give it another file"},
      {{"--html", summary},
       "--html " + summary + " is the gradient summary (--work-dir " + work +
           "/gradient_summary.csv): writing the page would destroy it"},
      {{"--dry-run", "--html", bank_file_},
       "--html " + bank_file_ + " is the fusion library file (--tune-bank " + bank_ + "/" +
           kBankFile + "): writing the page would destroy it"},
      {{"--profile", dir_.path() + "/./p.csv"},
       "--profile " + profile + " and --profile " + dir_.path() +
           "/./p.csv are one file (the same device and inode): it would count as two ranks"},
      {{"--profile", link}, "--profile " + profile + " and --profile " + link + " are one file"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = run;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("--json");
    const RunResult result = Tune(args);
    EXPECT_EQ(result.status, 2) << c.message << "\n" << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    const nlohmann::json document = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_EQ(document.value("error", ""), "usage") << result.out;
  }
  // A missing file given twice, or written where a missing input would be,
  // is no file in two roles: what helps is that it cannot be opened.
  for (const char *second : {"--profile", "--html"}) {
    std::vector<std::string> missing = run;
    missing[1] = dir_.Path("missing.csv");
    missing.insert(missing.end(), {second, missing[1]});
    const RunResult result = Tune(missing);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_THAT(result.err, HasSubstr(missing[1] + ": cannot open: No such file or directory"));
    EXPECT_THAT(result.err, Not(HasSubstr("one file")));
    EXPECT_THAT(result.err, Not(HasSubstr("destroy")));
    EXPECT_EQ(access(missing[1].c_str(), F_OK), -1) << "nothing was written in its place";
  }
  // Nothing was read or written: the files are as they were.
  EXPECT_EQ(ReadFile(bank_file_), original_bank_);
  EXPECT_EQ(ReadFile(profile), ReadFile(kExamples + "/profile.csv"));
  EXPECT_EQ(ReadFile(summary), ReadFile(kExamples + "/work/gradient_summary.csv"));
  EXPECT_EQ(access(out.c_str(), F_OK), -1);
}

TEST_F(VemraTuneTest, HelpAndVersion) {
  const RunResult help = Tune({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *part :
       {"--profile", "--work-dir", "--soc-version", "--tune-bank", "--log-level", "--dry-run",
        "--estimate-only", "--retune", "--entry", "--json", "--version", "task_start_time",
        "RFC 4180", "$HOME/Talvon/latest/data/zuq/custom/graph/<SOC>/", "Examples:"}) {
    EXPECT_THAT(help.out, HasSubstr(part));
  }
  // The exit statuses, one row each, in the words of the README.
  EXPECT_THAT(help.out, HasSubstr("Exit status:\n  0  success"));
  EXPECT_THAT(help.out, HasSubstr("\n  1  inputs that do not fit together"));
  EXPECT_THAT(help.out, HasSubstr("\n  2  usage error, or a profile that cannot be read"));
  EXPECT_THAT(help.out, HasSubstr("\n  3  a file or setting is missing or unreadable"));
  EXPECT_EQ(Count(help.out, "\n    vemra-tune --profile"), 5u);
  for (size_t start = 0, end; (end = help.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    EXPECT_LE(end - start, 80u) << help.out.substr(start, end - start);
  }
  const RunResult version = Tune({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, ::testing::MatchesRegex("vemra-tune [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

// The statistics of the example, worked out by hand from the jitters above.
// layer3.conv1.weight (802 + 0, 9, 2, 14, 1, 0, 11, 3 over loops 10 ... 80):
// sorted jitters 0 0 1 2 3 9 11 14, so min 802, median sorted[3] = 804, max
// 816; left out 816 (loop 40), 813 (loop 70), 811 (loop 20). The kept
// values 802 802 803 804 805 lie within 2 of the estimate 803: the library
// flags the gradient (its deviation over all loops exceeds 3), but it is
// steady relative to its size.
TEST_F(VemraTuneTest, StatisticsInTheJsonReport) {
  std::vector<std::string> args = ExampleArgs();
  args.push_back("--json");
  const RunResult run = Tune(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);

  const nlohmann::json &start = report["gradients"][0]["stats"];
  EXPECT_EQ(start["kind"], "start");
  EXPECT_EQ(start["estimate"], 3600918251u);
  // The first gradient has a start stamp and no gap. Stamps rise from loop to loop by design, so a
  // spread over them would say nothing about steadiness and is given as null.
  EXPECT_TRUE(start["sd"].is_null());
  EXPECT_TRUE(start["cv"].is_null());
  EXPECT_TRUE(start["unsteady"].is_null());

  const nlohmann::json &conv = report["gradients"][6]["stats"];
  EXPECT_EQ(conv["kind"], "gap");
  EXPECT_EQ(conv["loops"], 8);
  EXPECT_EQ(conv["kept"], 5);
  EXPECT_EQ(conv["min"], 802);
  EXPECT_EQ(conv["median"], 804);
  EXPECT_EQ(conv["max"], 816);
  EXPECT_EQ(conv["estimate"], 803);
  // The squares are taken about the estimate 803 and not about the mean. The jitters 0, 9, 2, 14,
  // 1, 0, 11, 3 less 1 have the squares 1 + 64 + 1 + 169 + 0 + 1 + 100 + 4 = 340, divided by 8 -
  // 1.
  EXPECT_NEAR(conv["sd"].get<double>(), std::sqrt(340.0 / 7), 1e-9);
  // The same about 803 for the five kept values: 1 + 1 + 0 + 1 + 4 = 7, divided by 5 - 1. Relative
  // to the estimate this is about 0.0016, far below the 0.05 at which the tool calls a gradient
  // unsteady.
  EXPECT_NEAR(conv["kept_sd"].get<double>(), std::sqrt(7.0 / 4), 1e-9);
  EXPECT_NEAR(conv["cv"].get<double>(), std::sqrt(7.0 / 4) / 803, 1e-12);
  EXPECT_EQ(conv["unsteady"], false);
  EXPECT_EQ(conv["library_unsteady"], true);
  EXPECT_EQ(conv["dropped"], nlohmann::json::parse(R"([{"value": 816, "loop": 40},
      {"value": 813, "loop": 70}, {"value": 811, "loop": 20}])"));
  EXPECT_EQ(report["gradients"][1]["stats"]["unsteady"], false);
  EXPECT_TRUE(report["gradients"][1]["spread"].is_null());

  const nlohmann::json &summary = report["summary"];
  EXPECT_EQ(summary["loops"], 8);
  EXPECT_EQ(summary["gradients"], 10);
  uint64_t total = 0;
  // Starts at 1 because position 0 is a stamp. Adding it would put 3600918251 on top of the 10841
  // units that the gaps make.
  for (size_t j = 1; j < std::size(kGradients); ++j) total += kGradients[j].time;
  EXPECT_EQ(summary["total_time"], total);
  EXPECT_EQ(summary["unsteady_gradients"], 0);
  EXPECT_EQ(summary["largest_cv"].size(), 3u);
  EXPECT_TRUE(report["ranks"].empty());
  EXPECT_TRUE(report["tuned_profile"].is_null());
}

TEST_F(VemraTuneTest, TableSummaryAndTop) {
  std::vector<std::string> args = ExampleArgs();
  args.insert(args.end(), {"--top", "2", "--dry-run"});
  const RunResult run = Tune(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("8 loops, 10 gradients; times in stamp units\n"));
  EXPECT_THAT(run.out, HasSubstr("total estimated backward time: 10841 stamp units"));
  EXPECT_THAT(run.out,
              HasSubstr("unsteady gradients: 0 of 9 (cv over the kept loop values above 0.05)\n"));
  EXPECT_THAT(run.out, HasSubstr("the JSON report holds all 10"));
  // The two largest gaps, largest first; none of the world group rows.
  EXPECT_THAT(run.out, ::testing::ContainsRegex("\n2 +TensorRedirect_layer4.conv2.weight [^\n]*\n"
                                                "4 +TensorRedirect_layer4.conv1.weight "));
  // The two largest gaps are 2417 at position 2 and 2391 at position 4, both of the head group.
  // Any row of the world group in the table would mean that --top had been passed over.
  EXPECT_EQ(Count(run.out, "hccl_world_group"), 0u);
}

// A copy of the example whose redirect task at position m of every loop
// starts extra[m] later (and every later task of the loop with it), so that
// the gap in front of it grows by exactly that much. `rename` renames one
// gradient in every loop.
// `extra(loop, m)` gives the shift per loop (its number as written).
using Shift = std::function<uint64_t(const std::string &loop, size_t position)>;
std::string ShiftedExampleBy(const Shift &extra,
                             const std::pair<std::string, std::string> &rename = {}) {
  const std::string plain = ReadFile(kExamples + "/profile.csv");
  std::string shifted;
  // Keyed by the loop as the profile writes it. A loop seen for the first time starts with
  // position 0 and shift 0, and rows of different loops may alternate, since each loop carries its
  // own count.
  std::map<std::string, std::pair<size_t, uint64_t>> loops;  // position, shift
  bool header = true;
  for (size_t start = 0, end; (end = plain.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = plain.substr(start, end - start);
    if (header) {
      shifted += line + "\n";
      header = false;
      continue;
    }
    std::vector<std::string> f;
    for (size_t at = 0, comma;; at = comma + 1) {
      comma = line.find(',', at);
      f.push_back(line.substr(at, comma - at));
      if (comma == std::string::npos) break;
    }
    auto &[position, shift] = loops[f[3]];
    if (f[5] == "TensorRedirect") {
      // The shift adds up over the loop. With 10 extra at position 1, the task at 0 stays, the
      // task at 1 moves by 10 and the gap before it grows by 10; later tasks move by the same 10
      // and keep their gaps. This needs the rows of a loop to be in time order.
      shift += extra(f[3], position);
      ++position;
      if (f[6] == rename.first) f[6] = rename.second;
    }
    // Start and end move together, so a task keeps its duration and only the distance to the task
    // before it changes.
    f[7] = std::to_string(std::stoull(f[7]) + shift);
    f[8] = std::to_string(std::stoull(f[8]) + shift);
    for (size_t i = 0; i < f.size(); ++i) shifted += (i > 0 ? "," : "") + f[i];
    shifted += "\n";
  }
  return shifted;
}

std::string ShiftedExample(const std::vector<uint64_t> &extra,
                           const std::pair<std::string, std::string> &rename = {}) {
  return ShiftedExampleBy(
      [&extra](const std::string &, size_t position) {
        // Positions beyond the list get no extra, so a caller can stop at the last value that
        // matters: {0, 10} changes gradient 1 alone. The reference to `extra` is used just during
        // the call.
        return position < extra.size() ? extra[position] : 0;
      },
      rename);
}

// Rank c is 10 % slower on half of the gradients (2, 4, 6 and 8); rank b
// spends 10 more on gradient 1. Totals: a 10841, b 10851, c 10841 + 242 +
// 239 + 80 + 147 = 11549, 6.4 % above the median (b's).
TEST_F(VemraTuneTest, SeveralRanksTuneWithTheSlowest) {
  const std::vector<uint64_t> c_extra = {0, 0, 242, 0, 239, 0, 80, 0, 147, 0};
  const std::string a = kExamples + "/profile.csv";
  const std::string b = dir_.Write("b.csv", ShiftedExample({0, 10}));
  const std::string c = dir_.Write("c.csv", ShiftedExample(c_extra));
  std::vector<std::string> args = ExampleArgs(a);
  args.insert(args.end(), {"--profile", b, "--profile", c, "--json"});
  const RunResult run = Tune(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);

  ASSERT_EQ(report["ranks"].size(), 3u);
  const uint64_t totals[] = {10841, 10851, 11549};
  const std::string files[] = {a, b, c};
  for (size_t r = 0; r < 3; ++r) {
    const nlohmann::json &rank = report["ranks"][r];
    EXPECT_EQ(rank["file"], files[r]);
    EXPECT_EQ(rank["total"], totals[r]) << r;
    EXPECT_EQ(rank["straggler"], r == 2) << r;
    EXPECT_EQ(rank["tuned"], r == 2) << r;
    EXPECT_EQ(rank["estimates"].size(), std::size(kGradients));
  }
  EXPECT_EQ(report["tuned_profile"], c);
  EXPECT_EQ(report["median_total"], 10851);
  EXPECT_EQ(report["straggler_threshold_percent"], 5.0);

  // The bank holds rank c's estimates; the report's records are c's too.
  std::vector<uint64_t> c_times;
  for (size_t j = 0; j < std::size(kGradients); ++j) {
    c_times.push_back(kGradients[j].time + c_extra[j]);
    EXPECT_EQ(report["gradients"][j]["time"], c_times.back()) << j;
    const nlohmann::json &spread = report["gradients"][j]["spread"];
    const uint64_t base = kGradients[j].time;
    const uint64_t b_time = base + (j == 1 ? 10 : 0);
    EXPECT_EQ(spread["min"], base) << j;
    EXPECT_EQ(spread["max"], std::max(b_time, c_times.back())) << j;
    const size_t slowest = c_extra[j] > 0 ? 2 : j == 1 ? 1 : 0;
    EXPECT_EQ(spread["slowest_rank"], slowest) << j;
  }
  const nlohmann::json after = nlohmann::json::parse(ReadFile(bank_file_));
  EXPECT_EQ(after[0]["modelvalue"]["gradientTime"], nlohmann::json(c_times));

  // The library's lines are those of one run: the analyses of the ranks are
  // silent, the tuning of c speaks.
  EXPECT_EQ(Count(run.err, "standard deviation:"), 1u) << run.err;

  // A stricter threshold makes nobody a straggler but still tunes with c.
  vemra_test::WriteFile(bank_file_, original_bank_);
  args.insert(args.end(), {"--straggler-threshold", "7%", "--dry-run"});
  const nlohmann::json lenient = nlohmann::json::parse(Tune(args).out);
  EXPECT_EQ(lenient["ranks"][2]["straggler"], false);
  EXPECT_EQ(lenient["tuned_profile"], c);

  // The table names the straggler and the tuned file.
  args = ExampleArgs(a);
  args.insert(args.end(), {"--profile", b, "--profile", c, "--dry-run"});
  const RunResult table = Tune(args);
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, ::testing::ContainsRegex("rank 2 +" + c +
                                                  " +total 11549 stamp units +"
                                                  "\\+6\\.4 % +straggler, slowest\n"));
  EXPECT_THAT(table.out, HasSubstr("tuned (dry run) with " + c + " (rank 2, the slowest"));
}

TEST_F(VemraTuneTest, RanksWithDifferentGradientsAreRefused) {
  const std::string a = kExamples + "/profile.csv";
  const std::string b =
      dir_.Write("b.csv", ShiftedExample({}, {"TensorRedirect_layer4.bn2.gamma", "other"}));
  std::vector<std::string> args = ExampleArgs(a);
  args.insert(args.end(), {"--profile", b, "--json"});
  const RunResult run = Tune(args);
  EXPECT_EQ(run.status, 1) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["error"], "rank_mismatch");
  EXPECT_EQ(report["file"], b);
  // One renamed gradient at the same position in all loops. The rank is consistent in itself, and
  // the difference appears only between the two files.
  EXPECT_THAT(run.err, HasSubstr("the profiles " + a + " and " + b +
                                 " hold different gradients: gradient 3 is "
                                 "\"TensorRedirect_layer4.bn2.gamma\" in " +
                                 a + " but \"other\" in " + b));
  EXPECT_EQ(ReadFile(bank_file_), original_bank_);

  // Standard input cannot be two ranks.
  const RunResult twice = Tune({"--profile", "-", "--profile", "-", "--work-dir",
                                kExamples + "/work", "--tune-bank", bank_, "--soc-version", kSoc});
  EXPECT_EQ(twice.status, 2);
  EXPECT_THAT(twice.err, HasSubstr("standard input (-) can be read only once"));
}

// Where the dumps live, each rank's summary; one machine merges them. The
// run is that of reading every dump: the same report (but for the files it
// names) and the same bank bytes, with summaries and dumps mixed.
TEST_F(VemraTuneTest, RankSummariesMergeAsTheirDumps) {
  const std::string a = kExamples + "/profile.csv";
  const std::string b = dir_.Write("b.csv", ShiftedExample({0, 10}));
  const std::string c = dir_.Write("c.csv", ShiftedExample({0, 0, 242, 0, 239, 0, 80, 0, 147}));
  const std::string sa = dir_.Path("a.summary.json");
  const std::string sc = dir_.Path("c.summary.json.gz");
  // One summary is written as plain JSON and one as .json.gz, so the merge below reads both forms
  // next to the dump of rank b.
  for (const auto &[dump, summary] : {std::pair{a, sa}, std::pair{c, sc}}) {
    // No work directory, tune bank or SoC version.
    const RunResult run = Tune({"--profile", dump, "--rank-summary-out", summary});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "rank summary of " + dump +
                           " (model 11, 8 loops x 10 gradients) written to " + summary + "\n");
  }
  const nlohmann::json written = nlohmann::json::parse(ReadFile(sa));
  EXPECT_EQ(written["format"], "vemra-tune rank summary");
  EXPECT_EQ(written["source"]["name"], a);
  EXPECT_EQ(written["source"]["size"], ReadFile(a).size());
  EXPECT_THAT(written["source"]["sha256"].get<std::string>(),
              ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(written["label"], nullptr);
  EXPECT_EQ(written["gaps"].size(), 8u);

  std::vector<std::string> args = ExampleArgs(a);
  args.insert(args.end(), {"--profile", b, "--profile", c, "--json"});
  const RunResult dumps = Tune(args);
  ASSERT_EQ(dumps.status, 0) << dumps.err;
  const std::string dumps_bank = ReadFile(bank_file_);
  ASSERT_NE(dumps_bank, original_bank_);

  // A fresh bank: the same file and no history of the first tuning.
  vemra_test::WriteFile(bank_file_, original_bank_);
  unlink((bank_ + "/" + kSoc + "_gradient_fusion.history.jsonl").c_str());
  const RunResult merged =
      Tune({"--rank-summary", sa, "--profile", b, "--rank-summary", sc, "--work-dir",
            kExamples + "/work", "--tune-bank", bank_, "--soc-version", kSoc, "--json"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(ReadFile(bank_file_), dumps_bank);
  nlohmann::json expected = nlohmann::json::parse(dumps.out);
  // Three fields name input files and are set to the summaries that replaced the dumps. The rest
  // of the two reports is compared whole, so a field that differs for any other reason makes this
  // fail.
  expected["ranks"][0]["file"] = sa;
  expected["ranks"][2]["file"] = sc;
  expected["tuned_profile"] = sc;
  EXPECT_EQ(nlohmann::json::parse(merged.out), expected);
  // The library's lines are those of the tuning of the slowest rank alone,
  // also its info lines.
  EXPECT_EQ(merged.err, dumps.err);
  args.insert(args.end(), {"--dry-run", "--log-level", "info"});
  const RunResult dumps_info = Tune(args);
  const RunResult merged_info =
      Tune({"--rank-summary", sa, "--profile", b, "--rank-summary", sc, "--work-dir",
            kExamples + "/work", "--tune-bank", bank_, "--soc-version", kSoc, "--json", "--dry-run",
            "--log-level", "info"});
  EXPECT_THAT(dumps_info.err, HasSubstr("Current Qorv Run Loop[8]"));
  // At this level the library's own lines are shown. They are equal only if the tuning from a
  // summary hands the library the same loops as the tuning from the dump.
  EXPECT_EQ(merged_info.err, dumps_info.err);

  // One summary alone is the one dump.
  const std::vector<std::string> estimate = {"--work-dir", kExamples + "/work", "--estimate-only",
                                             "--json"};
  std::vector<std::string> one = {"--profile", a};
  std::vector<std::string> one_summary = {"--rank-summary", sa};
  one.insert(one.end(), estimate.begin(), estimate.end());
  one_summary.insert(one_summary.end(), estimate.begin(), estimate.end());
  EXPECT_EQ(Tune(one_summary).out, Tune(one).out);
  // --loops keeps the same loops of a summary as of its dump.
  for (auto *run : {&one, &one_summary}) run->insert(run->end(), {"--loops", "20-70"});
  const RunResult loops_dump = Tune(one);
  const RunResult loops_summary = Tune(one_summary);
  ASSERT_EQ(loops_summary.status, 0) << loops_summary.err;
  EXPECT_EQ(nlohmann::json::parse(loops_summary.out)["loop_numbers"].size(), 6u);
  EXPECT_EQ(loops_summary.out, loops_dump.out);
  EXPECT_THAT(loops_summary.err, HasSubstr(sa + ": --loops 20-70 keeps 6 of 8 loops"));
}

// A summary keeps the label its rank was given; the merge names the ranks
// by them, and --tune-from chooses by them, unless --rank-label names the
// ranks anew.
TEST_F(VemraTuneTest, RankSummariesCarryTheirLabels) {
  const std::string a = kExamples + "/profile.csv";
  const std::string b = dir_.Write("b.csv", ShiftedExample({0, 10}));
  const std::string sa = dir_.Path("a.json"), sb = dir_.Path("b.json"), sc = dir_.Path("c.json");
  ASSERT_EQ(Tune({"--profile", a, "--rank-label", "node0/gpu0", "--rank-summary-out", sa}).status,
            0);
  ASSERT_EQ(Tune({"--profile", b, "--rank-label", "node1/gpu0", "--rank-summary-out", sb}).status,
            0);
  ASSERT_EQ(Tune({"--profile", a, "--rank-summary-out", sc}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(sa))["label"], "node0/gpu0");

  const std::vector<std::string> merge = {
      "--rank-summary",  sa,      "--rank-summary", sb,
      "--rank-summary",  sc,      "--work-dir",     kExamples + "/work",
      "--estimate-only", "--json"};
  std::vector<std::string> args = merge;
  args.insert(args.end(), {"--tune-from", "node0/gpu0"});
  const RunResult run = Tune(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["ranks"][0]["label"], "node0/gpu0");
  EXPECT_EQ(report["ranks"][1]["label"], "node1/gpu0");
  EXPECT_EQ(report["ranks"][2]["label"], nullptr);
  EXPECT_EQ(report["ranks"][0]["tuned"], true);
  // The median rank (a's, rank 0 of the equal totals of a and c) is not the
  // slowest (b): its summary is read again for the tuning.
  args = merge;
  args.insert(args.end(), {"--tune-from", "median"});
  const RunResult median = Tune(args);
  ASSERT_EQ(median.status, 0) << median.err;
  const nlohmann::json median_report = nlohmann::json::parse(median.out);
  EXPECT_EQ(median_report["ranks"][0]["tuned"], true);
  EXPECT_EQ(median_report["gradients"][1]["time"], report["gradients"][1]["time"]);

  args = merge;
  args.insert(args.end(), {"--rank-label", "x", "--rank-label", "y", "--rank-label", "z"});
  const nlohmann::json renamed = nlohmann::json::parse(Tune(args).out);
  EXPECT_EQ(renamed["ranks"][1]["label"], "y");

  // Two ranks of one label are refused, as two equal --rank-label are (a
  // copy: one file given twice is refused before it is read).
  const std::string copy = dir_.Write("copy.json", ReadFile(sa));
  const RunResult twice = Tune({"--rank-summary", sa, "--rank-summary", copy, "--work-dir",
                                kExamples + "/work", "--estimate-only"});
  EXPECT_EQ(twice.status, 2);
  EXPECT_THAT(twice.err, HasSubstr("--rank-label: \"node0/gpu0\" names ranks 0 and 1"));
  const RunResult labels =
      Tune({"--profile", a, "--rank-label", "x", "--rank-label", "y", "--rank-summary-out", sa});
  EXPECT_EQ(labels.status, 2);
  EXPECT_THAT(labels.err, HasSubstr("one --rank-label names the rank of the summary"));
}

TEST_F(VemraTuneTest, BadRankSummariesAndTheirOptionsAreRefused) {
  const std::string a = kExamples + "/profile.csv";
  const std::string summary = dir_.Path("a.json");
  ASSERT_EQ(Tune({"--profile", a, "--rank-summary-out", summary}).status, 0);
  const std::string text = ReadFile(summary);
  const std::string truncated = dir_.Write("cut.json", text.substr(0, text.size() / 2));
  struct Case {
    std::string file;
    std::string reason;
  };
  // A profile's copy: the profile itself would be one file in two roles.
  const std::string csv = dir_.Write("profile.csv", ReadFile(a));
  for (const Case &c : {Case{truncated, "truncated: the document ends at byte"},
                        Case{csv, "not a rank summary: it does not start with a JSON object"}}) {
    std::vector<std::string> args = ExampleArgs();
    args.insert(args.end(), {"--rank-summary", c.file, "--json"});
    const RunResult run = Tune(args);
    EXPECT_EQ(run.status, 2) << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["error"], "rank_summary_unreadable");
    EXPECT_EQ(report["file"], c.file);
    EXPECT_THAT(run.err, HasSubstr("bad rank summary: " + c.file + ": " + c.reason));
    EXPECT_EQ(ReadFile(bank_file_), original_bank_);
  }

  // A summary in ns does not merge with ranks in stamp units.
  const std::string ns = dir_.Path("ns.json");
  ASSERT_EQ(Tune({"--profile", a, "--time-unit", "ns", "--rank-summary-out", ns}).status, 0);
  std::vector<std::string> args = ExampleArgs();
  args.insert(args.end(), {"--rank-summary", ns, "--json"});
  const RunResult units = Tune(args);
  EXPECT_EQ(units.status, 1) << units.err;
  EXPECT_EQ(nlohmann::json::parse(units.out)["error"], "rank_mismatch");
  EXPECT_THAT(units.err, HasSubstr("the profile " + ns +
                                   " does not belong with the other ranks, another time unit"));
  EXPECT_THAT(units.err, HasSubstr(": " + ns + " has ns; the other ranks have stamp units"));

  // A summary that cannot be written leaves nothing behind.
  const RunResult unwritten =
      Tune({"--profile", a, "--rank-summary-out", dir_.Path("missing/a.json")});
  EXPECT_EQ(unwritten.status, 3);
  EXPECT_THAT(unwritten.err, HasSubstr("cannot write the rank summary " +
                                       dir_.Path("missing/a.json") + ": No such file"));

  const std::vector<std::pair<std::vector<std::string>, std::string>> usages = {
      {{"--profile", a, "--profile", a, "--rank-summary-out", summary},
       "--rank-summary-out summarizes exactly one --profile"},
      {{"--profile", a, "--work-dir", kExamples + "/work", "--rank-summary-out", summary},
       "--rank-summary-out writes a summary and tunes nothing: drop --work-dir"},
      {{"--work-dir", kExamples + "/work"}, "--profile or --rank-summary is required"},
      {{"--rank-summary", summary}, "--work-dir is required"},
  };
  for (const auto &[usage, message] : usages) {
    const RunResult run = Tune(usage);
    EXPECT_EQ(run.status, 2) << message;
    EXPECT_THAT(run.err, HasSubstr(message));
  }
  EXPECT_EQ(ReadFile(summary), text);
}

// --plan on the example: ring all-reduce over 8 ranks, 5 us a step, 25 GB/s:
// a = 14 * 5 us = 70000 ns, b = 14 / 8 / 25 GB/s = 0.07 ns per byte. The
// backward pass ends at 10841 ns, long before the first bucket could be
// sent: one bucket of all 20228768 bytes is best.
TEST_F(VemraTuneTest, PlanInEveryReport) {
  const std::string trace = dir_.Path("plan.json");
  const std::string page = dir_.Path("report.html");
  std::vector<std::string> args = ExampleArgs();
  args.insert(args.end(), {"--estimate-only", "--plan", "--ranks", "8", "--latency", "5us",
                           "--bandwidth", "25GB/s", "--bucket-cap", "1MiB", "--bucket-cap", "4MB",
                           "--plan-trace", trace, "--html", page});
  const RunResult table = Tune(args);
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("bucket plan: ring all-reduce over 8 ranks: a = 70.0 us per "
                                   "bucket, b = 0.07 ns per byte\n  times in ns: the profile's "
                                   "stamps are taken as ns (no --time-unit)\n  backward pass "
                                   "ends at 10.8 us; lower bound 83.5 us; optimal 1.41 ms "
                                   "above it\n"));
  // The exposed ratio (exposed over the optimum's), the step time (backward
  // end + exposed) and the optimum's speed-up over it: no_merge exposes
  // 2105173 ns against 1486014, a step of 2116014 ns against 1496855.
  EXPECT_THAT(table.out,
              HasSubstr("\n  plan         buckets  largest bucket (B)  comm end  exposed  "
                        "exposed ratio  step time  optimal speed-up\n"));
  EXPECT_THAT(table.out, ::testing::ContainsRegex("\n  no_merge +10 +9437184 +2\\.12 ms +2\\.11 ms "
                                                  "+1\\.417 +2\\.12 ms +1\\.414\n"));
  EXPECT_THAT(table.out, ::testing::ContainsRegex("\n  one_bucket +1 +20228768 +1\\.50 ms "
                                                  "+1\\.49 ms +1\\.000 +1\\.50 ms +1\\.000\n"));
  EXPECT_THAT(table.out, HasSubstr("\n  optimal buckets (positions): 0-9\n"));
  EXPECT_THAT(ReadFile(page), HasSubstr("<h2>Bucket plan</h2>"));

  args.push_back("--json");
  const RunResult run = Tune(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  const nlohmann::json &plan = report["plan"];
  EXPECT_EQ(plan["comm_model"],
            nlohmann::json::parse(
                R"({"ranks": 8, "a": 70000.0, "b": 0.07, "source": "ring", "fit_r2": null})"));
  EXPECT_EQ(plan["backward_end"], 10841);
  EXPECT_EQ(plan["lower_bound"], 83475);
  EXPECT_EQ(report["plan_trace"], trace);
  EXPECT_EQ(report["plan_trace_error"], nullptr);
  std::vector<std::string> names;
  for (const nlohmann::json &each : plan["plans"]) {
    names.push_back(each["name"]);
    EXPECT_EQ(each["exposed"], each["comm_end"].get<uint64_t>() - 10841) << each["name"];
    EXPECT_GE(each["comm_end"], plan["plans"].back()["comm_end"]) << each["name"];
    // The buckets cover the positions in order.
    size_t next = 0;
    uint64_t largest = 0;
    for (const nlohmann::json &bucket : each["buckets"]) {
      uint64_t bytes = 0;
      for (const nlohmann::json &position : bucket) {
        EXPECT_EQ(position, next++) << each["name"];
        bytes += kGradients[position.get<size_t>()].size;
      }
      largest = std::max(largest, bytes);
    }
    EXPECT_EQ(next, std::size(kGradients)) << each["name"];
    EXPECT_EQ(each["largest_bucket_bytes"], largest) << each["name"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"no_merge", "one_bucket", "cap_1048576", "cap_4000000",
                                             "optimal"}));
  EXPECT_EQ(plan["plans"][4]["buckets"].size(), 1u);
  EXPECT_EQ(plan["plans"][4]["comm_end"], 1496855);
  EXPECT_EQ(plan["plans"][4]["step_time"], 1496855);
  EXPECT_EQ(plan["plans"][4]["exposed_ratio"], 1.0);
  const nlohmann::json &no_merge = plan["plans"][0];
  EXPECT_EQ(no_merge["step_time"], 10841 + no_merge["exposed"].get<uint64_t>());
  EXPECT_DOUBLE_EQ(no_merge["exposed_ratio"].get<double>(),
                   no_merge["exposed"].get<double>() / 1486014);
  EXPECT_DOUBLE_EQ(no_merge["optimal_speed_up"].get<double>(),
                   no_merge["step_time"].get<double>() / 1496855);
  // The trace: the process's name, two metadata events and a slice per
  // gradient, two and a slice per bucket for each plan.
  size_t events = 1 + 2 + std::size(kGradients);
  for (const nlohmann::json &each : plan["plans"]) events += 2 + each["buckets"].size();
  EXPECT_EQ(nlohmann::json::parse(ReadFile(trace))["traceEvents"].size(), events);

  // Without --plan the report has none; a trace profile is in ns already.
  const nlohmann::json plain =
      nlohmann::json::parse(Tune({"--profile", kExamples + "/profile.csv", "--work-dir",
                                  kExamples + "/work", "--estimate-only", "--json"})
                                .out);
  EXPECT_EQ(plain["plan"], nullptr);
  args = {"--profile",       kExamples + "/profile.trace.json",
          "--work-dir",      kExamples + "/work",
          "--estimate-only", "--plan",
          "--ranks",         "2",
          "--latency",       "0s",
          "--bandwidth",     "1GiB/s"};
  const RunResult traced = Tune(args);
  ASSERT_EQ(traced.status, 0) << traced.err;
  EXPECT_THAT(traced.out, HasSubstr("bucket plan: ring all-reduce over 2 ranks: a = 0 ns"));
  EXPECT_THAT(traced.out, Not(HasSubstr("taken as ns")));
}

TEST_F(VemraTuneTest, PlanFromACommTableAndOfTheTunedRank) {
  // 2 us + 0.5 ns per byte, measured; a poor fit is warned about.
  const std::string good =
      dir_.Write("comm.csv", "bytes,time_us\n1000,2.5\n1000000,502\n8000000,4002\n");
  const std::string c = dir_.Write("c.csv", ShiftedExample({0, 0, 242}));
  std::vector<std::string> args = ExampleArgs();
  args.insert(args.end(), {"--profile", c, "--dry-run", "--plan", "--comm-table", good, "--json"});
  const RunResult run = Tune(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  const nlohmann::json &model = report["plan"]["comm_model"];
  EXPECT_EQ(model["source"], "table");
  EXPECT_EQ(model["ranks"], nullptr);
  EXPECT_NEAR(model["a"].get<double>(), 2000, 1e-6);
  EXPECT_NEAR(model["b"].get<double>(), 0.5, 1e-12);
  EXPECT_NEAR(model["fit_r2"].get<double>(), 1.0, 1e-12);
  // The slowest rank's estimates are planned.
  EXPECT_EQ(report["plan"]["backward_end"], 10841 + 242);
  EXPECT_EQ(ReadFile(bank_file_), original_bank_);

  // The least squares line has the slope 700 / 500 = 1.4. With a total of squares of 1400, R^2 is
  // 700 * 700 / (500 * 1400) = 0.7, below the 0.95 that draws the warning, and the run still
  // succeeds.
  const std::string poor = dir_.Write("poor.csv", "bytes,time_ns\n0,10\n10,30\n20,20\n30,60\n");
  args = ExampleArgs();
  args.insert(args.end(), {"--profile", c, "--dry-run", "--plan", "--comm-table", poor});
  const RunResult warned = Tune(args);
  ASSERT_EQ(warned.status, 0) << warned.err;
  EXPECT_THAT(warned.err, HasSubstr("vemra-tune: warning: the comm table " + poor +
                                    " fits a + b * bytes poorly (R^2 0.7000, below 0.95)"));
  EXPECT_THAT(warned.out, HasSubstr("  estimates of the tuned rank, " + c + "\n"));
}

TEST_F(VemraTuneTest, PlanValuesAreUsageErrorsNamingTheOption) {
  const std::string one_row = dir_.Write("one.csv", "bytes,time_us\n10,1\n");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--plan"},
       "--plan: the ring model needs --ranks, --latency and --bandwidth (missing: "
       "--ranks, --latency, --bandwidth), or give --comm-table FILE"},
      {{"--plan", "--ranks", "8", "--latency", "1us"}, "(missing: --bandwidth)"},
      {{"--plan", "--ranks", "1"}, "--ranks: \"1\" is not a rank count of 2 or more"},
      {{"--plan", "--latency", "-1us"}, "--latency: \"-1us\" is negative"},
      {{"--plan", "--latency", "5"}, "--latency: \"5\" is not a time"},
      {{"--plan", "--bandwidth", "0GB/s"}, "--bandwidth: \"0GB/s\" is no bandwidth"},
      {{"--plan", "--bandwidth", "10"}, "--bandwidth: \"10\" is not a rate"},
      {{"--plan", "--bucket-cap", "0MiB"}, "--bucket-cap: \"0MiB\" is no cap"},
      {{"--plan", "--comm-table", dir_.Path("none.csv")},
       "--comm-table: cannot read " + dir_.Path("none.csv") + ": No such file or directory"},
      {{"--plan", "--comm-table", one_row}, "--comm-table: " + one_row + ": 1 row of times"},
      {{"--plan", "--comm-table", one_row, "--latency", "1us"}, "--latency excludes --comm-table"},
      {{"--ranks", "8"}, "--ranks requires --plan"},
      {{"--plan-trace", "t.json"}, "--plan-trace requires --plan"},
  };
  // Each case is run with and without --json: the text on standard error is the same, and only the
  // JSON run puts a document on standard output.
  for (const auto &[extra, message] : cases) {
    for (const bool json : {false, true}) {
      std::vector<std::string> args = ExampleArgs();
      args.insert(args.end(), extra.begin(), extra.end());
      if (json) args.push_back("--json");
      const RunResult run = Tune(args);
      EXPECT_EQ(run.status, 2) << message;
      EXPECT_THAT(run.err, HasSubstr(message));
      if (json) {
        EXPECT_EQ(nlohmann::json::parse(run.out)["error"], "usage") << message;
      } else {
        EXPECT_EQ(run.out, "") << message;
      }
      EXPECT_EQ(ReadFile(bank_file_), original_bank_) << message;
    }
  }
}

// A trace that fails while it is written (a full device; a missing
// directory is refused before the run).
TEST_F(VemraTuneTest, APlanTraceThatCannotBeWrittenKeepsTheReport) {
  const std::string trace = "/dev/full";
  std::vector<std::string> args = ExampleArgs();
  args.insert(args.end(), {"--dry-run", "--plan", "--ranks", "4", "--latency", "1us", "--bandwidth",
                           "10GB/s", "--plan-trace", trace, "--json"});
  const RunResult run = Tune(args);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_THAT(run.err, HasSubstr("cannot write the plan trace " + trace + ": No space left"));
  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["exit_status"], 3);
  EXPECT_EQ(report["plan_trace"], trace);
  EXPECT_NE(report["plan"], nullptr);
}

// --- Numbers to trust: ranks, units, no needless writes, the history -------

ino_t Inode(const std::string &path) {
  struct stat status;
  // A file replaced by a rename gets a new inode even if the bytes are the same, which comparing
  // contents would not show. A failed stat() gives 0, so the tests read the file's content before
  // they compare inodes.
  return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The arrays of every entry of a bank, by modelname.
std::map<std::string, nlohmann::json> Arrays(const std::string &bank) {
  std::map<std::string, nlohmann::json> arrays;
  for (const nlohmann::json &entry : nlohmann::json::parse(bank)) {
    // The pair of times and sizes of one entry. Comparing these maps leaves out the formatting and
    // the other fields of the file; entries sharing a modelname would overwrite each other, so the
    // names in the bank have to differ.
    arrays[entry["modelname"]] = {entry["modelvalue"]["gradientTime"],
                                  entry["modelvalue"]["gradientSize"]};
  }
  return arrays;
}

TEST_F(VemraTuneTest, ABankWithNothingToChangeKeepsItsBytesAndInode) {
  // Only the measured entry is chosen: nothing waits.
  std::vector<std::string> args = ExampleArgs();
  args.insert(args.end(), {"--entry", "bert_base_8p", "--json"});
  const ino_t inode = Inode(bank_file_);
  RunResult run = Tune(args);
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["bank_written"], false);
  EXPECT_TRUE(report["history"]["record"].is_null());
  EXPECT_EQ(ReadFile(bank_file_), original_bank_);
  EXPECT_EQ(Inode(bank_file_), inode);

  // A tuning writes; the same tuning again finds nothing waiting.
  ASSERT_EQ(Tune(ExampleArgs()).status, 0);
  const std::string tuned = ReadFile(bank_file_);
  ASSERT_NE(tuned, original_bank_);
  // Taken after the first tuning, since that one replaces the file and with it the inode. The
  // second run may not.
  const ino_t tuned_inode = Inode(bank_file_);
  run = Tune(ExampleArgs());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("nothing was written: no entry's arrays change, the file keeps "
                                 "its bytes\n"));
  EXPECT_EQ(ReadFile(bank_file_), tuned);
  EXPECT_EQ(Inode(bank_file_), tuned_inode);
}

TEST_F(VemraTuneTest, HistoryRecordsEveryWriteAndARevertPutsItBack) {
  const std::string journal = bank_ + "/" + kSoc + "_gradient_fusion.history.jsonl";
  const std::vector<std::string> history = {"--history",     "--tune-bank", bank_,
                                            "--soc-version", kSoc,          "--json"};
  RunResult listed = Tune(history);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(nlohmann::json::parse(listed.out)["records"], nlohmann::json::array());

  RunResult run = Tune(ExampleArgs());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("history: recorded as #1 in " + journal));
  const std::string tuned = ReadFile(bank_file_);

  listed = Tune(history);
  ASSERT_EQ(listed.status, 0) << listed.err;
  const nlohmann::json records = nlohmann::json::parse(listed.out)["records"];
  ASSERT_EQ(records.size(), 1u);
  const nlohmann::json &record = records[0];
  EXPECT_EQ(record["id"], 1);
  EXPECT_EQ(record["action"], "tune");
  EXPECT_EQ(record["loops"], nlohmann::json({10, 20, 30, 40, 50, 60, 70, 80}));
  ASSERT_EQ(record["inputs"].size(), 2u);
  EXPECT_EQ(record["inputs"][0]["role"], "profile");
  EXPECT_EQ(record["inputs"][0]["size"], ReadFile(kExamples + "/profile.csv").size());
  EXPECT_EQ(record["inputs"][0]["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(record["inputs"][1]["role"], "summary");
  ASSERT_EQ(record["entries"].size(), 2u);  // the two waiting entries
  EXPECT_EQ(record["entries"][1]["modelname"], "resnet18_bs64_8p");
  EXPECT_EQ(record["entries"][1]["before"]["gradientTime"],
            nlohmann::json({1498, 2360, 821, 677, 1510}));
  EXPECT_EQ(record["entries"][1]["after"]["gradientTime"][2], 2417);

  // The revert restores the arrays and is recorded itself.
  run = Tune({"--revert", "1", "--tune-bank", bank_, "--soc-version", kSoc});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("record #1 reverted, 2 entries restored"));
  EXPECT_EQ(Arrays(ReadFile(bank_file_)), Arrays(original_bank_));
  listed = Tune({"--history", "--tune-bank", bank_, "--soc-version", kSoc});
  EXPECT_THAT(listed.out, ::testing::ContainsRegex("\n#2  [-0-9T:Z]+  revert of #1  2 entries"));

  // Tuned again, then retuned from another profile: record 3 cannot be
  // reverted over record 4's change.
  ASSERT_EQ(Tune(ExampleArgs()).status, 0);
  std::vector<std::string> retune = ExampleArgs(dir_.Write("b.csv", ShiftedExample({0, 10})));
  retune.insert(retune.end(), {"--retune", "--entry", "resnet18_bs32_8p"});
  ASSERT_EQ(Tune(retune).status, 0);
  const std::string retuned = ReadFile(bank_file_);
  run = Tune({"--revert", "3", "--tune-bank", bank_, "--soc-version", kSoc, "--json"});
  EXPECT_EQ(run.status, 1) << run.err;
  const nlohmann::json refused = nlohmann::json::parse(run.out);
  EXPECT_EQ(refused["error"], "revert_refused");
  EXPECT_EQ(refused["details"]["changed_since"],
            nlohmann::json({"\"resnet18_bs32_8p\" (entry 0)"}));
  EXPECT_EQ(ReadFile(bank_file_), retuned);
  // Record 4 still can be, and an unknown one is named.
  EXPECT_EQ(Tune({"--revert", "4", "--tune-bank", bank_, "--soc-version", kSoc}).status, 0);
  run = Tune({"--revert", "9", "--tune-bank", bank_, "--soc-version", kSoc});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("has no record 9; its records are 1, 2, 3, 4, 5"));
  EXPECT_NE(tuned, retuned);

  // A journal of nothing but a damaged line: it is named and kept, and the
  // tuning is recorded after it.
  vemra_test::WriteFile(journal, "not a record\n");
  vemra_test::WriteFile(bank_file_, original_bank_);
  run = Tune(ExampleArgs());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("warning: the history journal " + journal +
                                 " holds 1 damaged line (at byte 0: it is not JSON); they are "
                                 "kept as they are and this write is recorded after them as #1"));
  EXPECT_THAT(ReadFile(journal), ::testing::StartsWith("not a record\n{\"id\":1,"));
  EXPECT_EQ(ReadFile(bank_file_), tuned);
  listed = Tune(history);
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(nlohmann::json::parse(listed.out)["damaged_lines"][0]["line"], 1);

  // The journal holds twice --history-keep records before it is cut to the
  // last --history-keep.
  unlink(journal.c_str());
  for (int i = 0; i < 4; ++i) {
    vemra_test::WriteFile(bank_file_, original_bank_);
    std::vector<std::string> args = ExampleArgs();
    args.insert(args.end(), {"--history-keep", "2"});
    ASSERT_EQ(Tune(args).status, 0);
    EXPECT_EQ(nlohmann::json::parse(Tune(history).out)["records"].size(), i < 3 ? i + 1 : 2);
  }
  const nlohmann::json kept = nlohmann::json::parse(Tune(history).out)["records"];
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["id"], 3);
  EXPECT_EQ(kept[1]["id"], 4);
}

// What a user pastes works: the revert command a tuning prints, with the
// tune bank and SoC version it was given, quoted for the shell; a second
// revert names the record that made the first; a journal damaged in its
// middle still lists and reverts its intact records.
TEST_F(VemraTuneTest, TheRevertHintPastesAndDamageHidesNoRecord) {
  const std::string odd = dir_.MakeDir("it's a bank");
  const std::string odd_file = odd + "/" + kBankFile;
  const std::string journal = odd + "/" + kSoc + "_gradient_fusion.history.jsonl";
  vemra_test::WriteFile(odd_file, original_bank_);
  std::vector<std::string> args = ExampleArgs();
  args[5] = odd;  // --tune-bank
  RunResult run = Tune(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string hint = "vemra-tune --revert 1 --tune-bank '" + dir_.path() +
                           "/it'\\''s a bank' --soc-version " + kSoc;
  ASSERT_THAT(run.out, HasSubstr("(" + hint + " puts it back)"));
  ASSERT_NE(ReadFile(odd_file), original_bank_);
  // Pasted into a shell that has none of the tool's variables.
  const pid_t shell = fork();
  if (shell == 0) {
    // A cross-built tool is pasted behind its emulator.
    std::string launcher;
    for (const char c : std::string(VEMRA_TUNE_LAUNCHER)) launcher += c == '\x1f' ? ' ' : c;
    if (!launcher.empty()) launcher += ' ';
    const std::string command =
        launcher + std::string(VEMRA_TUNE_PATH) + hint.substr(strlen("vemra-tune"));
    const std::string home = "HOME=" + home_;
    const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    const char *envp[] = {home.c_str(), "PATH=/usr/bin:/bin", nullptr};
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execve(argv[0], const_cast<char **>(argv), const_cast<char **>(envp));
    _exit(127);
  }
  int status = 0;
  waitpid(shell, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Arrays(ReadFile(odd_file)), Arrays(original_bank_));

  const std::vector<std::string> revert = {"--revert",      "1",  "--tune-bank", odd,
                                           "--soc-version", kSoc, "--json"};
  run = Tune(revert);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("record 1 cannot be reverted: it was reverted by record #2 ("));
  EXPECT_THAT(run.err, HasSubstr("), and its entries hold the arrays it replaced."));
  EXPECT_EQ(nlohmann::json::parse(run.out)["details"]["reverted_by"], 2);

  // A zero byte inside record 1, and a line of another shape after it.
  std::string text = ReadFile(journal);
  text[30] = '\0';
  const size_t second = text.find("{\"id\":2,");
  text.insert(second, "{\"hello\": \"world\"}\n");
  vemra_test::WriteFile(journal, text);
  const std::vector<std::string> history = {"--history", "--tune-bank", odd, "--soc-version", kSoc};
  run = Tune(history);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, ::testing::ContainsRegex("\n#2  [-0-9T:Z]+  revert of #1  2 entries"));
  EXPECT_THAT(run.out, HasSubstr("\n1 record\n2 damaged lines passed over:\n"
                                 "  line 1 (byte 0) is not a record: it holds a zero byte\n"
                                 "  line 3 (byte " +
                                 std::to_string(second) + ") is not a record: it has no \"id\"\n"));
  // The next tuning keeps the damaged bytes and is #3; record 3 reverts.
  run = Tune(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("history: recorded as #3 in "));
  EXPECT_THAT(ReadFile(journal), ::testing::StartsWith(text));
  run = Tune({"--revert", "3", "--tune-bank", odd, "--soc-version", kSoc});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Arrays(ReadFile(odd_file)), Arrays(original_bank_));
}

// The arrays of the bank's entries, by position, as JSON values.
std::vector<nlohmann::json> BankArrays(const std::string &text) {
  std::vector<nlohmann::json> arrays;
  for (const nlohmann::json &entry : nlohmann::json::parse(text)) {
    arrays.push_back({entry["modelvalue"]["gradientTime"], entry["modelvalue"]["gradientSize"]});
  }
  return arrays;
}

// Whether every entry of the record holds its `side` ("before" or "after")
// arrays in the bank.
bool RecordMatches(const nlohmann::json &record, const char *side,
                   const std::vector<nlohmann::json> &bank) {
  for (const nlohmann::json &entry : record["entries"]) {
    const size_t position = entry["position"];
    const nlohmann::json arrays = {entry[side]["gradientTime"], entry[side]["gradientSize"]};
    if (position >= bank.size() || bank[position] != arrays) return false;
  }
  return true;
}

// Tunings killed at random moments with a full journal (one record short of
// twice --history-keep, so that the write also cuts it): the bank is old or
// new, the journal is readable with nothing damaged but a torn last line,
// its last record matches the bank (before or after arrays when it is
// unconfirmed), and the next tuning settles it. VEMRA_KILLS sets the number
// of kills (scripts/crash-kill.sh runs more).
TEST_F(VemraTuneTest, KilledTuningsWithAFullJournalKeepItReadableAndTrue) {
  const char *kills_text = std::getenv("VEMRA_KILLS");
  const int kills = kills_text != nullptr ? std::atoi(kills_text) : 12;
  const std::string journal = bank_ + "/" + kSoc + "_gradient_fusion.history.jsonl";
  std::vector<std::string> a = ExampleArgs();
  std::vector<std::string> b = ExampleArgs(dir_.Write("b.csv", ShiftedExample({0, 10})));
  std::vector<std::string> c = ExampleArgs(dir_.Write("c.csv", ShiftedExample({0, 0, 30})));
  for (std::vector<std::string> *args : {&a, &b, &c}) {
    args->insert(args->end(), {"--retune", "--history-keep", "4", "--quiet"});
  }
  const std::vector<std::string> history = {"--history",     "--tune-bank", bank_,
                                            "--soc-version", kSoc,          "--json"};
  vemra_test::WriteFile(bank_file_, LargeBank(2000));
  for (int i = 0; i < 7; ++i) ASSERT_EQ(Tune(i % 2 == 0 ? b : a).status, 0);
  const std::string tuned_b = ReadFile(bank_file_);
  const std::string full = ReadFile(journal);
  ASSERT_EQ(nlohmann::json::parse(Tune(history).out)["records"].size(), 7u);

  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Tune(a).status, 0);
  const auto run_time = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  const std::string tuned_a = ReadFile(bank_file_);
  ASSERT_NE(tuned_a, tuned_b);
  ASSERT_EQ(nlohmann::json::parse(Tune(history).out)["records"].size(), 4u);  // cut to the keep

  std::mt19937 random(20270103);
  size_t tuned_runs = 0, torn = 0;
  for (int attempt = 0; attempt < kills; ++attempt) {
    SCOPED_TRACE(attempt);
    vemra_test::WriteFile(bank_file_, tuned_b);
    vemra_test::WriteFile(journal, full);
    for (const std::string &name : Leftovers(bank_)) unlink((bank_ + "/" + name).c_str());
    const pid_t pid = Spawn(a);
    std::uniform_int_distribution<long> delay(0, run_time.count());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(pid, SIGKILL);
    Reap(pid);
    const std::string after = ReadFile(bank_file_);
    ASSERT_TRUE(after == tuned_a || after == tuned_b) << "torn bank";
    tuned_runs += after == tuned_a;
    const std::vector<nlohmann::json> bank = BankArrays(after);

    RunResult listed = Tune(history);
    ASSERT_EQ(listed.status, 0) << listed.err;
    nlohmann::json listing = nlohmann::json::parse(listed.out);
    for (const nlohmann::json &line : listing["damaged_lines"]) {
      EXPECT_TRUE(line["torn"].get<bool>()) << line.dump();
      ++torn;
    }
    const nlohmann::json records = listing["records"];
    ASSERT_GE(records.size(), 4u);
    const nlohmann::json &last = records.back();
    if (last["committed"]) {
      EXPECT_TRUE(RecordMatches(last, "after", bank)) << "a confirmed record the bank lacks";
    } else {
      EXPECT_TRUE(RecordMatches(last, after == tuned_a ? "after" : "before", bank));
    }
    if (after == tuned_a) {
      EXPECT_EQ(last["id"], 8) << "the write was made but not recorded";
    }

    // The next tuning (from a third profile: it writes) settles what the
    // kill left.
    ASSERT_EQ(Tune(c).status, 0);
    ASSERT_NE(ReadFile(bank_file_), after);
    listing = nlohmann::json::parse(Tune(history).out);
    EXPECT_EQ(listing["damaged_line_count"], 0);
    uint64_t previous = 0;
    for (const nlohmann::json &record : listing["records"]) {
      EXPECT_TRUE(record["committed"].get<bool>()) << record["id"];
      EXPECT_GT(record["id"].get<uint64_t>(), previous);
      previous = record["id"];
    }
    EXPECT_TRUE(
        RecordMatches(listing["records"].back(), "after", BankArrays(ReadFile(bank_file_))));
  }
  std::printf("%zu of %d killed tunings left the tuned bank; %zu torn journal ends\n", tuned_runs,
              kills, torn);
}

// A revert of a large bank, killed at moments spread over its run, leaves
// the old or the new file and a journal whose records match it.
TEST_F(VemraTuneTest, KilledRevertLeavesTheOldOrTheNewFileAndAConsistentJournal) {
  const std::string large = LargeBank(5000);
  const std::string journal = bank_ + "/" + kSoc + "_gradient_fusion.history.jsonl";
  std::vector<std::string> args = ExampleArgs();
  args.push_back("--retune");
  vemra_test::WriteFile(bank_file_, large);
  ASSERT_EQ(Tune(args).status, 0);
  const std::string tuned = ReadFile(bank_file_);
  const std::string tuned_journal = ReadFile(journal);
  const std::vector<std::string> revert = {"--revert",      "1", "--tune-bank", bank_,
                                           "--soc-version", kSoc};
  const std::vector<std::string> history = {"--history",     "--tune-bank", bank_,
                                            "--soc-version", kSoc,          "--json"};
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Tune(revert).status, 0);
  const std::string reverted = ReadFile(bank_file_);
  ASSERT_EQ(Arrays(reverted), Arrays(large));
  const auto run_time = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  std::mt19937 random(20261225);
  size_t reverted_runs = 0;
  for (int attempt = 0; attempt < 30; ++attempt) {
    vemra_test::WriteFile(bank_file_, tuned);
    vemra_test::WriteFile(journal, tuned_journal);
    const pid_t pid = Spawn(revert);
    std::uniform_int_distribution<long> delay(0, run_time.count());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(pid, SIGKILL);
    Reap(pid);
    const std::string after = ReadFile(bank_file_);
    ASSERT_TRUE(after == tuned || after == reverted) << "torn file";
    const RunResult listed = Tune(history);
    ASSERT_EQ(listed.status, 0) << listed.err;
    const nlohmann::json records = nlohmann::json::parse(listed.out)["records"];
    ASSERT_GE(records.size(), 1u);
    ASSERT_LE(records.size(), 2u);
    if (after == reverted) {
      ++reverted_runs;
      ASSERT_EQ(records.size(), 2u) << "the revert was made but not recorded";
      EXPECT_EQ(records[1]["action"], "revert");
    } else {
      // A record of a revert that never reached the file is dropped by the
      // next write, which the revert is again. A record cut short by the
      // kill named id 2: the next one takes a fresh id.
      const std::string killed = ReadFile(journal);
      const size_t last_line = killed.rfind('\n') + 1;
      const bool torn_two =
          last_line < killed.size() && killed.compare(last_line, 8, "{\"id\":2,") == 0;
      const RunResult again = Tune(revert);
      ASSERT_EQ(again.status, 0) << again.err;
      const nlohmann::json now = nlohmann::json::parse(Tune(history).out)["records"];
      ASSERT_EQ(now.size(), 2u);
      EXPECT_EQ(now[1]["id"], torn_two ? 3 : 2);
      EXPECT_EQ(ReadFile(bank_file_), reverted);
    }
    for (const std::string &name : Leftovers(bank_)) unlink((bank_ + "/" + name).c_str());
  }
  std::printf("%zu of 30 killed reverts left the reverted file\n", reverted_runs);
}

TEST_F(VemraTuneTest, RankLabelsTuneFromAndStragglerExit) {
  const std::string a = kExamples + "/profile.csv";
  const std::string b = dir_.Write("b.csv", ShiftedExample({0, 10}));
  const std::string c = dir_.Write("c.csv", ShiftedExample({0, 0, 242, 0, 239, 0, 80, 0, 147}));
  std::vector<std::string> args = ExampleArgs(a);
  args.insert(args.end(), {"--profile", b, "--profile", c, "--rank-label", "node0", "--rank-label",
                           "node1", "--rank-label", "node2", "--dry-run"});
  std::vector<std::string> median = args;
  median.insert(median.end(), {"--tune-from", "median", "--json"});
  RunResult run = Tune(median);
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json report = nlohmann::json::parse(run.out);
  // The totals are 10841, 10851 and 11549. Rank 2 is still reported as the slowest, but the tuning
  // takes the estimates of rank 1, with 1204 + 10 = 1214 for gradient 1.
  EXPECT_EQ(report["tuned_rank"], 1);  // b's total is the median
  EXPECT_EQ(report["tune_from"], "median");
  EXPECT_EQ(report["tuned_profile"], b);
  EXPECT_EQ(report["ranks"][2]["label"], "node2");
  EXPECT_EQ(report["ranks"][2]["slowest"], true);
  EXPECT_EQ(report["gradients"][1]["time"], 1214);  // b's own estimate

  std::vector<std::string> named = args;
  named.insert(named.end(), {"--tune-from", "node0", "--straggler-exit"});
  run = Tune(named);
  // The exit status tells of rank 2 being more than the threshold above the median, whichever rank
  // the tuning was told to use. It is a signal to a script and not a failure, so the report is
  // complete.
  EXPECT_EQ(run.status, 4) << run.err;  // c is a straggler; the report stands
  EXPECT_THAT(run.out,
              HasSubstr("tuned (dry run) with node0 (" + a + ") (rank 0, chosen by --tune-from)"));
  EXPECT_THAT(run.out, ::testing::ContainsRegex("rank 2 +node2 \\(" + c +
                                                "\\) +total 11549 [^\n]*straggler, slowest\n"));

  // Without a straggler, --straggler-exit ends with 0.
  std::vector<std::string> calm = ExampleArgs(a);
  calm.insert(calm.end(), {"--profile", b, "--straggler-exit", "--dry-run"});
  EXPECT_EQ(Tune(calm).status, 0);

  // A rank from another run (other loop numbers) is refused by name.
  const std::string other =
      dir_.Write("other.csv", EditLines(ReadFile(a), [](const std::string &line, size_t number) {
                   std::vector<std::string> f = Split(line);
                   // Loop 10 becomes 1010 and so on, with names and stamps unchanged. The
                   // gradients agree, so it is the loop numbers alone that show the profile to be
                   // of another run.
                   if (number > 1) f[kLoop] = std::to_string(std::stoull(f[kLoop]) + 1000);
                   return std::vector<std::string>{Join(f)};
                 }));
  std::vector<std::string> mixed = ExampleArgs(a);
  mixed.insert(mixed.end(), {"--profile", b, "--profile", other, "--json"});
  run = Tune(mixed);
  EXPECT_EQ(run.status, 1);
  report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["error"], "rank_mismatch");
  EXPECT_EQ(report["file"], other);
  EXPECT_THAT(run.err, HasSubstr(other + " has 8 loops: 1010, 1020, 1030, 1040, 1050, 1060, ...; "
                                         "the other ranks have 8 loops: 10, 20, 30, 40, 50, 60, "
                                         "..."));
  EXPECT_EQ(ReadFile(bank_file_), original_bank_);
}

TEST_F(VemraTuneTest, AnImplausibleTimeUnitIsRefusedBeforeAnythingIsWritten) {
  std::vector<std::string> args = ExampleArgs();
  args.insert(args.end(), {"--time-unit", "s", "--json"});
  const RunResult run = Tune(args);
  EXPECT_EQ(run.status, 1) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["error"], "time_unit_implausible");
  EXPECT_EQ(report["details"]["unit"], "s");
  EXPECT_EQ(report["details"]["plausible_unit"], "ms");
  // The gaps of a loop add up to about 10841 units. Read as seconds that is three hours for one
  // backward pass; as milliseconds it is some 11 seconds, which is let through.
  EXPECT_THAT(run.err, HasSubstr("read in s, the backward pass of loop 10"));
  EXPECT_EQ(ReadFile(bank_file_), original_bank_);
  EXPECT_EQ(vemra_test::DirectoryEntries(bank_), std::set<std::string>{kBankFile});
  // In ms the same stamps pass.
  args[args.size() - 2] = "ms";
  EXPECT_EQ(Tune(args).status, 0);
}

// Every gap varies by tens of stamp units from loop to loop: the library
// warns about each, the tool relays one summary line unless asked for info.
TEST_F(VemraTuneTest, ManyStabilityWarningsBecomeOneLine) {
  const std::string jittery = dir_.Write(
      "jittery.csv", ShiftedExampleBy([](const std::string &loop, size_t position) -> uint64_t {
        return position == 0 ? 0 : (std::stoull(loop) / 10 * 37 * position) % 60;
      }));
  std::vector<std::string> args = ExampleArgs(jittery);
  args.push_back("--dry-run");
  RunResult run = Tune(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Count(run.err, "standard deviation:"), 0u) << run.err;
  EXPECT_THAT(run.err, ::testing::ContainsRegex(
                           "vemra-tune: 9 gradients drew the library's stability warning [^\n]*; "
                           "the largest deviations: [^ ]+ \\([0-9]+\\), [^ ]+ \\([0-9]+\\), "
                           "[^ ]+ \\([0-9]+\\); --log-level info shows every line"));
  EXPECT_THAT(run.err, HasSubstr("above its absolute limit of 3 stamp units)"));
  // Stamps converted to nanoseconds: the limit is named in them.
  std::vector<std::string> in_ns = args;
  in_ns.insert(in_ns.end(), {"--time-unit", "ns"});
  run = Tune(in_ns);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("above its absolute limit of 3 ns)"));
  args.insert(args.end(), {"--log-level", "info"});
  run = Tune(args);
  EXPECT_EQ(Count(run.err, "standard deviation:"), 9u) << run.err;
}

}  // namespace
