// Measures the library against its performance targets and prints every
// figure beside its target. Each figure is the median of several runs on one
// CPU; inputs are generated in memory or under a temporary directory.
//
// Usage: vemra_bench [--cpu N] [--tool PATH] [--peer NODE SCRIPT | --no-peer WHY]
//                    [--repeat entry|analysis|scan RUNS] [--only trace|dump|journal]
//                    [--write-dump DIR]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#ifdef VEMRA_HAVE_PROFILE_READER
#include "tools/inputs/profile_input.h"
#endif
#include "bench/harness.h"
#include "bench/host_log.h"
#include "src/fusion_update.h"
#include "src/globals.h"
#ifdef VEMRA_HAVE_PROFILE_READER
#include "bench/trace_ingest.h"
#endif
#include "bench/workloads.h"
#include "vemra/gradient_split_tune.h"
#ifdef VEMRA_BENCH_REPORT
#include "bench/journal_cost.h"
#include "bench/plan_cost.h"
#include "bench/rank_merge.h"
#include "bench/report_cost.h"
#endif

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

// The large dump: 100 loops x 200,000 tasks, every 200th a redirect task.
constexpr ProfileShape kLargeDump = {100, 200000, 200};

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
                  Median(entry) / Median(scan), 1.25, "x");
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

// The bytes of a whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ThisProgram() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "/proc/self/exe";
  return std::string(path, static_cast<size_t>(length));
}

// The option that makes this program a child that reads one profile.
constexpr const char kReadProfileOption[] = "--read-profile";

// Child: reads the profile at argv[2] with argv[3] threads through the tool's
// input dispatcher and writes "ok seconds tasks" to the file argv[4]; with
// argv[5] "redirects", it keeps only the redirect tasks as a tuning does, and
// tasks counts every task of the loops all the same. Exits without releasing
// the profile, as a tool that is done with it would.
int ReadProfileChild(int argc, char **argv) {
  if (argc != 5 && argc != 6) return 2;
  StopCounting();  // the reader may allocate on several threads
#ifndef VEMRA_HAVE_PROFILE_READER
  std::fprintf(stderr, "built without the tool's profile reader\n");
  return 2;
#else
  vemra::tools::InputOptions options;
  options.threads = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  if (argc == 6 && std::strcmp(argv[5], "redirects") == 0) options.onlyOpType = g_tensorRedirect;
  vemra::tools::Profile profile;
  vemra::tools::ProfileError error;
  bool ok = false;
  const double seconds =
      Seconds([&] { ok = ReadProfileInput(argv[2], options, &profile, &error); });
  // A read that was to keep the redirect tasks alone but kept every task
  // would measure the wrong thing.
  if (ok && !options.onlyOpType.empty() && !profile.kept) {
    ok = false;
    error.what = "the read kept every task instead of the redirect tasks alone";
  }
  size_t tasks = 0;
  for (const std::vector<ProfilingMetric> &loop : profile.loops) tasks += loop.size();
  if (profile.kept)
    tasks = std::accumulate(profile.taskCounts.begin(), profile.taskCounts.end(), size_t{0});
  FILE *result = std::fopen(argv[4], "w");
  if (result == nullptr) _exit(2);
  std::fprintf(result, "%d %.9f %zu\n", ok ? 1 : 0, seconds, tasks);
  if (!ok) std::fprintf(result, "%s\n", error.Message().c_str());
  _exit(std::fclose(result) == 0 && ok ? 0 : 1);
#endif
}

// What one read of a profile in a child took.
struct IngestRun {
  bool ok = false;
  double seconds = 0;
  size_t tasks = 0;
  ChildRun child;
  std::string error;
};

IngestRun ReadInChild(const std::string &self, const std::string &profile, unsigned threads,
                      const TempDirectory &dir, bool redirects_only = false) {
  IngestRun run;
  const std::string result = dir.File("ingest.result");
  const std::string errors = dir.File("ingest.stderr");
  std::remove(result.c_str());
  std::vector<std::string> args = {self, kReadProfileOption, profile, std::to_string(threads),
                                   result};
  if (redirects_only) args.push_back("redirects");
  run.child = RunChild(args, errors);
  std::istringstream in(ReadWholeFile(result));
  int ok = 0;
  in >> ok >> run.seconds >> run.tasks;
  run.ok = ok == 1 && run.child.exit_status == 0;
  if (!run.ok) {
    std::getline(in >> std::ws, run.error);
    if (run.error.empty()) run.error = Format("the child exited with %d", run.child.exit_status);
  }
  return run;
}

