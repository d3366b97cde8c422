#include "tools/plan/plan_options.h"

#include "tools/inputs/comm_table.h"
#include "tools/plan/ddp_buckets.h"
#include "tools/plan/quantity.h"

namespace vemra {
namespace tools {

bool ResolvePlanOptions(PlanOptions *options, std::string *error) {
  if (!options->plan) return true;
  options->capsGiven = !options->caps.empty();
  if (options->caps.empty()) options->caps.push_back(kDefaultBucketCap);
  if (!options->commTable.empty()) {
    std::vector<CommSample> samples;
    CommFit fit;
    std::string why;
    if (!ReadCommTable(options->commTable, &samples, &why) || !FitCommModel(samples, &fit, &why)) {
      *error = "--comm-table: " + why;
      return false;
    }
    options->model = fit.model;
    options->source = CommSource::kTable;
    options->fitR2 = fit.r2;
    return true;
  }
  std::string missing;
  for (const auto &[name, given] :
       {std::pair<const char *, bool>{"--ranks", options->ranks.has_value()},
        {"--latency", options->latencyNs.has_value()},
        {"--bandwidth", options->bandwidth.has_value()}}) {
    if (given) continue;
    missing += missing.empty() ? "" : ", ";
    missing += name;
  }
  if (!missing.empty()) {
    *error =
        "--plan: the ring model needs --ranks, --latency and --bandwidth (missing: " + missing +
        "), or give --comm-table FILE";
    return false;
  }
  options->model = RingAllReduce(*options->ranks, *options->latencyNs, *options->bandwidth);
  options->source = CommSource::kRing;
  return true;
}

PlanReport PlanFromOptions(const PlanOptions &options, const std::vector<uint64_t> &estimates,
                           const std::vector<uint64_t> &sizes, const PlanExtras &extras) {
  PlanReport report =
      MakePlans(estimates, sizes, options.model,
                extras.ddp && !options.capsGiven ? DdpDefaultCaps() : options.caps, extras);
  report.source = options.source;
  report.ranks = options.ranks.value_or(0);
  report.fitR2 = options.fitR2;
  report.commTable = options.commTable;
  return report;
}

}  // namespace tools
}  // namespace vemra
