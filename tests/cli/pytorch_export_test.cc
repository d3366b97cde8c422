// A PyTorch profiler export of a DDP job (tests/support/ddp_export.h) in both of its
// shapes (Kineto's object with "cat" and "args", and the bare array of a
// build without Kineto), read by the built tool without options: the loops,
// the gradients, the sizes, the run's own all-reduces (two gloo worker
// threads, two buckets in flight, gradients ready while a bucket is reduced)
// and the DDP plans.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/ddp_export.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace {

using ::testing::HasSubstr;
using vemra_test::ReadFile;
using vemra_test::TempDir;
using Json = nlohmann::json;

using vemra_test::ddp_export::Export;
using vemra_test::ddp_export::kBucketElements;
using vemra_test::ddp_export::kGradients;
using vemra_test::ddp_export::kLoops;
using vemra_test::ddp_export::Shape;

// The exposed communication of each loop, worked out from the times above
// (ns): loop 0 ends with bucket 0 at base + 12900, later loops with bucket
// 1 at base + 7900 + 100 l; the last ready event ends at base + 6613 + 10 l.
std::vector<uint64_t> ExpectedExposed() {
  std::vector<uint64_t> exposed;
  for (uint64_t l = 0; l < kLoops; ++l) {
    const uint64_t comm_end = l == 0 ? 12900 : 7900 + 100 * l;
    exposed.push_back((comm_end - (6613 + 10 * l)) * 1000);
  }
  return exposed;
}

class PytorchExportTest : public ::testing::Test {
 protected:
  vemra_test::ToolRun Tool(const std::vector<std::string> &args) {
    const std::string out = dir_.Path("stdout"), err = dir_.Path("stderr");
    std::vector<std::string> argv_text =
        vemra_test::ToolCommand(VEMRA_TUNE_LAUNCHER, VEMRA_TUNE_PATH, args);
    std::vector<std::string> environment =
        vemra_test::ToolEnvironment(dir_.MakeDir("home"), dir_.MakeDir("tmp"), {});
    const std::vector<char *> argv = vemra_test::ExecList(argv_text);
    const std::vector<char *> envp = vemra_test::ExecList(environment);
    const pid_t pid = fork();
    if (pid == 0) {
      const int fds[3] = {open("/dev/null", O_RDONLY),
                          open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                          open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
      for (int i = 0; i < 3; ++i) dup2(fds[i], i);
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    vemra_test::ToolRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }

  // The JSON report of an estimate of the export, with more options.
  Json Report(const Shape &shape, std::vector<std::string> more = {}) {
    const std::string trace = dir_.Write("trace.json", Export(shape));
    std::vector<std::string> args = {"--profile", trace, "--estimate-only", "--json"};
    args.insert(args.end(), more.begin(), more.end());
    const vemra_test::ToolRun run = Tool(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return Json::parse(run.out, nullptr, false);
  }

  TempDir dir_;
};

TEST_F(PytorchExportTest, BothShapesAreReadWithoutOptionsAndTheirCommunicationMeasured) {
  for (const bool kineto : {false, true}) {
    SCOPED_TRACE(kineto ? "Kineto's object" : "the bare array");
    const Json report = Report(Shape{kineto, false, false});
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["model_name"], "pytorch");
    EXPECT_EQ(report["loop_numbers"], Json({3, 4, 5, 6, 7, 8}));
    ASSERT_EQ(report["gradients"].size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(report["gradients"][k]["op_name"],
                "torch::autograd::AccumulateGrad#" + std::to_string(k));
    }
    // The library's gaps: the accumulations start 1500 us apart, gradient
    // 0's lasts 100 + 10 l, so the gap before gradient 1 is 1400 - 10 l; the
    // smallest three of six loops kept: (1370 + 1360 + 1350) / 3 us.
    EXPECT_EQ(report["gradients"][1]["time"], 1360000);
    const Json &pytorch = report["pytorch"];
    EXPECT_EQ(pytorch["loop_span"], "ProfilerStep#*");
    EXPECT_EQ(pytorch["ready_events"], "torch::autograd::AccumulateGrad");
    EXPECT_EQ(pytorch["defaults"].size(), 2u);
    const Json &measured = report["measured"];
    ASSERT_TRUE(measured.is_object()) << report.dump(1);
    EXPECT_EQ(measured["all_reduce_event"], "gloo:all_reduce");
    EXPECT_EQ(measured["launch_event"], "c10d::allreduce_");
    EXPECT_EQ(measured["channels"], 2);
    EXPECT_EQ(measured["buckets"], Json::parse("[[0, 1], [2, 3]]"));
    EXPECT_EQ(measured["exposed_per_loop"], Json(ExpectedExposed()));
    EXPECT_EQ(measured["exposed_median"], (1557000 + 1647000) / 2);
    const Json &loop1 = measured["loops"][1];
    EXPECT_EQ(loop1["all_reduces"][0]["during_backward"], true);
    EXPECT_EQ(loop1["all_reduces"][1]["during_backward"], false);  // launched after the last
    EXPECT_NE(loop1["all_reduces"][0]["channel"], loop1["all_reduces"][1]["channel"]);
    EXPECT_EQ(loop1["all_reduces"][0]["launch"], (120000 + 3800) * 1000 + (kineto ? 250 : 0));
    // No shapes: no sizes, and the report says how to get them.
    EXPECT_TRUE(report["join_skipped"].get<bool>());
  }
}

TEST_F(PytorchExportTest, ShapesGiveSizesThePlanAndTheSummaryWithoutAWorkDirectory) {
  const std::string summary = dir_.Path("written.csv");
  const Json report =
      Report(Shape{true, true, false}, {"--plan", "--ranks", "2", "--latency", "10us",
                                        "--bandwidth", "1GB/s", "--write-summary", summary});
  ASSERT_TRUE(report.is_object());
  EXPECT_FALSE(report["join_skipped"].get<bool>());
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(report["gradients"][k]["gradient_size"], kGradients[k].bytes) << k;
    EXPECT_EQ(report["gradients"][k]["data_type"], "float32") << k;
  }
  EXPECT_TRUE(report["pytorch"]["sizes_from_trace"].get<bool>());
  EXPECT_EQ(ReadFile(summary),
            "trace_node_name,group_name,data_type,gradient_size(byte),graph_id\n"
            "torch::autograd::AccumulateGrad#0,world,float32,1024,pytorch\n"
            "torch::autograd::AccumulateGrad#1,world,float32,1048576,pytorch\n"
            "torch::autograd::AccumulateGrad#2,world,float32,4096,pytorch\n"
            "torch::autograd::AccumulateGrad#3,world,float32,8388608,pytorch\n");
  // The DDP plans of the default caps, as DDP would bucket these sizes.
  std::vector<std::string> names;
  Json ddp_1m, ddp_25m;
  for (const Json &plan : report["plan"]["plans"]) {
    names.push_back(plan["name"]);
    if (plan["name"] == "ddp_1048576") ddp_1m = plan["buckets"];
    if (plan["name"] == "ddp_26214400") ddp_25m = plan["buckets"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"no_merge", "one_bucket", "ddp_1048576", "ddp_5242880",
                                             "ddp_26214400", "ddp_104857600", "optimal"}));
  EXPECT_EQ(ddp_1m, Json::parse("[[0, 1], [2, 3]]"));
  EXPECT_EQ(ddp_25m, Json::parse("[[0, 1], [2, 3]]"));
  // The timeline: the last ready event's end less the first one's start,
  // 4500 + 100 + 10 l + 3 us, trimmed mean of loops 0-2 (the three largest
  // dropped): 4603 + 10 = 4613 us.
  EXPECT_EQ(report["plan"]["backward_end"], 4613000);
  EXPECT_TRUE(report["measured"]["predicted_exposed"].is_number());
  // gloo's slices carry no size: a bucket's is its gradients'.
  EXPECT_EQ(report["measured"]["loops"][0]["all_reduces"][0]["bytes"], 1024 + 1048576);
  EXPECT_EQ(report["measured"]["loops"][0]["all_reduces"][1]["bytes"], 4096 + 8388608);

