#include "tools/report/plan_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tools/report/stats_report.h"
#include "tools/report/terminal.h"

#include "tools/report/comm_report.h"

namespace vemra {
namespace tools {
namespace {

// Six significant digits without trailing zeros: 0.125 stays "0.125", 1234567 becomes
// "1.23457e+06".
std::string Number(long double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.6Lg", value);
  return text;
}

// A ratio for the JSON report: null when it is infinite.
Json JsonRatio(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

std::string BucketRanges(const Plan &plan) {
  std::string text;
  for (const Bucket &bucket : plan.buckets) {
    if (!text.empty()) text += ", ";
    if (!bucket.some.empty()) {
      std::string list;
      for (const size_t k : bucket.some) list += (list.empty() ? "" : "+") + std::to_string(k);
      text += list;
      continue;
    }
    text += std::to_string(bucket.first);
    if (bucket.last != bucket.first) text += "-" + std::to_string(bucket.last);
  }
  return text;
}

std::string CommModelText(const PlanReport &plan) {
  const std::string costs = "a = " + NanosecondsText(static_cast<double>(plan.model.a)) +
                            " per bucket, b = " + Number(plan.model.b) + " ns per byte";
  if (plan.source == CommSource::kRing) {
    return "ring all-reduce over " + std::to_string(plan.ranks) + " ranks: " + costs;
  }
  if (plan.source == CommSource::kTrace) {
    return "learned from the trace's all-reduces; the plans below take its overlap line, " + costs +
           ", on one channel";
  }
  char r2[32];
  std::snprintf(r2, sizeof r2, "%.4f", plan.fitR2.value_or(0));
  return "comm table " + plan.commTable + " fitted by least squares: " + costs + ", R^2 " + r2;
}

std::string PoorFitWarning(const PlanReport &plan) {
  // A missing R^2 counts here as a perfect 1, so that a fit without a figure is not called poor.
  if (plan.source != CommSource::kTable || plan.fitR2.value_or(1) >= kPoorFitR2) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.4f, below %.2f", plan.fitR2.value_or(0), kPoorFitR2);
  return "the comm table " + plan.commTable + " fits a + b * bytes poorly (R^2 " + text +
         "): the plan's times are rough";
}

const std::vector<std::string> &PlanDropOrder() {
  static const std::vector<std::string> order = {"comm-end", "largest", "buckets", "step",
                                                 "speed-up"};
  return order;
}

std::vector<std::string> PlanLines(const RunReport &report, size_t width) {
  std::vector<std::string> lines;
  if (!report.plan) return lines;
  const PlanReport &plan = *report.plan;
  lines.push_back("bucket plan: " + CommModelText(plan));
  if (!plan.rankFile.empty()) lines.push_back("  estimates of the tuned rank, " + plan.rankFile);
  if (plan.stampsTakenAsNs) {
    lines.push_back("  times in ns: the profile's stamps are taken as ns (no --time-unit)");
  }
  const std::string warning = PoorFitWarning(plan);
  if (!warning.empty()) lines.push_back("  warning: " + warning);
  if (plan.plans.empty() || plan.optimal().buckets.empty()) return lines;
  const Plan &optimal = plan.optimal();
  const auto ns = [](uint64_t value) { return NanosecondsText(static_cast<double>(value)); };
  lines.push_back("  backward pass ends at " + ns(plan.backwardEnd) + "; lower bound " +
                  ns(RoundNs(plan.lowerBound)) + "; optimal " + ns(RoundNs(Headroom(plan))) +
                  " above it");
  TextTable table;
  table.names = {"plan", "buckets", "largest", "comm-end", "exposed", "ratio", "step", "speed-up"};
  table.titles = {"plan",    "buckets",       "largest bucket (B)", "comm end",
                  "exposed", "exposed ratio", "step time",          "optimal speed-up"};
  table.right = {false, true, true, true, true, true, true, true};
  const auto ratio = [](double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return std::isfinite(value) ? std::string(text) : std::string("-");
  };
  for (const Plan &each : plan.plans) {
    table.rows.push_back({each.name, std::to_string(each.buckets.size()),
                          std::to_string(each.largestBucketBytes), ns(plan.CommEndNs(each)),
                          ns(plan.ExposedNs(each)), ratio(ExposedRatio(plan, each)),
                          ns(plan.StepNs(each)), ratio(OptimalSpeedUp(plan, each))});
  }
  for (std::string &line : TableLines(std::move(table), width, PlanDropOrder(), "  ")) {
    lines.push_back(std::move(line));
  }
  lines.push_back("  optimal buckets (positions): " + BucketRanges(optimal));
  if (report.learned) {
    for (const std::string &line : LearnedCommLines(*report.learned, width)) lines.push_back(line);
  }
  return lines;
}

Json PlanJson(const PlanReport &plan) {
  Json model;
  model["ranks"] = plan.ranks == 0 ? Json(nullptr) : Json(plan.ranks);
  model["a"] = static_cast<double>(plan.model.a);
  model["b"] = static_cast<double>(plan.model.b);
  model["source"] = plan.source == CommSource::kRing    ? "ring"
                    : plan.source == CommSource::kTable ? "table"
                                                        : "trace";
  model["fit_r2"] = plan.fitR2 ? Json(*plan.fitR2) : Json(nullptr);
  Json json;
  json["comm_model"] = model;
  json["backward_end"] = plan.backwardEnd;
  json["lower_bound"] = RoundNs(plan.lowerBound);
  json["plans"] = Json::array();
  for (const Plan &each : plan.plans) {
    Json buckets = Json::array();
    for (const Bucket &bucket : each.buckets) {
      Json positions = Json::array();
      for (const size_t k : bucket.Positions()) positions.push_back(k);
      buckets.push_back(std::move(positions));
    }
    json["plans"].push_back({{"name", each.name},
                             {"buckets", std::move(buckets)},
                             {"comm_end", plan.CommEndNs(each)},
                             {"exposed", plan.ExposedNs(each)},
                             {"exposed_ratio", JsonRatio(ExposedRatio(plan, each))},
                             {"step_time", plan.StepNs(each)},
                             {"optimal_speed_up", JsonRatio(OptimalSpeedUp(plan, each))},
                             {"largest_bucket_bytes", each.largestBucketBytes}});
  }
  return json;
}

}  // namespace tools
}  // namespace vemra
