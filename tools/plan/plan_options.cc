#include "tools/plan/plan_options.h"

#include "tools/base/units.h"
#include "tools/inputs/comm_table.h"
#include "tools/plan/ddp_buckets.h"

namespace vemra {
namespace tools {

namespace {

// The options of the ring model not given, as a list.
std::string MissingRing(const PlanOptions &options) {
  std::string missing;
  for (const auto &[name, given] :
       {std::pair<const char *, bool>{"--ranks", options.ranks.has_value()},
        {"--latency", options.latencyNs.has_value()},
        {"--bandwidth", options.bandwidth.has_value()}}) {
    if (given) continue;
    missing += missing.empty() ? "" : ", ";
    missing += name;
  }
  return missing;
}

}  // namespace

std::string NoCommModelError(const PlanOptions &options) {
  return "--plan: the ring model needs --ranks, --latency and --bandwidth (missing: " +
         MissingRing(options) +
         "), or give --comm-table FILE, or a PyTorch export whose trace holds the job's "
         "all-reduces (--comm-from-trace)";
}

bool ResolvePlanOptions(PlanOptions *options, std::string *error) {
  if (!options->plan) return true;
  options->capsGiven = !options->caps.empty();
  if (options->caps.empty()) options->caps.push_back(kDefaultBucketCap);
  const bool ring_given = options->ranks.has_value() || options->latencyNs.has_value() ||
                          options->bandwidth.has_value();
  const bool other_model = !options->commTable.empty() || ring_given;
  if (other_model) {
    // What only the learned model takes.
    std::string learning;
    if (options->commFromTrace) learning = "--comm-from-trace";
    if (options->commChannels) learning = "--comm-channels";
    if (!options->baselineProfile.empty()) learning = "--baseline-profile";
    if (!options->calibrate.empty()) learning = "--calibrate";
    if (options->searchFirstBucket) learning = "--search-first-bucket";
    if (!learning.empty()) {
      *error = learning + ": only with the comm model learned from the trace, not with " +
               (options->commTable.empty() ? "the ring model's options" : "--comm-table");
      return false;
    }
  }
  if (!other_model) {
    // Learned from the profile once it is read.
    options->source = CommSource::kTrace;
    return true;
  }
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
  if (!MissingRing(*options).empty()) {
    *error = NoCommModelError(*options);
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