  // A first bucket limit of 2 MiB takes all four gradients into it.
  const Json first = Report(Shape{true, true, false},
                            {"--plan", "--ranks", "2", "--latency", "10us", "--bandwidth", "1GB/s",
                             "--bucket-cap", "1MiB", "--first-bucket", "2MiB"});
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["plan"]["plans"][2]["name"], "ddp_1048576_first_2097152");
  EXPECT_EQ(first["plan"]["plans"][2]["buckets"], Json::parse("[[0, 1, 2, 3]]"));

  // The summary written is the one a later run reads from its work
  // directory: the same sizes.
  const std::string work = dir_.MakeDir("work");
  vemra_test::WriteFile(work + "/gradient_summary.csv", ReadFile(summary));
  const Json again = Report(Shape{true, false, false}, {"--work-dir", work});
  ASSERT_TRUE(again.is_object());
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(again["gradients"][k]["gradient_size"], kGradients[k].bytes) << k;
  }
}

TEST_F(PytorchExportTest, MarkersNameTheGradientsByParameter) {
  for (const bool kineto : {false, true}) {
    SCOPED_TRACE(kineto ? "Kineto's object" : "the bare array");
    const Json report = Report(Shape{kineto, kineto, true});
    ASSERT_TRUE(report.is_object());
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(report["gradients"][k]["op_name"], kGradients[k].parameter) << k;
      if (kineto) {
        EXPECT_EQ(report["gradients"][k]["gradient_size"], kGradients[k].bytes) << k;
      }
    }
    EXPECT_TRUE(report["pytorch"]["markers"].get<bool>());
    EXPECT_EQ(report["measured"]["buckets"], Json::parse("[[0, 1], [2, 3]]"));
  }
}

