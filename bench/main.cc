// Measures the library against its performance targets and prints every
// figure beside its target. Each figure is the median of several runs on one
// CPU; inputs are generated in memory or under a temporary directory.
//
// Usage: vemra_bench [--cpu N] [--tool PATH]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "fusion_update.h"
#include "globals.h"
#include "vemra/gradient_split_tune.h"
#include "harness.h"
#include "host_log.h"
#include "trace_ingest.h"
#include "workloads.h"

namespace vemra_bench {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kMB = 1e6;

// Keeps a result alive so that the compiler cannot drop the work behind it.
volatile size_t g_sink = 0;

}  // namespace
}  // namespace vemra_bench

extern "C" int CheckLogLevel(int moduleId, int logLevel);

namespace vemra_bench {
namespace {

// The floor of the analysis: what any implementation must do to every task,
// compare its model name with the first task's and its op type with the
// redirect type.
__attribute__((noinline)) size_t BareScan(const LoopList &loops) {
  static const std::string kRedirect = "TensorRedirect";
  const std::string &model = loops[0][0].modelName;
  size_t redirects = 0;
  size_t foreign = 0;
  for (const std::vector<ProfilingMetric> &loop : loops) {
    for (const ProfilingMetric &task : loop) {
      foreign += task.modelName != model;
      redirects += task.opType == kRedirect;
    }
  }
  return redirects + foreign;
}

// The bare scan plus what the analysis cannot leave out either: each
// redirect task's op name compared with loop 0's at the same position. Its
// ratio to the bare scan is the floor of the analysis figure.
__attribute__((noinline)) size_t ScanWithNameCheck(const LoopList &loops) {
  static const std::string kRedirect = "TensorRedirect";
  const std::string &model = loops[0][0].modelName;
  std::vector<const std::string *> first_names;
  size_t redirects = 0;
  size_t foreign = 0;
  for (size_t l = 0; l < loops.size(); ++l) {
    size_t position = 0;
    for (const ProfilingMetric &task : loops[l]) {
      foreign += task.modelName != model;
      if (task.opType != kRedirect) continue;
      ++redirects;
      if (l == 0) {
        first_names.push_back(&task.opName);
      } else if (position < first_names.size()) {
        foreign += task.opName != *first_names[position];
      }
      ++position;
    }
  }
  return redirects + foreign;
}

std::string Thousands(size_t value) {
  std::string digits = std::to_string(value);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  return digits;
}

std::string ShapeText(const ProfileShape &shape) {
  return Thousands(shape.loops) + " x " + Thousands(shape.tasks);
}

// A work directory with the gradient summary of the source and a tune bank
// whose fusion library file waits for data.
struct TuningFiles {
  TempDirectory dir;
  std::string work;
  std::string bank;
  std::string fusion_file;
  std::string fusion_text;

