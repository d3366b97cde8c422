#include "bench/rank_merge.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/workloads.h"
#include "tools/inputs/profile_reader.h"
#include "tools/inputs/rank_summary.h"
#include "tools/report/rank_summary_out.h"
#include "tools/run/ranks.h"

namespace vemra_bench {

void MeasureRankMerge(Report &report, const std::string &tool, int runs) {
  constexpr size_t kRanks = 1024;
  const char *figure = "merge of 1,024 rank summaries (150 gradients x 30 loops)";
  if (tool.empty()) {
    report.Failed(figure, "vemra-tune was not built");
    return;
  }
  const ProfileShape shape = {30, 1500, 10};
  const ProfileSource source(shape);
  vemra::tools::Profile profile;
  profile.loops = BuildLoops(source);
  for (size_t l = 0; l < shape.loops; ++l) profile.loopNumbers.push_back(l);
  profile.writtenIn = vemra::tools::TimeUnit::kNanosecond;
  vemra::tools::RankSummary base;
  if (vemra::tools::SummarizeProfile(profile, &base) != TUNE_OK) {
    report.Failed(figure, "the analysis refused the generated profile");
    return;
  }

  TempDirectory dir;
  const std::string work = dir.File("work");
  const std::string bank = dir.File("bank");
  const std::string summaries = dir.File("summaries");
  for (const std::string &path : {work, bank, summaries}) mkdir(path.c_str(), 0755);
  WriteSummaryFor(source, work + "/gradient_summary.csv");
  const std::string fusion_file = bank + "/" + kSocVersion + "_gradient_fusion.json";
  WriteWholeFile(fusion_file, FusionLibraryText(20, 4, 64));

  std::vector<std::string> argv = {tool};
  size_t bytes = 0;
  for (size_t r = 0; r < kRanks; ++r) {
    vemra::tools::RankSummary summary = base;
    summary.toolVersion = "bench";
    summary.source.name = Format("rank%zu.csv", r);
    for (std::vector<uint64_t> &row : summary.gaps) {
      for (size_t j = 1; j < row.size(); ++j) row[j] += (r * 7 + j * 3) % 13;
    }
    const std::string path = summaries + Format("/rank%zu.json.gz", r);
    std::string file, error;
    if (!vemra::tools::RankSummaryFile(path, summary, &file, &error)) {
      report.Failed(figure, error);
      return;
    }
    WriteWholeFile(path, file);
    bytes += file.size();
    argv.insert(argv.end(), {"--rank-summary", path});
  }
  argv.insert(argv.end(),
              {"--work-dir", work, "--tune-bank", bank, "--soc-version", kSocVersion, "--dry-run"});

  const std::string errors = dir.File("stderr.txt");
  std::vector<double> seconds;
  long max_rss_kib = 0;
  for (int run = 0; run <= runs; ++run) {  // run 0 warms the page cache
    const ChildRun child = RunChild(argv, errors);
    if (child.exit_status != 0) {
      report.Failed(figure, Format("vemra-tune exited with %d", child.exit_status));
      return;
    }
    if (run == 0) continue;
    seconds.push_back(child.seconds);
    if (child.max_rss_kib > max_rss_kib) max_rss_kib = child.max_rss_kib;
  }
  std::printf("  rank merge: %zu summaries, %.1f MiB compressed, %.0f ms, peak RSS %.1f MiB\n",
              kRanks, bytes / (1024.0 * 1024.0), Median(seconds) * 1e3, max_rss_kib / 1024.0);
  report.AtMost(figure, Median(seconds), 2.0, "s");
  report.AtMost("rank merge peak memory", max_rss_kib / 1024.0, 500, "MiB");

  const std::string page = dir.File("page.html");
  argv.insert(argv.end(), {"--html", page});
  const ChildRun paged = RunChild(argv, errors);
  struct stat status;
  if (paged.exit_status != 0 || stat(page.c_str(), &status) != 0) {
    report.Failed("page of 1,024 ranks", "vemra-tune did not write the page");
    return;
  }
  report.AtMost("page of 1,024 ranks", status.st_size / 1e6, 5.0, "MB");
}

}  // namespace vemra_bench
