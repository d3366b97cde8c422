// The page's bucket plan: the backward pass and each plan's buckets on one
// time axis, and the plans' figures as a table.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tools/report/html_page.h"
#include "tools/report/html_text.h"
#include "tools/report/plan_report.h"

namespace vemra {
namespace tools {
namespace html {

// The bucket plan: the backward pass on one row and the buckets of each
// plan beneath it on the same time axis, the part after the backward pass
// outlined; then the figures as a table.
void Page::PlanChart() {
  if (!report_.plan) return;
  const PlanReport &plan = *report_.plan;
  out_ += "<section>\n<h2>Bucket plan</h2>\n<p class=\"note\">" + Esc(CommModelText(plan)) +
          ". Times in ns";
  if (plan.stampsTakenAsNs) out_ += ": the profile's stamps are taken as ns (no --time-unit)";
  out_ += ".";
  if (!plan.rankFile.empty()) {
    out_ += " Estimates of the tuned rank, <code>" + Esc(plan.rankFile) + "</code>.";
  }
  out_ += "</p>\n";
  const std::string warning = PoorFitWarning(plan);
  if (!warning.empty()) {
    out_ += "<p class=\"note\"><span class=\"tag\">warning</span> " + Esc(warning) + "</p>\n";
  }
  if (plan.plans.empty() || plan.optimal().buckets.empty()) {
    out_ += "</section>\n";
    return;
  }
  const size_t n = plan.ready.size();
  double end = static_cast<double>(plan.backwardEnd);
  for (const Plan &each : plan.plans) end = std::max(end, static_cast<double>(each.commEnd));
  const double left = 112, top = 16, row_h = 20, pitch = 30, plot_w = 600;
  const double bottom = top + pitch * static_cast<double>(plan.plans.size() + 1);
  const double width = left + plot_w + 150, height = bottom + 44;
  const Axis axis = MakeAxis(end);
  const auto x_of = [&](double t) { return left + t / axis.top * plot_w; };
  const double backward_x = x_of(static_cast<double>(plan.backwardEnd));

  std::string desc = "Timeline chart: the estimated backward pass of " + U(n) +
                     " gradients, ending at " + U(plan.backwardEnd) +
                     " ns, and beneath it the all-reduce buckets of each plan, sent one after "
                     "the other. ";
  for (const Plan &each : plan.plans) {
    desc += Esc(each.name) + ": " + U(each.buckets.size()) + " buckets, communication ends at " +
            U(plan.CommEndNs(each)) + " ns, " + U(plan.ExposedNs(each)) +
            " ns after the backward pass. ";
  }
  desc += "The part after the backward pass is outlined in vermillion.";
  OpenChart("plan-chart", "The backward pass and the buckets of each plan", desc, width, height);
  for (double v = 0; v <= axis.top + axis.step * 1e-6; v += axis.step) {
    const double x = x_of(v);
    out_ += "<line class=\"grid\" x1=\"" + F(x) + "\" x2=\"" + F(x) + "\" y1=\"" + F(top) +
            "\" y2=\"" + F(bottom) + "\"/><text x=\"" + F(x) + "\" y=\"" + F(bottom + 16) +
            "\" text-anchor=\"middle\">" + Short(v) + "</text>\n";
  }
  out_ += "<text class=\"lbl\" x=\"" + F(left + plot_w / 2) + "\" y=\"" + F(height - 6) +
          "\" text-anchor=\"middle\">time from the first gradient's readiness (ns)</text>\n";
  // A row: its label and its bars, one rect each (with its tooltip) for a
  // few, one path for many.
  const auto row = [&](size_t r, const std::string &label, const std::string &cls,
                       const std::vector<std::pair<double, double>> &spans,
                       const std::vector<std::string> &titles) {
    const double y = top + pitch * static_cast<double>(r) + (pitch - row_h) / 2;
    out_ += "<text x=\"" + F(left - 8) + "\" y=\"" + F(y + row_h / 2 + 4) +
            "\" text-anchor=\"end\">" + Esc(label) + "</text>\n";
    if (spans.size() > kDetailPositions) {
      std::string d;
      for (const auto &[from, to] : spans) {
        d += "M" + F(x_of(from)) + " " + F(y) + "H" + F(std::max(x_of(to), x_of(from) + 0.5)) +
             "v" + F(row_h) + "H" + F(x_of(from)) + "Z";
      }
      out_ += "<path class=\"" + cls + "\" d=\"" + d + "\"/>\n";
      return y;
    }
    for (size_t i = 0; i < spans.size(); ++i) {
      const double x = x_of(spans[i].first);
      out_ += "<rect class=\"" + cls + "\" x=\"" + F(x) + "\" y=\"" + F(y) + "\" width=\"" +
              F(std::max(x_of(spans[i].second) - x, 0.5)) + "\" height=\"" + F(row_h) +
              "\"><title>" + titles[i] + "</title></rect>\n";
    }
    return y;
  };
  std::vector<std::pair<double, double>> spans;
  std::vector<std::string> titles;
  for (size_t k = 1; k < n; ++k) {
    spans.emplace_back(static_cast<double>(plan.ready[k - 1]), static_cast<double>(plan.ready[k]));
    titles.push_back("#" + U(k) + " " + Esc(OpName(k)) + ": ready at " + U(plan.ready[k]) + " ns");
  }
  row(0, "backward pass", "bar start", spans, titles);
  for (size_t p = 0; p < plan.plans.size(); ++p) {
    const Plan &each = plan.plans[p];
    spans.clear();
    titles.clear();
    for (const Bucket &bucket : each.buckets) {
      spans.emplace_back(static_cast<double>(bucket.start), static_cast<double>(bucket.end));
      titles.push_back("positions " + U(bucket.first) +
                       (bucket.last == bucket.first ? "" : "-" + U(bucket.last)) + ", " +
                       U(bucket.bytes) + " bytes, " + U(RoundNs(bucket.start)) + " to " +
                       U(RoundNs(bucket.end)) + " ns");
    }
    const bool optimal = p + 1 == plan.plans.size();
    const double y = row(p + 1, each.name, optimal ? "bar" : "bar start", spans, titles);
    const double end_x = x_of(static_cast<double>(each.commEnd));
    out_ += "<rect class=\"exposed\" x=\"" + F(backward_x) + "\" y=\"" + F(y - 2) + "\" width=\"" +
            F(std::max(end_x - backward_x, 0.0)) + "\" height=\"" + F(row_h + 4) +
            "\" fill=\"none\" stroke=\"#D55E00\" stroke-width=\"2\"><title>exposed " +
            U(plan.ExposedNs(each)) + " ns</title></rect>\n";
    out_ += "<text x=\"" + F(end_x + 6) + "\" y=\"" + F(y + row_h / 2 + 4) + "\">+" +
            Short(static_cast<double>(plan.ExposedNs(each))) + " ns</text>\n";
  }
  out_ += "<line x1=\"" + F(backward_x) + "\" x2=\"" + F(backward_x) + "\" y1=\"" + F(top) +
          "\" y2=\"" + F(bottom) + "\" stroke=\"#111\" stroke-dasharray=\"4 3\"/>\n";
  CloseChart();
  out_ += "</figure>\n";
  out_ +=
      "<table id=\"plans\">\n<thead><tr><th>plan</th><th class=\"n\">buckets</th><th "
      "class=\"n\">largest bucket (bytes)</th><th class=\"n\">comm end (ns)</th><th "
      "class=\"n\">exposed (ns)</th><th class=\"n\">exposed ratio</th><th class=\"n\">step "
      "time (ns)</th><th class=\"n\">optimal speed-up</th></tr></thead>\n<tbody>\n";
  for (const Plan &each : plan.plans) {
    const double ratio = ExposedRatio(plan, each);
    const double speed_up = OptimalSpeedUp(plan, each);
    out_ += "<tr><td>" + Esc(each.name) + "</td><td class=\"n\">" + U(each.buckets.size()) +
            "</td><td class=\"n\">" + U(each.largestBucketBytes) + "</td><td class=\"n\">" +
            U(plan.CommEndNs(each)) + "</td><td class=\"n\">" + U(plan.ExposedNs(each)) +
            "</td><td class=\"n\">" + (std::isfinite(ratio) ? Fixed(ratio, 3) : "&ndash;") +
            "</td><td class=\"n\">" + U(plan.StepNs(each)) + "</td><td class=\"n\">" +
            (std::isfinite(speed_up) ? Fixed(speed_up, 3) : "&ndash;") + "</td></tr>\n";
  }
  out_ += "</tbody>\n</table>\n<p class=\"note\">Lower bound " + U(RoundNs(plan.lowerBound)) +
          " ns; the optimum is " + U(RoundNs(Headroom(plan))) +
          " ns above it. Optimal buckets (positions): " + BucketRanges(plan.optimal()) +
          ".</p>\n</section>\n";
}

}  // namespace html
}  // namespace tools
}  // namespace vemra