  explicit TuningFiles(const ProfileSource &source)
      : work(dir.File("work")), bank(dir.File("bank")) {
    mkdir(work.c_str(), 0755);
    mkdir(bank.c_str(), 0755);
    WriteSummaryFor(source, work + "/gradient_summary.csv");
    fusion_file = bank + "/" + kSocVersion + "_gradient_fusion.json";
    fusion_text = FusionLibraryText(20, 4, 64);
    Restore();
  }
  // Puts the waiting entries back, for the next run.
  void Restore() const { WriteWholeFile(fusion_file, fusion_text); }
};

// What the profiling dump of the entry point costs with debug lines
// disabled: one level question per task.
__attribute__((noinline)) size_t AskPerTask(const LoopList &loops) {
  size_t enabled = 0;
  for (const std::vector<ProfilingMetric> &loop : loops) {
    for (size_t j = 0; j < loop.size(); ++j) enabled += CheckLogLevel(3, 0) == 1;
  }
  return enabled;
}

// Analysis and entry point against the bare scan on the same data. The runs
// interleave the bare scan with the subjects, so that a change in the load of
// the machine touches all of them alike; ratios are those of the medians.
void MeasureAnalysis(Report &report, const ProfileShape &shape, int runs, bool with_entry_point,
                     double analysis_limit) {
  const ProfileSource source(shape);
  const LoopList loops = BuildLoops(source);
  const size_t redirects = source.RedirectNames().size();
  const std::string label = ShapeText(shape) + ", " + Thousands(redirects) + " redirect";

  TuningFiles files(source);
  setenv("TUNE_BANK_PATH", files.bank.c_str(), 1);
  setenv("VEMRA_SOC_VERSION", kSocVersion, 1);

  std::vector<double> scan, analysis, entry, questions, update, floor;
  size_t extra_peak = 0;
  g_sink = BareScan(loops);  // first touch
  for (int run = 0; run < runs; ++run) {
    scan.push_back(Seconds([&] { g_sink = BareScan(loops); }));
    std::vector<BPTimeInfo> times;
    int ret = 0;
    analysis.push_back(Seconds([&] { ret = GetBPTimeFromProfiling(loops, times); }));
    floor.push_back(Seconds([&] { g_sink = ScanWithNameCheck(loops); }));
    if (ret != TUNE_OK || times.size() != redirects) {
      report.Failed("analysis / bare scan (" + label + ")",
                    Format("GetBPTimeFromProfiling returned %d", ret));
      return;
    }
    if (!with_entry_point) continue;

    questions.push_back(Seconds([&] { g_sink = AskPerTask(loops); }));
    files.Restore();
    const std::vector<uint64_t> none;
    update.push_back(
        Seconds([&] { ret = vemra::UpdateFusionLibrary(files.fusion_file, none, none); }));

    files.Restore();
    scan.push_back(Seconds([&] { g_sink = BareScan(loops); }));
    const size_t live_before = LiveBytes();
    ResetPeak();
    entry.push_back(Seconds([&] { ret = VemraGradientFusionTune(loops, files.work); }));
    if (ret != TUNE_OK) {
      report.Failed("entry point / bare scan", Format("VemraGradientFusionTune returned %d", ret));
      return;
    }
    if (PeakBytes() - live_before > extra_peak) extra_peak = PeakBytes() - live_before;
  }

  std::printf(
      "  %s: bare scan %.1f ms, analysis %.1f ms, bare scan with the op name check of the "
      "redirect tasks %.1f ms (%.2f x)",
      label.c_str(), Median(scan) * 1e3, Median(analysis) * 1e3, Median(floor) * 1e3,
      Median(floor) / Median(scan));
  if (with_entry_point) {
    std::printf(
        ", entry point %.1f ms, of which at least %.1f ms for one level question per task and "
        "%.1f ms for the update of a %zu-byte tune bank file",
        Median(entry) * 1e3, Median(questions) * 1e3, Median(update) * 1e3,
        files.fusion_text.size());
  }
  std::printf(" (medians of %d runs)\n", runs);

  report.AtMost("analysis / bare scan (" + label + ")", Median(analysis) / Median(scan),
                analysis_limit, "x");
  if (with_entry_point) {
    report.AtMost("entry point / bare scan (" + ShapeText(shape) + ")",
                  Median(entry) / Median(scan), 1.35, "x");
    report.AtMost("entry point extra peak memory", extra_peak / kMiB, 4.0, "MiB");
  }
}

// vemra-tune end to end on a generated profiling dump.
void MeasureCliIngest(Report &report, const std::string &tool, int runs) {
  const char *figure = "CLI ingest";
  if (tool.empty()) {
    report.Failed(figure, "vemra-tune was not built");
    return;
  }
  const ProfileShape shape = {100, 20000, 100};
  const ProfileSource source(shape);
  TuningFiles files(source);
  const std::string profile = files.dir.File("profile.csv");
  const size_t bytes = WriteProfileDump(source, profile);
  const std::string errors = files.dir.File("stderr.txt");

  const ChildRun idle = RunChild({tool, "--version"}, errors);
  std::vector<double> seconds;
  long max_rss_kib = 0;
  for (int run = 0; run <= runs; ++run) {  // run 0 warms the page cache
    files.Restore();
    const ChildRun child = RunChild({tool, "--profile", profile, "--work-dir", files.work,
                                     "--tune-bank", files.bank, "--soc-version", kSocVersion},
                                    errors);
    if (child.exit_status != 0) {
      report.Failed(figure,
                    Format("vemra-tune exited with %d (see its stderr)", child.exit_status));
      std::string text;
      if (FILE *file = std::fopen(errors.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, file) != nullptr) std::fputs(line, stderr);
        std::fclose(file);
      }
      return;
    }
    if (run == 0) continue;
    seconds.push_back(child.seconds);
    if (child.max_rss_kib > max_rss_kib) max_rss_kib = child.max_rss_kib;
  }

