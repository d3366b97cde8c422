#include "bench/report_cost.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/workloads.h"
#include "src/tuning_driver.h"
#include "tools/report/json.h"
#include "tools/report/model.h"
#include "tools/report/stats.h"
#include "tools/report/stats_report.h"

namespace vemra_bench {
namespace {

// Stores to a volatile object cannot be optimised away, so the sizes written here keep the results
// of the timed JSON work in use.
volatile size_t g_report_sink = 0;

}  // namespace

void MeasureReportCost(Report &report, int runs) {
  const char *figure = "report statistics / tuning (100 x 100,000)";
  const ProfileShape shape = {100, 100000, 100};
  const ProfileSource source(shape);
  const LoopList loops = BuildLoops(source);

  TempDirectory dir;
  const TuningDirectories dirs = MakeTuningDirectories(dir.path(), source);
  const std::string &work = dirs.work;
  const std::string &bank = dirs.bank;
  const std::string &fusion_file = dirs.fusion_file;
  const std::string fusion_text = FusionLibraryText(20, 4, 64);
  setenv("TUNE_BANK_PATH", bank.c_str(), 1);
  setenv("VEMRA_SOC_VERSION", kSocVersion, 1);

  // stats: the statistics and the summary; objects: what they add to the
  // JSON report; json: the whole JSON report, as printed.
  std::vector<double> tuning, stats, objects, added, json;
  size_t gradients = 0;
  for (int run = 0; run < runs; ++run) {
    WriteWholeFile(fusion_file, fusion_text);
    vemra::tools::RunReport run_report;
    run_report.loopNumbers.resize(shape.loops);
    for (size_t l = 0; l < shape.loops; ++l) run_report.loopNumbers[l] = l;
    int ret = 0;
    tuning.push_back(Seconds([&] {
      ret =
          vemra::VemraGradientFusionTune(loops, work, vemra::UpdateRequest(), &run_report.outcome);
    }));
    if (ret != TUNE_OK) {
      report.Failed(figure, Format("VemraGradientFusionTune returned %d", ret));
      return;
    }
    stats.push_back(Seconds([&] {
      run_report.stats = vemra::tools::ComputeStats(run_report.outcome, run_report.loopNumbers);
      run_report.summary = vemra::tools::Summarize(run_report.stats);
    }));
    objects.push_back(Seconds([&] {
      nlohmann::ordered_json shown = nlohmann::ordered_json::array();
      for (const vemra::tools::GradientStats &s : run_report.stats) {
        shown.push_back(vemra::tools::StatsJson(s));
      }
      shown.push_back(vemra::tools::SummaryJson(run_report));
      g_report_sink = shown.size();
    }));
    added.push_back(stats.back() + objects.back());
    json.push_back(
        Seconds([&] { g_report_sink = vemra::tools::JsonReport(run_report).dump().size(); }));
    gradients = run_report.stats.size();
  }
  if (gradients != source.RedirectNames().size()) {
    report.Failed(figure, Format("statistics for %zu of %zu gradients", gradients,
                                 source.RedirectNames().size()));
    return;
  }
  std::printf(
      "  report: tuning %.1f ms; statistics and summary of %zu gradients %.2f ms, their JSON "
      "objects %.2f ms; the whole JSON report %.2f ms (medians of %d runs)\n",
      Median(tuning) * 1e3, gradients, Median(stats) * 1e3, Median(objects) * 1e3,
      Median(json) * 1e3, runs);
  report.AtMost(figure, Median(added) / Median(tuning) * 100, 5.0, "%");
  report.Info("JSON report / tuning (100 x 100,000)", Median(json) / Median(tuning) * 100, "%");
}

}  // namespace vemra_bench