TEST_F(PytorchExportTest, RankSummariesCarryTheExportsReading) {
  // Two ranks' exports with shapes, summarised one by one, then merged: the
  // report equals the one of the exports themselves.
  const std::string first = dir_.Write("rank0.json", Export(Shape{true, true, true}));
  const std::string second = dir_.Write("rank1.json", Export(Shape{true, true, true}));
  for (const std::string *trace : {&first, &second}) {
    const vemra_test::ToolRun run =
        Tool({"--profile", *trace, "--rank-summary-out", *trace + ".sum"});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  const std::vector<std::string> plan = {"--estimate-only", "--json", "--plan",      "--ranks", "2",
                                         "--latency",       "10us",   "--bandwidth", "1GB/s"};
  std::vector<std::string> from_profiles = {"--profile", first, "--profile", second};
  std::vector<std::string> from_summaries = {"--rank-summary", first + ".sum", "--rank-summary",
                                             second + ".sum"};
  from_profiles.insert(from_profiles.end(), plan.begin(), plan.end());
  from_summaries.insert(from_summaries.end(), plan.begin(), plan.end());
  const vemra_test::ToolRun a = Tool(from_profiles);
  const vemra_test::ToolRun b = Tool(from_summaries);
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  const Json profiles = Json::parse(a.out, nullptr, false);
  const Json summaries = Json::parse(b.out, nullptr, false);
  for (const char *key : {"pytorch", "measured", "plan", "gradients"}) {
    EXPECT_EQ(summaries[key], profiles[key]) << key;
  }
  EXPECT_EQ(summaries["ranks"][1]["measured"], profiles["ranks"][1]["measured"]);
  EXPECT_EQ(summaries["gradients"][3]["op_name"], "body.weight");
  EXPECT_EQ(summaries["gradients"][3]["gradient_size"], 8388608);
}

TEST_F(PytorchExportTest, NcclKernelsAreTheAllReducesAndTheirRecordsGiveTheBytes) {
  Shape shape;
  shape.kineto = true;
  shape.nccl = true;
  const Json report = Report(shape);
  ASSERT_TRUE(report.is_object());
  const Json &measured = report["measured"];
  ASSERT_TRUE(measured.is_object()) << report.dump(1);
  EXPECT_THAT(measured["all_reduce_event"].get<std::string>(), HasSubstr("AllReduce"));
  EXPECT_EQ(measured["buckets"], Json::parse("[[0, 1], [2, 3]]"));
  EXPECT_EQ(measured["exposed_per_loop"], Json(ExpectedExposed()));
  EXPECT_EQ(measured["channels"], 2);
  for (const Json &loop : measured["loops"]) {
    EXPECT_EQ(loop["all_reduces"][0]["bytes"], kBucketElements[0] * 4);
    EXPECT_EQ(loop["all_reduces"][1]["bytes"], kBucketElements[1] * 4);
    EXPECT_EQ(loop["all_reduces"][0]["channel"], "0/7");
  }
}

TEST_F(PytorchExportTest, ExplicitOptionsWinAndMistakesAreNamedInPytorchTerms) {
  const std::string trace = dir_.Write("trace.json", Export(Shape{false, false, false}));
  // --set gives the model name.
  vemra_test::ToolRun run =
      Tool({"--profile", trace, "--estimate-only", "--json", "--set", "model_name=resnet"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out, nullptr, false)["model_name"], "resnet");

  // A glob that takes the wrapper too.
  run = Tool({"--profile", trace, "--estimate-only", "--redirect", "*AccumulateGrad"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("autograd::engine::evaluate_function: "
                                 "torch::autograd::AccumulateGrad\" (the wrapper"));
  EXPECT_THAT(run.err, HasSubstr("give --redirect \"torch::autograd::AccumulateGrad\""));

  // A plan needs sizes, which this export cannot give.
  run = Tool({"--profile", trace, "--estimate-only", "--plan", "--ranks", "2", "--latency", "10us",
              "--bandwidth", "1GB/s"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("record_shapes=True"));
  run = Tool({"--profile", trace, "--estimate-only", "--write-summary", dir_.Path("s.csv")});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("record_shapes=True"));

  // The text report names the reading and its defaults; with two ranks the
  // renaming note is printed once.
  const std::string second = dir_.Write("trace1.json", Export(Shape{false, false, false}));
  run = Tool({"--profile", trace, "--profile", second, "--estimate-only"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("read as a PyTorch profiler export"));
  EXPECT_THAT(run.out, HasSubstr("buckets (positions): 0-1, 2-3"));
  size_t notes = 0;
  for (size_t at = run.err.find("<name>#<k>"); at != std::string::npos;
       at = run.err.find("<name>#<k>", at + 1)) {
    ++notes;
  }
  EXPECT_EQ(notes, 1u) << run.err;
  // Each rank's own figures, in its record.
  run = Tool({"--profile", trace, "--profile", second, "--estimate-only", "--json"});
  const Json ranks = Json::parse(run.out, nullptr, false)["ranks"];
  ASSERT_EQ(ranks.size(), 2u);
  EXPECT_EQ(ranks[1]["measured"]["exposed_per_loop"], Json(ExpectedExposed()));
}

}  // namespace