  const double tasks = static_cast<double>(source.TaskCount());
  const double distinct = static_cast<double>(source.DistinctTextBytes());
  const double used = (max_rss_kib - idle.max_rss_kib) * 1024.0;
  std::printf(
      "  CLI: %s tasks, %.1f MB profile, %.0f ms, peak RSS %.1f MiB (%.1f MiB when idle), "
      "distinct texts %.2f MiB\n",
      Thousands(source.TaskCount()).c_str(), bytes / kMB, Median(seconds) * 1e3,
      max_rss_kib / 1024.0, idle.max_rss_kib / 1024.0, distinct / kMiB);
  report.AtLeast("CLI ingest (" + ShapeText(shape) + ", " + Format("%.0f MB", bytes / kMB) + ")",
                 bytes / kMB / Median(seconds), 400, "MB/s");
  report.AtMost("CLI peak memory beyond distinct texts", (used - distinct) / tasks, 64, "B/task");
}

// FileStreamRead on a million rows, half of them of the current model.
void MeasureSummaryReader(Report &report, int runs) {
  constexpr size_t kRows = 1000000;
  TempDirectory dir;
  const std::string path = dir.File("gradient_summary.csv");
  const size_t bytes = WriteLargeSummary(kRows, 2, path);
  g_modelName = kModelName;

  std::vector<double> seconds;
  for (int run = 0; run <= runs; ++run) {
    std::vector<GradientNode> nodes;
    int ret = 0;
    const double elapsed = Seconds([&] { ret = FileStreamRead(path, nodes); });
    if (ret != TUNE_OK || nodes.size() != kRows / 2) {
      report.Failed("summary reader",
                    Format("FileStreamRead returned %d with %zu nodes", ret, nodes.size()));
      return;
    }
    if (run > 0) seconds.push_back(elapsed);
  }
  std::printf("  summary reader: %s rows, %.1f MB, %.1f ms\n", Thousands(kRows).c_str(),
              bytes / kMB, Median(seconds) * 1e3);
  report.AtLeast("summary reader (1,000,000 rows)", bytes / kMB / Median(seconds), 300, "MB/s");
}

// The fusion library update on a file of 10,000 entries, one in ten waiting.
void MeasureUpdate(Report &report, int runs) {
  constexpr size_t kEntries = 10000;
  constexpr size_t kGradients = 64;
  TempDirectory dir;
  const std::string path = dir.File(std::string(kSocVersion) + "_gradient_fusion.json");
  const std::string text = FusionLibraryText(kEntries, 10, kGradients);
  std::vector<uint64_t> time(kGradients), size(kGradients);
  for (size_t k = 0; k < kGradients; ++k) {
    time[k] = 1000 + 17 * k;
    size[k] = 4096 * (k + 1);
  }

  std::vector<double> seconds;
  for (int run = 0; run <= runs; ++run) {
    WriteWholeFile(path, text);
    int ret = 0;
    const double elapsed = Seconds([&] { ret = vemra::UpdateFusionLibrary(path, time, size); });
    if (ret != TUNE_OK) {
      report.Failed("fusion library update", Format("UpdateFusionLibrary returned %d", ret));
      return;
    }
    if (run > 0) seconds.push_back(elapsed);
  }
  std::printf("  update: %s entries, %.1f MB file, %.1f ms\n", Thousands(kEntries).c_str(),
              text.size() / kMB, Median(seconds) * 1e3);
  report.Info("fusion library update (10,000 entries)", Median(seconds) * 1e3, "ms");
  report.Info("fusion library update throughput", text.size() / kMB / Median(seconds), "MB/s");
}

int Run(int argc, char **argv) {
  int cpu = -1;
#ifdef VEMRA_TUNE_TOOL
  std::string tool = VEMRA_TUNE_TOOL;
#else
  std::string tool;
#endif
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cpu") == 0 && i + 1 < argc) {
      cpu = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--tool") == 0 && i + 1 < argc) {
      tool = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--cpu N] [--tool PATH-OF-vemra-tune]\n", argv[0]);
      return 2;
    }
  }
  const int pinned = PinToOneCpu(cpu);
  if (pinned < 0) {
    std::printf("running unpinned (binding to one CPU failed)\n");
  } else {
    std::printf("pinned to CPU %d\n", pinned);
  }

  // The child process first, while this process is still small.
  Report report;
  MeasureCliIngest(report, tool, 3);
  MeasureSummaryReader(report, 5);
  MeasureTraceIngest(report, 3);
  MeasureUpdate(report, 5);
  MeasureAnalysis(report, {100, 100000, 100}, 9, true, 1.10);
  MeasureAnalysis(report, {100, 2000, 2}, 31, false, 3.0);
  std::printf("  library log lines: %llu warning, %llu error\n\n",
              static_cast<unsigned long long>(HostLogLines(2)),
              static_cast<unsigned long long>(HostLogLines(3)));
  report.Print();
  return report.AnyFailed() ? 1 : 0;
}

}  // namespace
}  // namespace vemra_bench

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], vemra_bench::kMeasureChildOption) == 0) {
    return vemra_bench::MeasureChildMain(argc, argv);
  }
  try {
    return vemra_bench::Run(argc, argv);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "vemra_bench: %s\n", error.what());
    return 2;
  }
}
