// The page's body, section by section: the header's facts, the learned comm
// model (html_learned.cc), the charts (html_charts.cc, html_plan.cc) and the
// tables (html_tables.cc). html.cc puts it in a file.
#ifndef VEMRA_TOOLS_REPORT_HTML_PAGE_H_
#define VEMRA_TOOLS_REPORT_HTML_PAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/report/html.h"
#include "tools/report/model.h"

namespace vemra {
namespace tools {
namespace html {

// A name on the position axis shows at most this many characters.
constexpr size_t kLabelCharacters = 36;
// Up to this many positions every mark carries its own tooltip text.
constexpr size_t kDetailPositions = 400;
// Up to this many loop values the dots are elements of their own.
constexpr size_t kDetailDots = 4000;
// Past this many ranks the heat map shows the slowest this many, and a
// histogram the others.
constexpr size_t kHeatMapRanks = 32;
// At most this many loop values are drawn; above it only the unsteady
// positions show their dots.
constexpr size_t kMaxDots = 40000;
// Above this many rows the statistics table starts folded: laying out a
// table of that size holds the page's first view for seconds.
constexpr size_t kOpenTableRows = 1000;
// Above this many values an array of the bank's change folds.
constexpr size_t kFoldValues = 64;

// A rank's name in the heat map shows at most this many characters.
constexpr size_t kRankLabelCharacters = 48;
// The width the page's body gives a chart, in CSS pixels.
constexpr double kPageWidth = 1130;
// Above this many ranks the ranks' totals table starts folded.
constexpr size_t kOpenRankRows = 40;
// Up to this many heat map cells every cell carries its own tooltip text.
constexpr size_t kDetailCells = 4000;

// A value axis from 0 to `top` in steps of `step`; or, when `log`, from
// `low` to `top` in decades.
struct Axis {
  double step = 1;
  double top = 1;
  bool log = false;
  double low = 1;

  // Where `value` lies between the axis's ends, from 0 to 1; values beyond
  // the ends at the ends.
  double Fraction(double value) const;
};

// About five round steps that reach `max`.
Axis MakeAxis(double max);

// Decades from the one at or below `min` (above 0) to the one at or above
// `max`.
Axis MakeLogAxis(double min, double max);

class Page {
 public:
  explicit Page(const RunReport &report);

  std::string Render();

 private:
  static std::string Esc(std::string_view text) { return HtmlEscape(text); }

  const GradientInfo *Gradient(size_t m) const {
    return m < report_.outcome.gradients.size() ? &report_.outcome.gradients[m] : nullptr;
  }
  const GradientStats *Stats(size_t m) const { return m < stats_.size() ? &stats_[m] : nullptr; }
  std::string OpName(size_t m) const { return Gradient(m) ? Gradient(m)->opName : std::string(); }
  uint64_t Estimate(size_t m) const {
    if (Gradient(m)) return Gradient(m)->time;
    return Stats(m) ? Stats(m)->estimate : 0;
  }
  bool Unsteady(size_t m) const { return Stats(m) && Stats(m)->unsteady; }
  bool IsStart(size_t m) const { return Stats(m) ? Stats(m)->isStart : m == 0; }
  size_t PatchedEntries() const;

  // The header (html_page.cc).
  void Fact(const char *name, const std::string &html);
  void Header();

  // Parts every chart uses (html_page.cc).
  // The opening of a chart: figure, caption, scroll box, svg with its title
  // and description.
  void OpenChart(const std::string &id, const std::string &title, const std::string &desc,
                 double width, double height);
  void CloseChart();
  // A vertical axis with grid lines from `bottom` (value 0) to `top_y`.
  void YAxis(const Axis &axis, double left, double right, double top_y, double bottom,
             const std::string &label, const std::string &unit_scale_suffix = "");
  // A legend's square of the class `cls`.
  static std::string Swatch(const std::string &cls);
  // Every k-th gradient position's index below a chart whose positions
  // start at `left`, `pitch` apart, with their tick marks from `y`.
  void PositionTicks(double left, double y, double pitch);

  // The charts (html_charts.cc).
  void GradientChart();
  // The estimates chart's layout and what it draws, made before the steps
  // that draw it.
  struct EstimateChart {
    bool named = false;  // the positions are named (else indexed)
    double left = 0, top = 0, plot_h = 0, plot_w = 0, bottom = 0, width = 0, height = 0;
    bool log = false;
    Axis axis;
    std::vector<bool> showDots;  // per position: its loop values are drawn
    size_t allDots = 0;          // the loop values of every position
    std::string dotsNote;        // why some are not drawn; empty when all are
    std::vector<size_t> unsteady;
  };
  EstimateChart LayOutEstimates() const;
  void ChooseDots(EstimateChart *chart) const;
  std::string EstimatesText(const EstimateChart &chart) const;
  void EstimatesLegend(const EstimateChart &chart);
  void EstimateBars(const EstimateChart &chart);
  void EstimateWhiskers(const EstimateChart &chart);
  void EstimateDots(const EstimateChart &chart);
  void EstimatePositions(const EstimateChart &chart);
  void Timeline();
  void Ranks();
  // The ranks' heat map: what it compares with and shows, and its layout.
  struct HeatMap {
    std::vector<double> median;   // per position, over the ranks
    std::vector<bool> hasMedian;  // per position: a median above 0 to compare with
    std::vector<std::string> labels;
    std::vector<size_t> shown;  // the ranks the map shows, in its order
    bool aggregated = false;    // more ranks than the map shows
    bool cellDetail = false;    // a cell each with its tooltip
    double left = 0, top = 10, cellH = 24, pitch = 0, plotW = 0, bottom = 0, width = 0, height = 0;
    std::vector<size_t> stragglers;
  };
  HeatMap LayOutHeatMap() const;
  std::string HeatMapText(const HeatMap &map) const;
  void HeatMapLegend(const HeatMap &map);
  void HeatMapRow(const HeatMap &map, size_t row);
  void RankTotals(const HeatMap &map);
  // The ranks left out of the heat map, counted by total over the median
  // total in the heat map's classes.
  void RankHistogram(const size_t (&counts)[7], size_t others, const char *const (&labels)[7]);
  // The bucket plan, with --plan (html_plan.cc).
  void PlanChart();
  // The comm model a plan learned from a PyTorch trace, and its
  // recommendation (html_learned.cc).
  void LearnedComm();

  // The tables (html_tables.cc).
  void StatsTable();
  void BankChange();
  static std::string Array(const std::vector<uint64_t> &values);
  static std::string ArrayCell(const std::string &json, size_t count);
  static size_t CountValues(const std::string &json);

  const RunReport &report_;
  std::vector<GradientStats> stats_;
  size_t positions_ = 0;
  size_t loops_ = 0;
  std::string unit_;
  double pitch_ = 1;
  bool detail_ = true;
  std::string out_;
};

}  // namespace html
}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_HTML_PAGE_H_
