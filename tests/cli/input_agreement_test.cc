// The tool's checks against the library's own stages: every summary and
// fusion library file that the checks refuse, mend or pass also goes through
// the library's entry point, and the outcomes must agree. Where the tool
// refuses, the row says what the library would do instead; where both tune,
// they must leave the same bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/child_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tools/inputs/profile_input.h"
#include "vemra/gradient_split_tune.h"

namespace {

using vemra_test::ReadFile;
using vemra_test::TempDir;

const std::string kExamples = VEMRA_EXAMPLES_DIR;
const std::string &kSoc = vemra_test::kExampleSoc;
const std::string &kBankName = vemra_test::kExampleBankFile;
// Built from `kExamples`, which must stay defined above it: objects at namespace scope in one file
// are initialized in order of definition.
const std::string kProfile = kExamples + "/profile.csv";

// How the two outcomes of a row relate.
enum class Agreement {
  kSameBytes,                // both tune, to the same bytes
  kToolMendsLibraryFails,    // the tool mends the input and tunes; the library fails
  kToolRefusesLibraryWrong,  // the tool's own policy: the library would tune wrong numbers
  kBothRefuse,               // both refuse; neither writes
};

// What a row feeds to both sides. A field that a row leaves alone keeps its default, so an unset
// `summary` or `bank` becomes an empty file.
struct Inputs {
  std::string summary;
  std::string bank;
  std::string soc = kSoc;  // the SoC version given to both
  // When one of these flags is set, a FIFO takes the place of the file and the matching text is
  // not written anywhere.
  bool summary_fifo = false;
  bool bank_fifo = false;
  // The profile's stamps read in this unit (--time-unit) by both; null:
  // taken as they are.
  const char *time_unit = nullptr;
};

struct Row {
  const char *what;
  // Fills in a fresh Inputs; it runs once per row, and both sides are then prepared from the same
  // result.
  std::function<void(Inputs *)> make;
  Agreement agreement;
  int tool_status;         // with tool_error when the tool refuses
  const char *tool_error;  // the --json error kind, or nullptr
  int library_code;        // what VemraGradientFusionTune returns
};

// The example summary with `edit` applied to the cells of every line
// (number from 1).
std::string EditSummary(const std::function<void(std::vector<std::string> *, size_t)> &edit) {
  const std::string text = ReadFile(kExamples + "/work/gradient_summary.csv");
  std::string out;
  size_t number = 0;
  // Only lines that end in a newline are visited; text after the last newline would be dropped
  // from the result.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::vector<std::string> cells;
    const std::string line = text.substr(start, end - start);
    // Splits at every comma and gives quotes no meaning. Empty cells are kept, so "a,,b" yields
    // three cells and the line can be joined again unchanged.
    for (size_t from = 0;;) {
      const size_t comma = line.find(',', from);
      // For the last cell `comma` is npos, and substr cuts the oversized count down to the end of
      // the line.
      cells.push_back(line.substr(from, comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    edit(&cells, ++number);
    for (size_t i = 0; i < cells.size(); ++i) out += (i > 0 ? "," : "") + cells[i];
    out += "\n";
  }
  return out;
}

// Applies `edit` to the cells of the row of fc.bias in graph 11.
std::string EditFcBias(const std::function<void(std::vector<std::string> *)> &edit) {
  return EditSummary([&](std::vector<std::string> *cells, size_t) {
    // Cell 0 is the graph and cell 1 the node name. The header matches neither value, so it passes
    // through untouched.
    if ((*cells)[0] == "11" && (*cells)[1] == "TensorRedirect_fc.bias") edit(cells);
  });
}

std::string Replace(std::string text, const std::string &from, const std::string &to) {
  // The search resumes behind the inserted text, which lets "\n" become "\r\n" without finding the
  // same newline again. `from` must not be empty, as an empty string is found at every position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Prepare lays out a work directory and a fusion library directory, then RunTool or RunLibrary
// tunes that place in its own process and returns a status. The test compares the statuses and the
// files left on disk.
class InputAgreementTest : public ::testing::Test {
 protected:
  struct Place {
    std::string work;
    std::string bank;
    std::string bank_file;
    std::string soc;
    const char *time_unit;
  };

  // `name` must be new for each call, because tuning rewrites the fusion library file in place and
  // a shared directory would mix two outcomes.
  Place Prepare(const std::string &name, const Inputs &inputs) {
    Place place{dir_.MakeDir(name + "/work"), dir_.MakeDir(name + "/bank"), "", inputs.soc,
                inputs.time_unit};
    place.bank_file = place.bank + "/" + kBankName;
    const std::string summary = place.work + "/gradient_summary.csv";
    if (inputs.summary_fifo) {
      // Opening a FIFO for reading blocks while nobody writes to it, so code that simply opened
      // this path would hang. That is why both runners bound the time a run may take.
      EXPECT_EQ(mkfifo(summary.c_str(), 0600), 0);
    } else {
      vemra_test::WriteFile(summary, inputs.summary);
    }
    if (inputs.bank_fifo) {
      EXPECT_EQ(mkfifo(place.bank_file.c_str(), 0600), 0);
    } else {
      vemra_test::WriteFile(place.bank_file, inputs.bank);
    }
    return place;
  }

  // The tool with --json; a run that hangs is ended by SIGALRM (status 142).
  int RunTool(const Place &place, std::string *error_kind) {
    // Both output files are reused by every run; O_TRUNC below clears them, so an earlier report
    // cannot be mistaken for the current one.
    const std::string out = dir_.Path("tool.out");
    const std::string err = dir_.Path("tool.err");
    std::vector<std::string> tool_args = {"--profile",     kProfile,      "--work-dir",
                                          place.work,      "--tune-bank", place.bank,
                                          "--soc-version", place.soc,     "--json"};
    if (place.time_unit != nullptr)
      tool_args.insert(tool_args.end(), {"--time-unit", place.time_unit});
    std::vector<std::string> args =
        vemra_test::ToolCommand(VEMRA_TUNE_LAUNCHER, VEMRA_TUNE_PATH, tool_args);
    std::vector<std::string> env =
        vemra_test::ToolEnvironment(dir_.MakeDir("home"), dir_.MakeDir("tmp"), {});
    // The argument and environment lists are prepared before the fork, leaving the child little
    // more to do than redirect its descriptors and exec. `args` and `env` must outlive them.
    const std::vector<char *> argv = vemra_test::ExecList(args);
    const std::vector<char *> envp = vemra_test::ExecList(env);
    const pid_t pid = fork();
    if (pid == 0) {
      // Standard input comes from /dev/null, so a read from it sees end of file at once instead of
      // waiting on the terminal.
      dup2(open("/dev/null", O_RDONLY), 0);
      dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      alarm(20);  // kept across exec
      execvpe(argv[0], argv.data(), envp.data());
      // Reached only when the exec fails. `_exit` ends the child without running the test
      // program's exit handlers or flushing its copied buffers.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // With exceptions switched off, output that is not JSON gives a discarded value, which is not
    // an object, so the error kind becomes an empty string.
    const nlohmann::json report = nlohmann::json::parse(ReadFile(out), nullptr, false);
    *error_kind = report.is_object() && report.contains("error") && report["error"].is_string()
                      ? report["error"].get<std::string>()
                      : "";
    // A death by signal is mapped the way a shell does it: SIGALRM is 14, hence 128 + 14 = 142.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The library's entry point on the same profile, in a child process that a
  // hang cannot hold.
  static int RunLibrary(const Place &place) {
    const vemra_test::ChildRun run = vemra_test::RunInChild([&] {
      // The environment is changed inside the child, so neither variable leaks into the test
      // process or into the next row.
      setenv("TUNE_BANK_PATH", place.bank.c_str(), 1);
      setenv("VEMRA_SOC_VERSION", place.soc.c_str(), 1);
      vemra::tools::Profile profile;
      vemra::tools::ProfileError error;
      vemra::tools::InputOptions options;
      if (place.time_unit != nullptr) {
        vemra::tools::TimeUnit unit;
        // The negative codes mark a run that never gave a library result: -3 for an unknown unit,
        // -1 for an unreadable profile and -2 for a child that did not end by itself.
        if (!vemra::tools::ParseTimeUnit(place.time_unit, &unit)) return -3;
        options.timeUnit = unit;
      }
      // The profile is read with the tool's own reader, but CheckProfile is not called here. The
      // library therefore receives the loops of an implausible time unit as they are.
      if (!vemra::tools::ReadProfileInput(kProfile, options, &profile, &error)) return -1;
      return VemraGradientFusionTune(profile.loops, place.work);
    });
    return run.ended ? run.code : -2;
  }

  TempDir dir_;
};

TEST_F(InputAgreementTest, TheToolAndTheLibraryAgreeOnEveryInput) {
  const std::string summary = ReadFile(kExamples + "/work/gradient_summary.csv");
  const std::string bank = ReadFile(kExamples + "/tune_bank/" + kBankName);
  const auto with_summary = [&](std::string text) {
    // `text` is captured by value because the parameter is gone when the row runs; `bank` can be
    // captured by reference since it lives as long as the test.
    return [&bank, text](Inputs *in) {
      in->summary = text;
      in->bank = bank;
    };
  };
  std::string large = summary;
  for (int i = 0; i < 200000; ++i) {
    // These rows belong to graph 7, and the expected outcome is plain success with equal bytes.
    large += "7,TensorRedirect_other_" + std::to_string(i) + ",hccl_world_group,float32,1,64,0\n";
  }
  // graph_id moved to the last column, where a carriage return sticks to it.
  const std::string graph_id_last = EditSummary([](std::vector<std::string> *cells, size_t) {
    // The copy is appended before the first cell is erased, so "a,b,c" becomes "b,c,a".
    cells->push_back((*cells)[0]);
    cells->erase(cells->begin());
  });

  // Cell indexes in the edits follow the summary's columns: 2 is the group, 3 the data type and 5
  // the size in bytes. The oversized size, 18446744073709551616, is 2^64, one more than an
  // unsigned 64-bit integer can hold.
  const Row rows[] = {
      {"a 70,000-byte cell in a column the tuning does not read",
       with_summary(EditFcBias([](std::vector<std::string> *c) { (*c)[4] = std::string(70000, 'x'); })),
       Agreement::kSameBytes, 0, nullptr, TUNE_OK},
      {"a header line of 2,000 bytes",
       with_summary(EditSummary([](std::vector<std::string> *c, size_t n) {
         // Only the header grows, so every data row ends up one cell shorter than the header.
         if (n == 1) c->push_back(std::string(2000, 'h'));
       })),
       Agreement::kSameBytes, 0, nullptr, TUNE_OK},
      {"a zero byte in a cell the tuning does not read",
       with_summary(EditFcBias([](std::vector<std::string> *c) { (*c)[6] = std::string("9\0x", 3); })),
       Agreement::kSameBytes, 0, nullptr, TUNE_OK},
      {"quoted group and data type cells (quotes are bytes of the cell)",
       with_summary(EditSummary([](std::vector<std::string> *c, size_t n) {
         // The header keeps its unquoted names, so the columns are still found and only the data
         // cells change.
         if (n > 1) (*c)[2] = "\"" + (*c)[2] + "\"", (*c)[3] = "\"" + (*c)[3] + "\"";
       })),
       Agreement::kSameBytes, 0, nullptr, TUNE_OK},
      {"a quoted gradient size: the library reads 0",
       with_summary(EditFcBias([](std::vector<std::string> *c) { (*c)[5] = "\"4000\""; })),
       Agreement::kToolRefusesLibraryWrong, 1, "gradient_size_not_number", TUNE_OK},
      {"a quoted trace_node_name: no row for the gradient",
       with_summary(EditFcBias([](std::vector<std::string> *c) { (*c)[1] = "\"" + (*c)[1] + "\""; })),
       Agreement::kBothRefuse, 1, "gradient_not_in_summary", TUNE_ERR_INVALID},
      {"CRLF line ends",
       with_summary(Replace(summary, "\n", "\r\n")), Agreement::kSameBytes, 0, nullptr, TUNE_OK},
      {"CRLF line ends with graph_id last: the library matches no row",
       with_summary(Replace(graph_id_last, "\n", "\r\n")), Agreement::kToolMendsLibraryFails, 0,
       nullptr, TUNE_ERR_INVALID},
      {"a UTF-8 byte order mark", with_summary("\xEF\xBB\xBF" + summary), Agreement::kSameBytes, 0,
       nullptr, TUNE_OK},
      {"no gradient_size(byte) column: the library takes the first cell as the size",
       with_summary(Replace(summary, "gradient_size(byte)", "size")),
       Agreement::kToolRefusesLibraryWrong, 1, "summary_column_missing", TUNE_OK},
      {"gradient_size(byte) named twice: the last column counts in both",
       with_summary(Replace(summary, "param_index", "gradient_size(byte)")), Agreement::kSameBytes,
       0, nullptr, TUNE_OK},
      {"a size beyond 64 bits: the library holds 9223372036854775807",
       with_summary(EditFcBias([](std::vector<std::string> *c) { (*c)[5] = "18446744073709551616"; })),
       Agreement::kToolRefusesLibraryWrong, 1, "gradient_size_not_number", TUNE_OK},
      {"a size of -1: the library writes 18446744073709551615",
       with_summary(EditFcBias([](std::vector<std::string> *c) { (*c)[5] = "-1"; })),
       Agreement::kToolRefusesLibraryWrong, 1, "gradient_size_not_number", TUNE_OK},
      {"placeholders of four zeros: no entry waits",
       [&](Inputs *in) {
         in->summary = summary;
         // Both sides succeed without tuning anything, so this row reaches the branch below that
         // compares parsed JSON instead of bytes.
         in->bank = Replace(bank, "[0, 0, 0, 0, 0]", "[0, 0, 0, 0]");
       },
       Agreement::kSameBytes, 0, nullptr, TUNE_OK},
      {"an empty summary", with_summary(""), Agreement::kBothRefuse, 1, "summary_column_missing",
       TUNE_ERR_INVALID},
      {"an empty fusion library file",
       [&](Inputs *in) { in->summary = summary; },
       Agreement::kBothRefuse, 3, "bank_not_json", TUNE_ERR_FILE},
      {"an empty SoC version: the library looks for \"_gradient_fusion.json\"",
       [&](Inputs *in) {
         in->summary = summary;
         in->bank = bank;
         in->soc = "";
       },
       Agreement::kBothRefuse, 3, "soc_version_missing", TUNE_ERR_INVALID},
      {"a fusion library file whose top level is an object with members",
       [&](Inputs *in) {
         in->summary = summary;
         // This is valid JSON, so the refusal has to come from the shape of the document and not
         // from parsing.
         in->bank = "{\"modelname\": \"resnet18_bs32_8p\"}";
       },
       Agreement::kBothRefuse, 3, "bank_not_fusion_library", TUNE_ERR_FILE},
      {"a fusion library file with a number beyond a double",
       [&](Inputs *in) {
         in->summary = summary;
         // The largest double is about 1.8e308, so 1e400 follows the JSON grammar but has no
         // finite value.
         in->bank = Replace(bank, "\"gradientSize\": [9437184", "\"gradientSize\": [1e400");
       },
       Agreement::kBothRefuse, 3, "bank_not_json", TUNE_ERR_FILE},
      {"a summary of 200,000 rows of another graph", with_summary(large), Agreement::kSameBytes, 0,
       nullptr, TUNE_OK},
      {"a summary that is a FIFO",
       [&](Inputs *in) {
         in->summary_fifo = true;
         in->bank = bank;
       },
       Agreement::kBothRefuse, 1, "summary_not_regular_file", TUNE_ERR_INVALID},
      {"stamps read in seconds: a backward pass of hours, which the library tunes as it is",
       [&](Inputs *in) {
         // Builds the usual filler and calls it at once, so this row differs from the plain
         // example in its time unit alone.
         with_summary(summary)(in);
         in->time_unit = "s";
       },
       Agreement::kToolRefusesLibraryWrong, 1, "time_unit_implausible", TUNE_OK},
      {"a fusion library file that is a FIFO",
       [&](Inputs *in) {
         in->summary = summary;
         in->bank_fifo = true;
       },
       Agreement::kBothRefuse, 3, "bank_not_regular_file", TUNE_ERR_FILE},
  };

  // What the library makes of the example itself: the right bytes.
  Inputs example;
  with_summary(summary)(&example);
  const Place right_place = Prepare("right", example);
  ASSERT_EQ(RunLibrary(right_place), TUNE_OK);
  const std::string right = ReadFile(right_place.bank_file);
  // If tuning left the example as it was, comparing later results with `right` would prove
  // nothing, so the test stops here.
  ASSERT_NE(right, bank);

  int number = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Inputs inputs;
    row.make(&inputs);
    const std::string name = std::to_string(++number);
    // Tool and library each get their own copy of the same inputs, so neither sees what the other
    // wrote.
    const Place tool = Prepare(name + "/tool", inputs);
    const Place library = Prepare(name + "/library", inputs);
    std::string error_kind;
    const int status = RunTool(tool, &error_kind);
    const int code = RunLibrary(library);
    EXPECT_EQ(code, row.library_code);
    EXPECT_EQ(status, row.tool_status);
    EXPECT_EQ(error_kind, row.tool_error != nullptr ? row.tool_error : "");
    const auto unchanged = [&](const Place &place) {
      struct stat status_of;
      // A FIFO cannot be compared by content, as reading it would block. Here unchanged means that
      // the path still is a FIFO and was not replaced by a regular file.
      if (inputs.bank_fifo) {
        return stat(place.bank_file.c_str(), &status_of) == 0 && S_ISFIFO(status_of.st_mode);
      }
      return ReadFile(place.bank_file) == inputs.bank;
    };
    switch (row.agreement) {
      case Agreement::kSameBytes:
        if (!inputs.bank_fifo && unchanged(tool)) {
          // Nothing to change: the tool leaves the file's bytes, the library
          // rewrites the same document compact.
          EXPECT_EQ(nlohmann::json::parse(ReadFile(tool.bank_file)),
                    nlohmann::json::parse(ReadFile(library.bank_file)));
        } else {
          EXPECT_EQ(ReadFile(tool.bank_file), ReadFile(library.bank_file));
        }
        break;
      case Agreement::kToolMendsLibraryFails:
        // The library failed on this input, so the mended result is held against the bytes it
        // produced for the intact example.
        EXPECT_EQ(ReadFile(tool.bank_file), right);
        EXPECT_TRUE(unchanged(library));
        break;
      case Agreement::kToolRefusesLibraryWrong:
        EXPECT_TRUE(unchanged(tool));
        // Both inequalities are needed: the file differs from the right result, and it differs
        // from the input, so the library really wrote something instead of leaving the file alone.
        EXPECT_NE(ReadFile(library.bank_file), right);
        EXPECT_NE(ReadFile(library.bank_file), inputs.bank);
        break;
      case Agreement::kBothRefuse:
        EXPECT_TRUE(unchanged(tool));
        EXPECT_TRUE(unchanged(library));
        break;
    }
  }
}

}  // namespace
