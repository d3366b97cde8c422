// The page's charts: the estimates per gradient, the backward timeline and
// the ranks' heat map with their table.
#include <algorithm>
#include <string>
#include <vector>

#include "tools/base/units.h"
#include "tools/report/html_page.h"
#include "tools/report/html_text.h"
#include "tools/report/labels.h"

namespace vemra {
namespace tools {
namespace html {

namespace {

// The heat map's classes of a rank's estimate over the median: below the
// first bound, between two, above the last.
constexpr double kRatioBounds[] = {0.8, 0.9, 0.97, 1.03, 1.1, 1.25};
const char *const kRatioLabels[7] = {"below 0.80",    "0.80 to 0.90", "0.90 to 0.97",
                                     "0.97 to 1.03",  "1.03 to 1.10", "1.10 to 1.25",
                                     "1.25 and above"};

int RatioClass(double ratio) {
  int b = 0;
  while (b < 6 && ratio >= kRatioBounds[b]) ++b;
  return b;
}

// The median rank's value: of an even count the lower middle, as the
// straggler check takes it.
double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

}  // namespace

void Page::GradientChart() {
  out_ += "<section>\n<h2>Per-gradient estimates</h2>\n";
  if (positions_ == 0) {
    out_ += "<p class=\"note\">The analysis found no gradient.</p>\n</section>\n";
    return;
  }
  EstimateChart c = LayOutEstimates();
  ChooseDots(&c);
  for (size_t m = 0; m < positions_; ++m) {
    if (Unsteady(m)) c.unsteady.push_back(m);
  }
  EstimatesLegend(c);
  OpenChart("estimates", "Estimated backward-pass time per gradient", EstimatesText(c), c.width,
            c.height);
  YAxis(c.axis, c.left, c.left + c.plot_w, c.top, c.bottom,
        "estimated time (" + Esc(unit_) + (c.log ? ", logarithmic)" : ")"));
  EstimateBars(c);
  EstimateWhiskers(c);
  EstimateDots(c);
  EstimatePositions(c);
  CloseChart();
  out_ += "</figure>\n</section>\n";
}

// The chart's size, and its time axis: the scale follows the gaps, and
// estimates that span more than a hundredfold get a logarithmic one.
Page::EstimateChart Page::LayOutEstimates() const {
  const bool named = positions_ <= 40;
  // Names stand at 60 degrees: a name of kLabelCharacters reaches about
  // half its length to the left and 0.87 of it down.
  const double label_length = kLabelCharacters * 6.3;
  const double left = named ? std::max(72.0, label_length / 2 + 8 - pitch_ / 2) : 72.0;
  const double top = 30, plot_h = 260;
  const double plot_w = pitch_ * static_cast<double>(positions_);
  const double bottom = top + plot_h;
  const double width = left + plot_w + 16;
  const double height = bottom + (named ? label_length * 0.87 + 40 : 48);

  // The scale follows the gaps; the start stamp of position 0 is far
  // larger and its bar is cut at the top.
  double max = 0;
  bool any_gap = false;
  for (size_t m = 0; m < positions_; ++m) {
    if (IsStart(m)) continue;
    any_gap = true;
    max = std::max(max, static_cast<double>(Estimate(m)));
    if (Stats(m)) max = std::max(max, static_cast<double>(Stats(m)->max));
  }
  if (!any_gap) {
    for (size_t m = 0; m < positions_; ++m) {
      max = std::max(max, static_cast<double>(Estimate(m)));
      if (Stats(m)) max = std::max(max, static_cast<double>(Stats(m)->max));
    }
  }
  // Estimates that span more than a hundredfold get a logarithmic scale:
  // on a linear one the small gradients are bars of no height.
  double min = 0;
  for (size_t m = 0; m < positions_; ++m) {
    if (IsStart(m) && any_gap) continue;
    const double estimate = static_cast<double>(Estimate(m));
    if (estimate > 0 && (min == 0 || estimate < min)) min = estimate;
    if (Stats(m) && Stats(m)->min > 0) min = std::min(min, static_cast<double>(Stats(m)->min));
  }
  const bool log = min > 0 && max / min > 100;
  const Axis axis = log ? MakeLogAxis(min, max) : MakeAxis(max);

  EstimateChart c;
  c.named = named;
  c.left = left;
  c.top = top;
  c.plot_h = plot_h;
  c.plot_w = plot_w;
  c.bottom = bottom;
  c.width = width;
  c.height = height;
  c.log = log;
  c.axis = axis;
  return c;
}

// Which positions show their loop values, and the note when not all do.
void Page::ChooseDots(EstimateChart *chart) const {
  EstimateChart &c = *chart;
  std::vector<bool> &show_dots = c.showDots;
  std::string &dots_note = c.dotsNote;
  show_dots.assign(positions_, false);
  const size_t all_dots = positions_ * loops_;
  c.allDots = all_dots;
  if (all_dots <= kMaxDots) {
    std::fill(show_dots.begin(), show_dots.end(), true);
  } else {
    size_t budget = kMaxDots, shown = 0;
    for (size_t m = 0; m < positions_ && budget >= loops_; ++m) {
      if (!Unsteady(m)) continue;
      show_dots[m] = true;
      budget -= loops_;
      ++shown;
    }
    dots_note = "The loop values are drawn for " + U(shown) + " unsteady " +
                (shown == 1 ? "position" : "positions") + " only: " + U(positions_) +
                " positions of " + U(loops_) +
                " loops are too many to draw; the whiskers show every position's range and "
                "the table below lists every value. ";
  }
}

// The chart's description for a screen reader.
std::string Page::EstimatesText(const EstimateChart &c) const {
  const std::vector<size_t> &unsteady = c.unsteady;
  std::string desc = "Bar chart of " + U(positions_) +
                     " gradient positions in backward order: each bar is the estimated "
                     "backward-pass time in " +
                     Esc(unit_) +
                     ", its whisker the range over the loops, its dots the loop values "
                     "(hollow: the three largest, left out of the estimate). ";
  desc +=
      U(unsteady.size()) + (unsteady.size() == 1 ? " position is" : " positions are") + " unsteady";
  for (size_t i = 0; i < unsteady.size() && i < 20; ++i) {
    desc += (i == 0 ? ": " : ", ") + Esc(OpName(unsteady[i]));
  }
  if (unsteady.size() > 20) desc += " and " + U(unsteady.size() - 20) + " more";
  desc += ". " + c.dotsNote + "The statistics table lists every value.";
  if (c.log) desc += " The time axis is logarithmic: the estimates span more than a hundredfold.";
  return desc;
}

// The legend, the unsteady gradients named, and the note on the dots.
void Page::EstimatesLegend(const EstimateChart &c) {
  const std::vector<size_t> &unsteady = c.unsteady;
  out_ += "<div class=\"legend\" aria-hidden=\"true\">" + Swatch("bar") + " estimate " +
          Swatch("bar unsteady") + " estimate of an unsteady gradient " + Swatch("bar start") +
          " start stamp of the first gradient (cut) " +
          "<svg width=\"14\" height=\"14\"><path class=\"wh\" d=\"M4 2H10M7 2V12M4 12H10\"/></svg>"
          " min to max " +
          "<svg width=\"12\" height=\"12\"><circle class=\"dot\" cx=\"6\" cy=\"6\" r=\"3\"/></svg>"
          " loop value " +
          "<svg width=\"12\" height=\"12\"><circle class=\"dot dropped\" cx=\"6\" cy=\"6\" "
          "r=\"3\"/></svg> dropped loop value</div>\n";
  if (!unsteady.empty()) {
    out_ += "<p class=\"legend\"><span class=\"tag\">Unsteady</span> ";
    for (size_t i = 0; i < unsteady.size() && i < 20; ++i) {
      out_ += (i == 0 ? "" : ", ") + std::string("<code>") + Esc(OpName(unsteady[i])) +
              "</code> (#" + U(unsteady[i]) + ")";
    }
    if (unsteady.size() > 20) out_ += " and " + U(unsteady.size() - 20) + " more";
    out_ += "</p>\n";
  }
  if (!c.dotsNote.empty()) out_ += "<p class=\"note\">" + c.dotsNote + "</p>\n";
}

// A bar per position, cut at the top where the axis ends.
void Page::EstimateBars(const EstimateChart &c) {
  const double left = c.left, top = c.top, bottom = c.bottom;
  const bool named = c.named;
  const auto y_of = [&c](double v) { return c.bottom - c.axis.Fraction(v) * c.plot_h; };
  out_ += "<g>\n";
  const double bar_w = std::max(1.0, pitch_ * 0.7);
  for (size_t m = 0; m < positions_; ++m) {
    const double x = left + pitch_ * static_cast<double>(m) + (pitch_ - bar_w) / 2;
    const uint64_t estimate = Estimate(m);
    const bool cut = static_cast<double>(estimate) > c.axis.top;
    const double y = y_of(static_cast<double>(estimate));
    std::string cls = "bar";
    if (IsStart(m)) cls += " start";
    if (Unsteady(m)) cls += " unsteady";
    const GradientInfo *g = Gradient(m);
    out_ += "<rect class=\"" + cls + "\" data-index=\"" + U(g ? g->index : m) +
            "\" data-op-name=\"" + Esc(OpName(m)) + "\" data-time=\"" + U(estimate) + "\" x=\"" +
            F(x) + "\" y=\"" + F(y) + "\" width=\"" + F(bar_w) + "\" height=\"" + F(bottom - y) +
            "\"";
    if (detail_) {
      out_ += "><title>#" + U(g ? g->index : m) + " " + Esc(OpName(m)) + ": " +
              (IsStart(m) ? "start stamp " : "estimate ") + U(estimate) + " " + Esc(unit_) +
              (Unsteady(m) ? " (unsteady)" : "") + "</title></rect>\n";
    } else {
      out_ += "/>\n";
    }
    if (cut) {
      out_ += "<path class=\"brk\" d=\"M" + F(x - 1) + " " + F(top + 10) + "l" + F(bar_w + 2) +
              " -6m0 12l" + F(-(bar_w + 2)) + " -6\"/>\n";
      if (named) {
        out_ += "<text x=\"" + F(x + bar_w / 2) + "\" y=\"" + F(top - 6) +
                "\" text-anchor=\"middle\">" + Short(static_cast<double>(estimate)) + "</text>\n";
      }
    }
  }
  out_ += "</g>\n";
}

// The range over the loops of each position, one path.
void Page::EstimateWhiskers(const EstimateChart &c) {
  const double left = c.left;
  const auto y_of = [&c](double v) { return c.bottom - c.axis.Fraction(v) * c.plot_h; };
  const double bar_w = std::max(1.0, pitch_ * 0.7);
  std::string whiskers;
  const double cap = pitch_ >= 8 ? std::min(bar_w / 2, 6.0) : 0;
  for (size_t m = 0; m < positions_; ++m) {
    const GradientStats *s = Stats(m);
    if (!s || s->loops == 0 || static_cast<double>(s->max) > c.axis.top) continue;
    const double cx = left + pitch_ * (static_cast<double>(m) + 0.5);
    const double y1 = y_of(static_cast<double>(s->min));
    const double y2 = y_of(static_cast<double>(s->max));
    whiskers += "M" + F(cx) + " " + F(y1) + "V" + F(y2);
    if (cap > 0) {
      whiskers += "M" + F(cx - cap) + " " + F(y1) + "h" + F(2 * cap) + "M" + F(cx - cap) + " " +
                  F(y2) + "h" + F(2 * cap);
    }
  }
  if (!whiskers.empty()) out_ += "<path class=\"wh\" d=\"" + whiskers + "\"/>\n";
}

// The loop values: elements with tooltips while few, else two paths.
void Page::EstimateDots(const EstimateChart &c) {
  const AnalysisDetail &analysis = report_.outcome.analysis;
  const double left = c.left;
  const auto y_of = [&c](double v) { return c.bottom - c.axis.Fraction(v) * c.plot_h; };
  const std::vector<bool> &show_dots = c.showDots;
  const size_t all_dots = c.allDots;
  const bool dot_elements = all_dots <= kDetailDots;
  std::string filled, hollow;
  out_ += "<g>\n";
  for (size_t m = 0; m < positions_; ++m) {
    if (!show_dots[m]) continue;
    const GradientStats *s = Stats(m);
    std::vector<uint64_t> dropped_loops;
    if (s) {
      for (const DroppedValue &d : s->dropped) dropped_loops.push_back(d.loop);
    }
    const double cx = left + pitch_ * (static_cast<double>(m) + 0.5);
    const double spread = pitch_ >= 8 ? pitch_ * 0.5 : 0;
    for (size_t l = 0; l < loops_; ++l) {
      if (m >= analysis.gaps[l].size()) continue;
      const uint64_t value = analysis.gaps[l][m];
      if (static_cast<double>(value) > c.axis.top) continue;
      const uint64_t loop = l < report_.loopNumbers.size() ? report_.loopNumbers[l] : l;
      auto found = std::find(dropped_loops.begin(), dropped_loops.end(), loop);
      const bool dropped = found != dropped_loops.end();
      if (dropped) dropped_loops.erase(found);
      const double x =
          loops_ > 1
              ? cx - spread / 2 + spread * static_cast<double>(l) / static_cast<double>(loops_ - 1)
              : cx;
      const double y = y_of(static_cast<double>(value));
      if (dot_elements) {
        out_ += "<circle class=\"dot" + std::string(dropped ? " dropped" : "") + "\" cx=\"" + F(x) +
                "\" cy=\"" + F(y) + "\" r=\"2.6\"><title>" + Esc(OpName(m)) + ", loop " + U(loop) +
                ": " + U(value) + " " + Esc(unit_) + (dropped ? " (dropped)" : "") +
                "</title></circle>\n";
      } else if (dropped) {
        hollow += "M" + F(x - 2) + " " + F(y) + "a2 2 0 1 0 4 0a2 2 0 1 0 -4 0";
      } else {
        filled += "M" + F(x) + " " + F(y) + "h0";
      }
    }
  }
  if (!filled.empty()) out_ += "<path class=\"dots\" d=\"" + filled + "\"/>\n";
  if (!hollow.empty()) out_ += "<path class=\"hollow\" d=\"" + hollow + "\"/>\n";
  out_ += "</g>\n";
}

// The position axis: names while they fit, else every k-th index.
void Page::EstimatePositions(const EstimateChart &c) {
  const double left = c.left, bottom = c.bottom, plot_w = c.plot_w, height = c.height;
  if (c.named) {
    for (size_t m = 0; m < positions_; ++m) {
      const double cx = left + pitch_ * (static_cast<double>(m) + 0.5);
      out_ += "<text transform=\"translate(" + F(cx + 4) + " " + F(bottom + 8) +
              ") rotate(-60)\" text-anchor=\"end\">" + EscapeTail(OpName(m), kLabelCharacters) +
              "</text>\n";
    }
  } else {
    PositionTicks(left, bottom, pitch_);
  }
  out_ += "<text class=\"lbl\" x=\"" + F(left + plot_w / 2) + "\" y=\"" + F(height - 6) +
          "\" text-anchor=\"middle\">gradient position in backward order</text>\n";
}

void Page::Timeline() {
  out_ += "<section>\n<h2>Backward timeline</h2>\n";
  if (report_.outcome.gradients.empty()) {
    out_ +=
        "<p class=\"note\">No gradient sizes: the timeline needs the work directory's "
        "gradient summary.</p>\n</section>\n";
    return;
  }
  const std::vector<GradientInfo> &gradients = report_.outcome.gradients;
  const size_t n = gradients.size();
  std::vector<double> bytes(n), time(n);
  double total_bytes = 0, total_time = 0;
  for (size_t m = 0; m < n; ++m) {
    total_bytes += static_cast<double>(gradients[m].gradientSize);
    if (!IsStart(m)) total_time += static_cast<double>(gradients[m].time);
    bytes[m] = total_bytes;
    time[m] = total_time;
  }
  // Bytes in the binary unit that keeps the axis's numbers short.
  const char *byte_unit = "bytes";
  double scale = 1;
  for (const Unit *unit : ShownUnits(Measure::kSize)) {
    const double factor = static_cast<double>(unit->factor);
    if (unit->prefixes == Prefixes::kBinary && total_bytes >= factor * 4) {
      byte_unit = unit->name;
      scale = factor;
    }
  }
  const double left = 72, top = 20, plot_w = 640, plot_h = 300;
  const double bottom = top + plot_h, width = left + plot_w + 24, height = bottom + 48;
  const Axis x_axis = MakeAxis(total_bytes / scale);
  const Axis y_axis = MakeAxis(total_time);
  const auto x_of = [&](double b) { return left + b / scale / x_axis.top * plot_w; };
  const auto y_of = [&](double t) { return bottom - t / y_axis.top * plot_h; };

  const std::string desc =
      "Line chart: for each of " + U(n) +
      " gradients in backward order, the estimated time from the first gradient's start "
      "to the end of this gradient's gap (" +
      Esc(unit_) + ") against the gradient bytes produced up to it. In total " +
      U(static_cast<uint64_t>(total_time)) + " " + Esc(unit_) + " and " +
      U(static_cast<uint64_t>(total_bytes)) +
      " bytes. A fusion policy splits the gradients into groups along this curve.";
  OpenChart("timeline", "Cumulative estimated time against cumulative gradient bytes", desc, width,
            height);
  YAxis(y_axis, left, left + plot_w, top, bottom, "cumulative estimated time (" + Esc(unit_) + ")");
  for (double v = 0; v <= x_axis.top + x_axis.step * 1e-6; v += x_axis.step) {
    const double x = left + v / x_axis.top * plot_w;
    out_ += "<line class=\"grid\" x1=\"" + F(x) + "\" x2=\"" + F(x) + "\" y1=\"" + F(top) +
            "\" y2=\"" + F(bottom) + "\"/><text x=\"" + F(x) + "\" y=\"" + F(bottom + 16) +
            "\" text-anchor=\"middle\">" + Short(v) + "</text>\n";
  }
  out_ += "<text class=\"lbl\" x=\"" + F(left + plot_w / 2) + "\" y=\"" + F(height - 6) +
          "\" text-anchor=\"middle\">cumulative gradient size (" + std::string(byte_unit) +
          ")</text>\n";
  std::string points = F(x_of(0)) + "," + F(y_of(0));
  for (size_t m = 0; m < n; ++m) points += " " + F(x_of(bytes[m])) + "," + F(y_of(time[m]));
  out_ += "<polyline class=\"curve\" points=\"" + points + "\"/>\n<g>\n";
  const std::string r = n <= kDetailPositions ? "3.5" : "1.6";
  for (size_t m = 0; m < n; ++m) {
    out_ += "<circle class=\"pt" + std::string(Unsteady(m) ? " unsteady" : "") + "\" cx=\"" +
            F(x_of(bytes[m])) + "\" cy=\"" + F(y_of(time[m])) + "\" r=\"" + r + "\"><title>#" +
            U(gradients[m].index) + " " + Esc(gradients[m].opName) + ": " +
            U(static_cast<uint64_t>(time[m])) + " " + Esc(unit_) + ", " +
            U(static_cast<uint64_t>(bytes[m])) + " bytes</title></circle>\n";
  }
  out_ += "</g>\n";
  CloseChart();
  out_ += "</figure>\n</section>\n";
}

// The counts are in the class order of the heat map, lowest ratio first, and each bar takes that
// class's h0 to h6 style, so the colours mean the same in both charts. others should be the sum of
// the counts, as the description states it beside them.
void Page::RankHistogram(const size_t (&counts)[7], size_t others, const char *const (&labels)[7]) {
  const double left = 110, top = 10, bar_h = 22, plot_w = 600;
  // Starting at 1 avoids dividing by zero when all counts are zero. The largest count fills the
  // plot: beside a count of 8 at 600 units, a count of 2 gets 150.
  size_t largest = 1;
  for (const size_t count : counts) largest = std::max(largest, count);
  std::string desc =
      "Histogram of the other " + U(others) + " ranks by their total over the median rank's total:";
  for (int b = 0; b < 7; ++b)
    desc += std::string(b > 0 ? "," : "") + " " + labels[b] + ": " + U(counts[b]);
  desc += ".";
  const double height = top + bar_h * 7 + 30;
  OpenChart("rank-histogram", "The other ranks by total relative to the median", desc,
            left + plot_w + 60, height);
  for (int b = 0; b < 7; ++b) {
    const double y = top + bar_h * b;
    const double w = plot_w * static_cast<double>(counts[b]) / static_cast<double>(largest);
    out_ += "<text x=\"" + F(left - 8) + "\" y=\"" + F(y + bar_h / 2 + 4) +
            "\" text-anchor=\"end\">" + labels[b] + "</text>\n<rect class=\"h" + std::to_string(b) +
            "\" x=\"" + F(left) + "\" y=\"" + F(y + 2) + "\" width=\"" + F(w) + "\" height=\"" +
            F(bar_h - 4) + "\"/>\n<text x=\"" + F(left + w + 6) + "\" y=\"" + F(y + bar_h / 2 + 4) +
            "\">" + U(counts[b]) + "</text>\n";
  }
  out_ += "<text class=\"lbl\" x=\"" + F(left + plot_w / 2) + "\" y=\"" + F(height - 8) +
          "\" text-anchor=\"middle\">ranks, by total / median total</text>\n";
  CloseChart();
  out_ += "</figure>\n";
}

void Page::Ranks() {
  if (report_.ranks.empty()) return;
  out_ += "<section>\n<h2>Ranks</h2>\n";
  const HeatMap map = LayOutHeatMap();
  HeatMapLegend(map);
  OpenChart("ranks", "Rank estimates relative to the median rank", HeatMapText(map), map.width,
            map.height);
  for (size_t row = 0; row < map.shown.size(); ++row) HeatMapRow(map, row);
  PositionTicks(map.left, map.bottom, map.pitch);
  out_ += "<text class=\"lbl\" x=\"" + F(map.left + map.plotW / 2) + "\" y=\"" + F(map.height - 8) +
          "\" text-anchor=\"middle\">gradient position in backward order</text>\n";
  CloseChart();
  out_ += "</figure>\n";
  RankTotals(map);
  out_ += "</section>\n";
}

// The medians the map compares with, the ranks it shows and its size.
Page::HeatMap Page::LayOutHeatMap() const {
  const std::vector<RankReport> &ranks = report_.ranks;
  HeatMap map;
  std::vector<double> &median = map.median;
  std::vector<bool> &has_median = map.hasMedian;
  // Per position, the median of the ranks' estimates.
  median.assign(positions_, 0);
  has_median.assign(positions_, false);
  for (size_t m = 0; m < positions_; ++m) {
    std::vector<double> values;
    for (const RankReport &rank : ranks) {
      if (m < rank.estimates.size()) values.push_back(static_cast<double>(rank.estimates[m]));
    }
    if (values.empty() || IsStart(m)) continue;
    median[m] = MedianOf(values);
    has_median[m] = median[m] > 0;
  }

  map.labels = RankLabels(ranks);
  const std::vector<std::string> &labels = map.labels;
  // Past kHeatMapRanks ranks the map shows the slowest ones, slowest first,
  // and a histogram counts the others by their total.
  std::vector<size_t> &shown = map.shown;
  shown.resize(ranks.size());
  for (size_t r = 0; r < ranks.size(); ++r) shown[r] = r;
  map.aggregated = ranks.size() > kHeatMapRanks;
  if (map.aggregated) {
    std::stable_sort(shown.begin(), shown.end(),
                     [&ranks](size_t a, size_t b) { return ranks[a].total > ranks[b].total; });
    shown.resize(kHeatMapRanks);
  }
  map.cellDetail = detail_ && shown.size() * positions_ <= kDetailCells;
  // The names' column as wide as the longest shown name needs, up to
  // kRankLabelCharacters.
  size_t longest = 0;
  for (const size_t r : shown) longest = std::max(longest, labels[r].size());
  const double name_w = 6.3 * static_cast<double>(std::min(longest, kRankLabelCharacters) + 2);
  map.left = 24 + std::max(name_w, 60.0);
  // The map keeps within the page's width: wide names narrow its columns.
  map.pitch = std::clamp(
      (kPageWidth - map.left - 16) / static_cast<double>(std::max<size_t>(positions_, 1)), 1.0,
      pitch_);
  map.plotW = map.pitch * static_cast<double>(positions_);
  map.bottom = map.top + map.cellH * static_cast<double>(shown.size());
  map.width = map.left + map.plotW + 16;
  map.height = map.bottom + 48;
  for (size_t r = 0; r < ranks.size(); ++r) {
    if (ranks[r].straggler) map.stragglers.push_back(r);
  }
  return map;
}

// The map's description for a screen reader.
std::string Page::HeatMapText(const HeatMap &map) const {
  const std::vector<RankReport> &ranks = report_.ranks;
  const std::vector<size_t> &stragglers = map.stragglers;
  const std::vector<std::string> &labels = map.labels;
  std::string desc =
      "Heat map of " + U(positions_) + " gradient positions by " +
      (map.aggregated ? "the " + U(map.shown.size()) + " slowest of " + U(ranks.size()) + " ranks"
                      : U(ranks.size()) + " ranks") +
      ": each cell is the rank's estimate divided by the median over the ranks at that "
      "position, blue below and orange above the median. " +
      U(stragglers.size()) + (stragglers.size() == 1 ? " rank is" : " ranks are") +
      " marked as stragglers (outlined)";
  for (size_t i = 0; i < stragglers.size() && i < 20; ++i) {
    desc += (i == 0 ? ": " : ", ") + Esc(labels[stragglers[i]]);
  }
  if (stragglers.size() > 20) desc += " and " + U(stragglers.size() - 20) + " more";
  desc += ". The ranks table lists every rank's total.";
  return desc;
}

// The classes' legend, and the stragglers named.
void Page::HeatMapLegend(const HeatMap &map) {
  const std::vector<size_t> &stragglers = map.stragglers;
  const std::vector<std::string> &labels = map.labels;
  out_ += "<div class=\"legend\" aria-hidden=\"true\">rank estimate / median: ";
  for (int b = 0; b < 7; ++b) {
    out_ += Swatch("h" + std::to_string(b)) + " " + kRatioLabels[b] + " ";
  }
  out_ += Swatch("hna") +
          " not compared <svg width=\"14\" height=\"14\"><rect class=\"strag\" x=\"2\" "
          "y=\"2\" width=\"10\" height=\"10\"/></svg> straggler</div>\n";
  if (!stragglers.empty()) {
    out_ += "<p class=\"legend\"><span class=\"tag\">Stragglers</span> ";
    for (size_t i = 0; i < stragglers.size() && i < 20; ++i) {
      out_ += (i == 0 ? "" : ", ") + std::string("<code>") + Esc(labels[stragglers[i]]) +
              "</code> (rank " + U(stragglers[i]) + ")";
    }
    if (stragglers.size() > 20) out_ += " and " + U(stragglers.size() - 20) + " more";
    out_ += "</p>\n";
  }
}

// The map's row of one shown rank: its name, a cell per position, and the
// outline of a straggler.
void Page::HeatMapRow(const HeatMap &map, size_t row) {
  const std::vector<RankReport> &ranks = report_.ranks;
  const std::vector<std::string> &labels = map.labels;
  const double left = map.left, top = map.top, cell_h = map.cellH, pitch = map.pitch;
  const size_t r = map.shown[row];
  const RankReport &rank = ranks[r];
  const double y = top + cell_h * static_cast<double>(row);
  out_ += "<text x=\"" + F(left - 8) + "\" y=\"" + F(y + cell_h / 2 + 4) +
          "\" text-anchor=\"end\"><title>" + Esc(rank.file) + "</title>" +
          (rank.straggler ? "&#9650; " : "") + EscapeTail(labels[r], kRankLabelCharacters) +
          "</text>\n";
  std::string paths[8];
  for (size_t m = 0; m < positions_; ++m) {
    const double x = left + pitch * static_cast<double>(m);
    int b = 7;  // not compared
    double ratio = 0;
    if (map.hasMedian[m] && m < rank.estimates.size()) {
      ratio = static_cast<double>(rank.estimates[m]) / map.median[m];
      b = RatioClass(ratio);
    }
    const std::string cls = b == 7 ? "hna" : "h" + std::to_string(b);
    if (map.cellDetail) {
      out_ += "<rect class=\"" + cls + "\" x=\"" + F(x) + "\" y=\"" + F(y) + "\" width=\"" +
              F(pitch) + "\" height=\"" + F(cell_h) + "\"><title>" + Esc(labels[r]) + ", #" + U(m) +
              " " + Esc(OpName(m)) + ": " +
              (m < rank.estimates.size() ? U(rank.estimates[m]) : std::string("none")) + " " +
              Esc(unit_) + (b == 7 ? "" : ", " + Fixed(ratio, 2) + " of the median") +
              "</title></rect>\n";
    } else {
      paths[b] +=
          "M" + F(x) + " " + F(y) + "h" + F(pitch) + "v" + F(cell_h) + "h" + F(-pitch) + "z";
    }
  }
  for (int b = 0; b < 8; ++b) {
    if (paths[b].empty()) continue;
    out_ += "<path class=\"" + std::string(b == 7 ? "hna" : "h" + std::to_string(b)) + "\" d=\"" +
            paths[b] + "\"/>\n";
  }
  if (rank.straggler) {
    out_ += "<rect class=\"strag\" x=\"" + F(left) + "\" y=\"" + F(y + 1.25) + "\" width=\"" +
            F(map.plotW) + "\" height=\"" + F(cell_h - 2.5) + "\"><title>" + Esc(labels[r]) +
            " (rank " + U(r) + "): straggler</title></rect>\n";
  }
}

// The ranks left out of the map counted by their totals, and the table of
// every rank's total.
void Page::RankTotals(const HeatMap &map) {
  const std::vector<RankReport> &ranks = report_.ranks;
  const std::vector<std::string> &labels = map.labels;
  double median_total = static_cast<double>(report_.medianTotal);
  if (median_total == 0) {
    std::vector<double> totals;
    for (const RankReport &rank : ranks) totals.push_back(static_cast<double>(rank.total));
    median_total = MedianOf(totals);
  }
  if (map.aggregated) {
    std::vector<bool> in_map(ranks.size(), false);
    for (const size_t r : map.shown) in_map[r] = true;
    size_t counts[7] = {0, 0, 0, 0, 0, 0, 0};
    for (size_t r = 0; r < ranks.size(); ++r) {
      if (in_map[r]) continue;
      ++counts[median_total > 0 ? RatioClass(static_cast<double>(ranks[r].total) / median_total)
                                : 3];
    }
    RankHistogram(counts, ranks.size() - map.shown.size(), kRatioLabels);
  }
  const bool fold = ranks.size() > kOpenRankRows;
  if (fold) {
    out_ += "<details id=\"ranks-box\"><summary>The totals of all " + U(ranks.size()) +
            " ranks</summary>\n";
  }
  out_ +=
      "<table class=\"sortable\" id=\"rank-totals\">\n<caption class=\"note\">Every rank's total "
      "of its gap "
      "estimates; a straggler's total lies more than " +
      Fixed(report_.stragglerThresholdPercent, 1) +
      "% above the median rank's.</caption>\n<thead><tr><th class=\"n\">rank</th>"
      "<th>profile</th><th class=\"n\">total (" +
      Esc(unit_) + ")</th><th class=\"n\">of the median</th><th>straggler</th><th>" +
      WordsOf(report_.mode).rankColumn + "</th></tr></thead>\n<tbody>\n";
  for (size_t r = 0; r < ranks.size(); ++r) {
    const RankReport &rank = ranks[r];
    // The row's title is the whole path of the rank's profile.
    out_ += "<tr title=\"" + Esc(rank.file) + "\"" +
            std::string(rank.straggler ? " class=\"unsteady\"" : "") + "><td class=\"n\">" + U(r) +
            "</td><td><code>" + Esc(labels[r]) + "</code></td><td class=\"n\">" + U(rank.total) +
            "</td><td class=\"n\">" +
            (median_total > 0 ? Fixed(static_cast<double>(rank.total) / median_total, 3)
                              : std::string("&ndash;")) +
            "</td><td>" + (rank.straggler ? "<span class=\"tag\">straggler</span>" : "") +
            "</td><td>" + (r == report_.tunedRank ? "yes" : "") + "</td></tr>\n";
  }
  out_ += "</tbody>\n</table>\n";
  if (fold) out_ += "</details>\n";
}

}  // namespace html
}  // namespace tools
}  // namespace vemra