// Where the database peer comes from: node and the peer's script, or why it
// is not there.
struct Peer {
  std::string node;
  std::string script;
  std::string missing = "not installed (run through make bench)";
};

// Parses "1,2,3" into numbers; false on anything else.
bool ParseNumberList(const std::string &text, std::vector<uint64_t> *numbers) {
  numbers->clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos) return false;
    numbers->push_back(std::strtoull(item.c_str(), nullptr, 10));
    start = end + 1;
  }
  return !numbers->empty();
}

// The 2 GB-class dump: ingest of every task and of the redirect tasks only
// with 1, 2, 4 and all threads in a child each
// (time and peak memory), vemra-tune end to end, and the database peer
// running the same tuning as SQL over the same file, whose arrays must patch
// the tune bank to the same bytes as vemra-tune.
void MeasureLargeDump(Report &report, const std::string &tool, const Peer &peer, int runs) {
  const ProfileSource source(kLargeDump);
  TuningFiles files(source);
  const std::string profile = files.dir.File("profile.csv");
  size_t bytes = 0;
  const double generated = Seconds([&] { bytes = WriteProfileDump(source, profile); });
  const double tasks = static_cast<double>(source.TaskCount());
  const double distinct = static_cast<double>(source.DistinctTextBytes());
  const std::string self = ThisProgram();
  const std::string size_label = Format("%.1f GB, %.1f M tasks", bytes / 1e9, tasks / 1e6);
  std::printf("  large dump: %s, written in %.1f s, distinct texts %.2f MiB\n", size_label.c_str(),
              generated, distinct / kMiB);

  // What a reading child holds before it reads anything.
  const std::string tiny = files.dir.File("tiny.csv");
  WriteProfileDump(ProfileSource({4, 4, 2}), tiny);
  const IngestRun idle = ReadInChild(self, tiny, 1, files.dir);
  if (!idle.ok) {
    report.Failed("CSV ingest", "reading a small profile failed: " + idle.error);
    return;
  }

  const unsigned all = static_cast<unsigned>(AllowedCpus());
  std::vector<unsigned> thread_counts = {1, 2, 4};
  if (all > 4) thread_counts.push_back(all);
  // Every task, as the reader keeps them for a run with debug lines, and the
  // redirect tasks only, as a tuning reads the dump.
  for (const bool redirects_only : {false, true}) {
    const std::string what = redirects_only ? "redirect-task ingest" : "CSV ingest";
    // Rounds of one run of each thread count, so that a change in the
    // host's speed during the runs touches every count alike; a speed-up is
    // the median of the rounds' own ratios.
    struct Runs {
      std::vector<double> seconds;
      long peak_anon_kib = 0;
      long max_rss_kib = 0;
    };
    std::vector<Runs> counts(thread_counts.size());
    for (int run = 0; run < runs; ++run) {
      for (size_t t = 0; t < thread_counts.size(); ++t) {
        const unsigned threads = thread_counts[t];
        IngestRun ingest;
        if (threads == 1) {
          ingest = ReadInChild(self, profile, threads, files.dir, redirects_only);
        } else {
          AllCpus unpinned;
          ingest = ReadInChild(self, profile, threads, files.dir, redirects_only);
        }
        if (!ingest.ok || ingest.tasks != source.TaskCount()) {
          report.Failed(Format("%s, %u threads", what.c_str(), threads),
                        ingest.ok ? Format("%zu tasks read", ingest.tasks) : ingest.error);
          return;
        }
        Runs &count = counts[t];
        count.seconds.push_back(ingest.seconds);
        count.peak_anon_kib = std::max(count.peak_anon_kib, ingest.child.peak_anon_kib);
        count.max_rss_kib = std::max(count.max_rss_kib, ingest.child.max_rss_kib);
      }
    }
    for (size_t t = 0; t < thread_counts.size(); ++t) {
      const unsigned threads = thread_counts[t];
      const long peak_anon_kib = counts[t].peak_anon_kib;
      const long max_rss_kib = counts[t].max_rss_kib;
      std::vector<double> ratios;
      for (int run = 0; run < runs; ++run) {
        ratios.push_back(counts[0].seconds[run] / counts[t].seconds[run]);
      }
      const double median = Median(counts[t].seconds);
      const double used = (peak_anon_kib - idle.child.peak_anon_kib) * 1024.0;
      std::printf("  %s, %u thread%s: %.0f ms, peak RSS %.1f MiB, peak anonymous memory %.1f MiB\n",
                  what.c_str(), threads, threads == 1 ? "" : "s", median * 1e3,
                  max_rss_kib / 1024.0, peak_anon_kib / 1024.0);
      const std::string label =
          what + ", " + (threads == 1 ? std::string("1 thread") : Format("%u threads", threads));
      const double rate = bytes / kMB / median;
      const double speedup = Median(ratios);
      if (threads == 1) {
        report.AtLeast(label + " (" + size_label + ")", rate, redirects_only ? 1000 : 500, "MB/s");
      } else if (threads == all) {
        report.AtLeast(label + " (all, in the page cache)", rate, redirects_only ? 4000 : 2000,
                       "MB/s");
        report.Info(what + " speed-up, 1 to " + Format("%u threads", threads), speedup, "x");
      } else if (threads == 4) {
        report.Info(label, rate, "MB/s");
        report.AtLeast(what + " speed-up, 1 to 4 threads", speedup, redirects_only ? 3.5 : 3.2,
                       "x");
      } else {
        report.Info(label, rate, "MB/s");
        report.AtLeast(what + " speed-up, 1 to 2 threads (nothing slower on two cores)", speedup,
                       1.0, "x");
      }
      if (redirects_only) {
        report.AtMost(label + ", peak resident set", max_rss_kib / 1024.0, 256, "MiB");
      } else {
        report.AtMost(
            "CSV ingest peak memory beyond distinct texts, " + label.substr(what.size() + 2),
            (used - distinct) / tasks, 48, "B/task");
      }
    }
  }

  // vemra-tune end to end, with the threads it takes by default.
  double tool_seconds = 0;
  std::string tool_bank;
  if (tool.empty()) {
    report.Failed("vemra-tune on the large dump", "vemra-tune was not built");
  } else {
    const ChildRun version = RunChild({tool, "--version"}, files.dir.File("stderr.txt"));
    std::vector<double> seconds;
    long peak_anon_kib = 0;
    long max_rss_kib = 0;
    for (int run = 0; run < runs; ++run) {
      files.Restore();
      ChildRun child;
      {
        AllCpus unpinned;
        child = RunChild({tool, "--profile", profile, "--work-dir", files.work, "--tune-bank",
                          files.bank, "--soc-version", kSocVersion},
                         files.dir.File("stderr.txt"));
      }
      if (child.exit_status != 0) {
        report.Failed("vemra-tune on the large dump",
                      Format("vemra-tune exited with %d", child.exit_status));
        return;
      }
      seconds.push_back(child.seconds);
      peak_anon_kib = std::max(peak_anon_kib, child.peak_anon_kib);
      max_rss_kib = std::max(max_rss_kib, child.max_rss_kib);
    }
    tool_seconds = Median(seconds);
    tool_bank = ReadWholeFile(files.fusion_file);
    const double used = (peak_anon_kib - version.peak_anon_kib) * 1024.0;
    std::printf(
        "  vemra-tune, all CPUs: %.0f ms, peak RSS %.1f MiB, peak anonymous memory %.1f MiB\n",
        tool_seconds * 1e3, max_rss_kib / 1024.0, peak_anon_kib / 1024.0);
    report.Info("vemra-tune end to end (" + size_label + ")", bytes / kMB / tool_seconds, "MB/s");
    report.AtMost("vemra-tune peak resident set (" + size_label + ")", max_rss_kib / 1024.0, 256,
                  "MiB");
    report.AtMost("vemra-tune peak memory beyond distinct texts (" + size_label + ")",
                  (used - distinct) / tasks, 48, "B/task");
  }

  // The database peer, with as many threads as vemra-tune may use.
  const std::string peer_figure = Format("database peer / vemra-tune, %u threads", all);
  if (peer.node.empty()) {
    report.NotMeasured(peer_figure, peer.missing);
    return;
  }
  if (tool_seconds <= 0) return;
  const std::string peer_result = files.dir.File("peer.result");
  const std::string peer_errors = files.dir.File("peer.stderr");
  std::vector<double> seconds;
  std::vector<double> query_seconds;
  std::vector<uint64_t> time, size;
  for (int run = 0; run < runs; ++run) {
    std::remove(peer_result.c_str());
    ChildRun child;
    {
      AllCpus unpinned;
      child = RunChild({peer.node, peer.script, profile, files.work + "/gradient_summary.csv",
                        kModelName, std::to_string(all), peer_result},
                       peer_errors);
    }
    std::istringstream in(ReadWholeFile(peer_result));
    double query = 0;
    std::string time_text, size_text;
    in >> query >> time_text >> size_text;
    if (child.exit_status != 0 || !ParseNumberList(time_text, &time) ||
        !ParseNumberList(size_text, &size)) {
      std::string why = ReadWholeFile(peer_errors);
      if (why.size() > 200) why = why.substr(0, 200);
      report.NotMeasured(peer_figure, Format("the peer exited with %d: ", child.exit_status) +
                                          why.substr(0, why.find('\n')));
      return;
    }
    seconds.push_back(child.seconds);
    query_seconds.push_back(query);
  }
  files.Restore();
  const int patched = vemra::UpdateFusionLibrary(files.fusion_file, time, size);
  const bool same = patched == TUNE_OK && ReadWholeFile(files.fusion_file) == tool_bank;
  std::printf(
      "  database peer, %u threads: %.0f ms end to end, of which %.0f ms in the query; %zu "
      "gradients\n",
      all, Median(seconds) * 1e3, Median(query_seconds) * 1e3, time.size());
  report.AtLeast(peer_figure + ", end to end", Median(seconds) / tool_seconds, 2.0, "x");
  report.Check("database peer patches the tune bank to the same bytes", same,
               same ? "same bytes" : "the bytes differ");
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

// Runs one subject over and over on the workload of the entry point figure,
// for a profiler attached to this process: "entry", "analysis" or "scan".
int RepeatForProfiler(const std::string &subject, int runs) {
  const ProfileSource source({100, 100000, 100});
  const LoopList loops = BuildLoops(source);
  TuningFiles files(source);
  setenv("TUNE_BANK_PATH", files.bank.c_str(), 1);
  setenv("VEMRA_SOC_VERSION", kSocVersion, 1);
  for (int run = 0; run < runs; ++run) {
    files.Restore();
    int ret = TUNE_OK;
    const double seconds = Seconds([&] {
      if (subject == "entry") {
        ret = VemraGradientFusionTune(loops, files.work);
      } else if (subject == "analysis") {
        std::vector<BPTimeInfo> times;
        ret = GetBPTimeFromProfiling(loops, times);
      } else {
        g_sink = BareScan(loops);
      }
    });
    std::printf("%s: %.1f ms, ret %d\n", subject.c_str(), seconds * 1e3, ret);
  }
  return 0;
}

// The large dump with its work directory and a waiting tune bank in dir,
// for runs of vemra-tune by hand or under a profiler.
int WriteLargeDump(const std::string &dir) {
  const ProfileSource source(kLargeDump);
  const std::string work = dir + "/work", bank = dir + "/bank";
  mkdir(dir.c_str(), 0755);
  mkdir(work.c_str(), 0755);
  mkdir(bank.c_str(), 0755);
  WriteProfileDump(source, dir + "/profile.csv");
  WriteSummaryFor(source, work + "/gradient_summary.csv");
  WriteWholeFile(bank + "/" + kSocVersion + "_gradient_fusion.json", FusionLibraryText(20, 4, 64));
  std::printf("%s/profile.csv, %s, %s (SoC %s)\n", dir.c_str(), work.c_str(), bank.c_str(),
              kSocVersion);
  return 0;
}

#ifdef VEMRA_HAVE_PROFILE_READER
// ReadInChild() for the trace ingest figures, with a directory of its own
// for the children's results.
ChildReader TraceChildReader() {
  auto dir = std::make_shared<TempDirectory>();
  return [dir](const std::string &path, unsigned threads, bool redirects_only) {
    const IngestRun run = ReadInChild(ThisProgram(), path, threads, *dir, redirects_only);
    ChildIngest ingest;
    ingest.ok = run.ok;
    ingest.seconds = run.seconds;
    ingest.tasks = run.tasks;
    ingest.max_rss_kib = run.child.max_rss_kib;
    ingest.error = run.error;
    return ingest;
  };
}
#endif

int Run(int argc, char **argv) {
  int cpu = -1;
  std::string repeat;
  int repeat_runs = 0;
  bool only_trace = false;
  bool only_dump = false;
  bool only_journal = false;
  std::string write_dump;
  Peer peer;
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
    } else if (std::strcmp(argv[i], "--peer") == 0 && i + 2 < argc) {
      peer.node = argv[++i];
      peer.script = argv[++i];
    } else if (std::strcmp(argv[i], "--no-peer") == 0 && i + 1 < argc) {
      peer.missing = argv[++i];
    } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 2 < argc) {
      repeat = argv[++i];
      repeat_runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "trace") == 0 || std::strcmp(argv[i + 1], "dump") == 0 ||
                std::strcmp(argv[i + 1], "journal") == 0)) {
      ++i;
      only_trace = std::strcmp(argv[i], "trace") == 0;
      only_dump = std::strcmp(argv[i], "dump") == 0;
      only_journal = std::strcmp(argv[i], "journal") == 0;
    } else if (std::strcmp(argv[i], "--write-dump") == 0 && i + 1 < argc) {
      write_dump = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--cpu N] [--tool PATH-OF-vemra-tune] [--peer NODE SCRIPT | "
                   "--no-peer WHY] [--repeat entry|analysis|scan RUNS] [--only trace|dump|journal] "
                   "[--write-dump DIR]\n",
                   argv[0]);
      return 2;
    }
  }
  const int pinned = PinToOneCpu(cpu);
  if (pinned < 0) {
    std::printf("running unpinned (binding to one CPU failed)\n");
  } else {
    std::printf("pinned to CPU %d\n", pinned);
  }
  if (!repeat.empty()) return RepeatForProfiler(repeat, repeat_runs);
  if (!write_dump.empty()) return WriteLargeDump(write_dump);

  Report report;
