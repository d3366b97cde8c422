#include "tools/report/plan_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/report/comm_report.h"

namespace vemra {
namespace tools {
namespace {

std::string Number(long double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.6Lg", value);
  return text;
}

}  // namespace

std::string BucketRanges(const Plan &plan) {
  std::string text;
  for (const Bucket &bucket : plan.buckets) {
    if (!text.empty()) text += ", ";
    text += std::to_string(bucket.first);
    if (bucket.last != bucket.first) text += "-" + std::to_string(bucket.last);
  }
  return text;
}

std::string CommModelText(const PlanReport &plan) {
  const std::string costs = "a = " + Number(plan.model.a) +
                            " ns per bucket, b = " + Number(plan.model.b) + " ns per byte";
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
  if (plan.source != CommSource::kTable || plan.fitR2.value_or(1) >= kPoorFitR2) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.4f, below %.2f", plan.fitR2.value_or(0), kPoorFitR2);
  return "the comm table " + plan.commTable + " fits a + b * bytes poorly (R^2 " + text +
         "): the plan's times are rough";
}

std::vector<std::string> PlanLines(const RunReport &report) {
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
  lines.push_back("  backward pass ends at " + std::to_string(plan.backwardEnd) +
                  " ns; lower bound " + std::to_string(RoundNs(plan.lowerBound)) + " ns; optimal " +
                  std::to_string(RoundNs(Headroom(plan))) + " ns above it");
  std::vector<std::vector<std::string>> rows = {
      {"plan", "buckets", "largest bucket (B)", "comm end (ns)", "exposed (ns)", "x optimal"}};
  for (const Plan &each : plan.plans) {
    const double ratio = SpeedUp(each, optimal);
    char ratio_text[32];
    std::snprintf(ratio_text, sizeof ratio_text, "%.3f", ratio);
    rows.push_back({each.name, std::to_string(each.buckets.size()),
                    std::to_string(each.largestBucketBytes), std::to_string(plan.CommEndNs(each)),
                    std::to_string(plan.ExposedNs(each)), std::isfinite(ratio) ? ratio_text : "-"});
  }
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto &row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  for (const auto &row : rows) {
    std::string line = "  ";
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += "  ";
      // The name left, the figures right.
      if (c > 0) line.append(widths[c] - row[c].size(), ' ');
      line += row[c];
      if (c == 0) line.append(widths[c] - row[c].size(), ' ');
    }
    lines.push_back(line);
  }
  lines.push_back("  optimal buckets (positions): " + BucketRanges(optimal));
  if (report.learned) {
    for (const std::string &line : LearnedCommLines(*report.learned)) lines.push_back(line);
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
      for (size_t k = bucket.first; k <= bucket.last; ++k) positions.push_back(k);
      buckets.push_back(std::move(positions));
    }
    json["plans"].push_back({{"name", each.name},
                             {"buckets", std::move(buckets)},
                             {"comm_end", plan.CommEndNs(each)},
                             {"exposed", plan.ExposedNs(each)},
                             {"largest_bucket_bytes", each.largestBucketBytes}});
  }
  return json;
}

}  // namespace tools
}  // namespace vemra
