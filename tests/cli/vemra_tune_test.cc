// The built vemra-tune, run as a user runs it, on the bundled example.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

extern char **environ;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vemra_test::ReadFile;
using vemra_test::TempDir;

const std::string kExamples = VEMRA_EXAMPLES_DIR;
const std::string kSoc = "Qorv910B";
const std::string kBankFile = kSoc + "_gradient_fusion.json";

// The example worked out by hand. Gradient 0's time is the mean of the first
// redirect task's start stamps in the five earliest loops (the three latest
// are dropped): 3600418250 + 250000 * (0+1+2+3+4) / 5 + (0+3+1+2+0) / 5,
// truncated. Every other gap is its base value plus a jitter of 0, 2, 1, 3,
// 1, 0, 2, 1 over the loops: without the three largest, 3 / 5 truncates to
// 0. layer3.conv1.weight has the jitter 0, 9, 2, 14, 1, 0, 11, 3: the five
// smallest sum to 6, so 802 + 1; its deviation, sqrt(340 / 7), is warned.
struct Expected {
  const char *name;
  const char *group;
  uint64_t time;
  uint64_t size;
};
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

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

size_t Count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class VemraTuneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.MakeDir("home");
    bank_ = dir_.MakeDir("bank");
    bank_file_ = bank_ + "/" + kBankFile;
    original_bank_ = ReadFile(kExamples + "/tune_bank/" + kBankFile);
    vemra_test::WriteFile(bank_file_, original_bank_);
  }

  // Runs the tool with a clean environment: HOME in the test's directory and
  // none of the tool's variables unless given in env.
  RunResult Tune(const std::vector<std::string> &args, const std::string &input = "",
                 const std::vector<std::string> &env = {}) {
    const std::string in = dir_.Write("stdin", input);
    const std::string out = dir_.Path("stdout");
    const std::string err = dir_.Path("stderr");
    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool ours = false;
      for (const char *name :
           {"HOME=", "TUNE_BANK_PATH=", "VEMRA_SOC_VERSION=", "VEMRA_LOG_LEVEL=", "TMPDIR="}) {
        ours = ours || entry.rfind(name, 0) == 0;
      }
      if (!ours) environment.push_back(entry);
    }
    environment.push_back("HOME=" + home_);
    environment.push_back("TMPDIR=" + dir_.MakeDir("tmp"));
    environment.insert(environment.end(), env.begin(), env.end());

    // The emulator of a cross build, its words separated by \x1f, then the tool.
    std::vector<std::string> argv_text;
    const std::string launcher = VEMRA_TUNE_LAUNCHER;
    for (size_t start = 0; start < launcher.size();) {
      const size_t end = std::min(launcher.find('\x1f', start), launcher.size());
      argv_text.push_back(launcher.substr(start, end - start));
      start = end + 1;
    }
    argv_text.push_back(VEMRA_TUNE_PATH);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (std::string &arg : argv_text) argv.push_back(&arg[0]);
    for (std::string &entry : environment) envp.push_back(&entry[0]);
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
      const int fds[3] = {open(in.c_str(), O_RDONLY),
                          open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                          open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
      for (int i = 0; i < 3; ++i) dup2(fds[i], i);
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    RunResult run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }

  std::vector<std::string> ExampleArgs(const std::string &profile = kExamples + "/profile.csv") {
    return {"--profile",   profile, "--work-dir",    kExamples + "/work",
            "--tune-bank", bank_,   "--soc-version", kSoc};
  }

  static void ExpectExampleGradients(const nlohmann::json &gradients) {
    ASSERT_EQ(gradients.size(), std::size(kGradients));
    for (size_t i = 0; i < gradients.size(); ++i) {
      const nlohmann::json &g = gradients[i];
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
    EXPECT_EQ(after[i]["modelvalue"]["fusionPolicy"], before[i]["modelvalue"]["fusionPolicy"]);
  }
  EXPECT_EQ(after[2], before[2]);

  // The default threshold shows the one unsteady gradient, once.
  EXPECT_EQ(Count(run.err, "standard deviation:"), 1u) << run.err;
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
    lines.push_back(run.out.substr(start, end - start));
  }
  ASSERT_GT(lines.size(), std::size(kGradients) + 1) << run.out;
  EXPECT_THAT(lines[0], StartsWith("index  op name"));
  EXPECT_THAT(lines[7], ::testing::MatchesRegex(
                            "6 +TensorRedirect_layer3.conv1.weight +hccl_world_group +float32 +803 "
                            "+1179648"));
  EXPECT_EQ(lines[std::size(kGradients) + 1],
            "fusion library " + bank_file_ + ": 2 entries patched");

  EXPECT_EQ(Count(run.err, "Start gradient auto tuning."), 1u);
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
    EXPECT_EQ(ReadFile(through_home ? bank_file_ : home_bank + "/" + kBankFile), original_bank_);
    EXPECT_EQ(Count(run.err, "TUNE_BANK_PATH is not set"), through_home ? 1u : 0u);
  }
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
      if (comma == std::string::npos) break;
    }
    for (const size_t i : {4, 6}) fields[i] = "\"" + fields[i] + "\"";
    for (size_t i = 0; i < fields.size(); ++i) converted += (i > 0 ? "," : "") + fields[i];
    converted += "\r\n";
  }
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
    EXPECT_EQ(ReadFile(bank_file_), original_bank_);
  }
}

TEST_F(VemraTuneTest, LibraryFailuresMapToExitStatus) {
  const std::string header_only =
      dir_.Write("empty.csv", "loop,model_name,op_name,op_type,task_start_time,task_end_time\n");
  struct Case {
    const char *what;
    std::vector<std::string> args;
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
    vemra_test::WriteFile(bank_file_, c.bank);
    const RunResult run = Tune(c.args);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.what;
    EXPECT_EQ(ReadFile(bank_file_), c.bank) << c.what;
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
  };
  for (const auto &args : cases) {
    const RunResult run = Tune(args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(run.err, "");
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(VemraTuneTest, HelpAndVersion) {
  const RunResult help = Tune({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *part :
       {"--profile", "--work-dir", "--soc-version", "--tune-bank", "--log-level", "--dry-run",
        "--json", "--version", "task_start_time", "RFC 4180", "Exit status"}) {
    EXPECT_THAT(help.out, HasSubstr(part));
  }
  const RunResult version = Tune({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, ::testing::MatchesRegex("vemra-tune [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

}  // namespace