#ifdef VEMRA_HAVE_PROFILE_READER
  // The trace reader's figures alone, for a change to the reader.
  if (only_trace) {
    MeasureTraceIngest(report, 5, TraceChildReader());
    report.Print();
    return report.AnyFailed() ? 1 : 0;
  }
#else
  if (only_trace) {
    std::printf("this build has no trace reader\n");
    return 1;
  }
#endif
  if (only_dump) {
    MeasureLargeDump(report, tool, peer, 5);
    report.Print();
    return report.AnyFailed() ? 1 : 0;
  }
  if (only_journal) {
#ifdef VEMRA_BENCH_REPORT
    MeasureJournalCost(report, tool, 5);
    report.Print();
    return report.AnyFailed() ? 1 : 0;
#else
    std::printf("this build has no rooms of the tool\n");
    return 1;
#endif
  }
  // The child process first, while this process is still small.
  MeasureCliIngest(report, tool, 3);
  MeasureLargeDump(report, tool, peer, 5);
  MeasureSummaryReader(report, 5);
#ifdef VEMRA_HAVE_PROFILE_READER
  MeasureTraceIngest(report, 3, TraceChildReader());
#endif
  MeasureUpdate(report, 5);
  MeasureAnalysis(report, {100, 100000, 100}, 9, true, 1.05);
  MeasureAnalysis(report, {100, 2000, 2}, 31, false, 3.0);
#ifdef VEMRA_BENCH_REPORT
  MeasureReportCost(report, 9);
  MeasurePlanCost(report, 5);
  MeasureRankMerge(report, tool, 3);
  MeasureJournalCost(report, tool, 5);
#endif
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
  if (argc > 1 && std::strcmp(argv[1], vemra_bench::kReadProfileOption) == 0) {
    return vemra_bench::ReadProfileChild(argc, argv);
  }
  try {
    return vemra_bench::Run(argc, argv);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "vemra_bench: %s\n", error.what());
    return 2;
  }
}
