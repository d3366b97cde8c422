#include "tools/report/html_page.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tools/report/html_digest.h"
#include "tools/report/html_fixed.h"
#include "tools/report/html_text.h"
#include "tools/report/stats.h"
#include "tools/report/words.h"

namespace vemra {
namespace tools {
namespace html {

Axis MakeAxis(double max) {
  Axis axis;
  // Written so that NaN also gets the default axis from 0 to 1, which keeps top above zero for
  // Fraction's division.
  if (!(max > 0)) return axis;
  // The step is a fifth of max rounded up to 1, 2, 5 or 10 times a power of ten. For max 730: raw
  // 146, power 100, fraction 1.46, step 200 and top 800.
  const double raw = max / 5;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double fraction = raw / power;
  axis.step = (fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10) * power;
  // The small subtraction keeps a max that is a whole number of steps from gaining one more
  // through rounding error.
  axis.top = std::ceil(max / axis.step - 1e-9) * axis.step;
  if (axis.top <= 0) axis.top = axis.step;
  return axis;
}

double Axis::Fraction(double value) const {
  if (!log) return std::clamp(value, 0.0, top) / top;
  // Zero and NaN stop here, before the logarithm. On an axis from 1 to 1000 the value 10 gives
  // 1/3.
  if (!(value > low)) return 0;
  return std::min(1.0, (std::log10(value) - std::log10(low)) / (std::log10(top) - std::log10(low)));
}

Axis MakeLogAxis(double min, double max) {
  Axis axis;
  axis.log = true;
  axis.low = std::pow(10.0, std::floor(std::log10(min)));
  axis.top = std::pow(10.0, std::ceil(std::log10(max)));
  // When min and max are the same power of ten, as 100 and 100, the ends would meet and Fraction
  // would divide by zero; one more decade makes it 100 to 1000.
  if (axis.top <= axis.low) axis.top = axis.low * 10;
  axis.step = 10;
  return axis;
}

Page::Page(const RunReport &report) : report_(report) {
  stats_ = report.stats.empty()
               ? ComputeStats(report.outcome, report.loopNumbers, report.unsteadyCv)
               : report.stats;
  positions_ = std::max(report.outcome.gradients.size(), stats_.size());
  loops_ = report.outcome.analysis.gaps.size();
  unit_ = UnitText(report.timeUnit);
  pitch_ = std::clamp(880.0 / static_cast<double>(std::max<size_t>(positions_, 1)), 2.0, 64.0);
  detail_ = positions_ <= kDetailPositions;
}

std::string Page::Render() {
  out_.reserve(1024 * 64 + positions_ * 900);
  const std::string style(PageStyle());
  const std::string script(PageScript());
  out_ += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out_ +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
      "'sha256-";
  out_ += Sha256Base64(style);
  out_ += "'; script-src 'sha256-";
  out_ += Sha256Base64(script);
  out_ +=
      "'; img-src 'none'; font-src 'none'; connect-src 'none'; base-uri 'none'; form-action "
      "'none'\">\n";
  out_ += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out_ += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  out_ += "<title>vemra-tune report: " + Esc(report_.modelName) + "</title>\n";
  out_ += "<style>" + style + "</style>\n</head>\n";
  out_ += "<body data-unit=\"" + Esc(unit_) + "\">\n";
  Header();
  LearnedComm();
  GradientChart();
  Timeline();
  PlanChart();
  Ranks();
  StatsTable();
  BankChange();
  out_ += "<div id=\"tip\" role=\"tooltip\" hidden></div>\n";
  out_ += "<script>" + script + "</script>\n</body>\n</html>\n";
  return std::move(out_);
}

size_t Page::PatchedEntries() const {
  size_t n = 0;
  for (const EntryReport &entry : report_.outcome.update.entries) n += entry.patched ? 1 : 0;
  return n;
}

void Page::Fact(const char *name, const std::string &html) {
  out_ += "<dt>";
  out_ += name;
  out_ += "</dt><dd>" + html + "</dd>\n";
}

void Page::Header() {
  out_ += "<header>\n<h1>Gradient fusion tuning of " +
          (report_.modelName.empty() ? std::string("an unnamed model")
                                     : "<q>" + Esc(report_.modelName) + "</q>") +
          "</h1>\n<dl class=\"facts\">\n";
  const size_t patched = PatchedEntries();
  std::string mode;
  switch (report_.mode) {
    case RunMode::kTuned:
      mode = U(patched) + (patched == 1 ? " entry" : " entries") + " patched";
      break;
    case RunMode::kDryRun:
      mode = "<span class=\"mode\">dry run</span> " + U(patched) +
             (patched == 1 ? " entry" : " entries") + " would be patched; the file is unchanged";
      break;
    case RunMode::kEstimateOnly:
      mode = "<span class=\"mode\">estimate only</span> the tune bank was not touched";
      if (report_.joinSkipped) {
        mode +=
            "; no work directory given, so the join with the gradient summary was skipped "
            "(no sizes)";
      }
      break;
  }
  Fact("Model", report_.modelName.empty() ? "&ndash;" : Esc(report_.modelName));
  Fact("SoC version", report_.socVersion.empty() ? "&ndash;" : Esc(report_.socVersion));
  Fact("Fusion library file", report_.outcome.fusionPath.empty()
                                  ? "&ndash;"
                                  : "<code>" + Esc(report_.outcome.fusionPath) + "</code>");
  std::string loops = U(loops_);
  if (!report_.loopNumbers.empty()) {
    loops += " (loop " + U(report_.loopNumbers.front());
    if (report_.loopNumbers.size() > 1) loops += " to " + U(report_.loopNumbers.back());
    loops += ")";
  }
  Fact("Loops", loops);
  Fact("Gradients", U(positions_));
  Fact("Patched entries", mode);
  if (!report_.ranks.empty()) {
    std::string ranks = U(report_.ranks.size()) + " profiles";
    if (report_.tunedRank < report_.ranks.size()) {
      ranks += std::string("; ") + WordsOf(report_.mode).tunedFrom + " <code>" +
               Esc(report_.ranks[report_.tunedRank].file) + "</code>, " +
               WordsOf(report_.tuneRule).page;
    }
    Fact("Ranks", ranks);
  }
  Fact("Time unit", Esc(unit_));
  if (report_.skippedEvents.Total() > 0) {
    Fact("Skipped trace events", U(report_.skippedEvents.Total()));
  }
  std::string asked = report_.retune ? "retune measured entries" : "";
  for (size_t i = 0; i < report_.entryNames.size(); ++i) {
    if (i == 0) asked += asked.empty() ? "entries " : "; entries ";
    asked += (i ? ", <code>" : "<code>") + Esc(report_.entryNames[i]) + "</code>";
  }
  if (!asked.empty()) Fact("Asked", asked);
  for (const std::string &note : report_.notes) Fact("Note", Esc(note));
  Fact("Tool", "vemra-tune " + Esc(report_.toolVersion));
  out_ += "</dl>\n</header>\n";
}

// The id is also the stem of the caption's, title's and description's ids, so it must be unique on
// the page.
void Page::OpenChart(const std::string &id, const std::string &title, const std::string &desc,
                     double width, double height) {
  out_ += "<figure id=\"" + id + "\" aria-labelledby=\"" + id + "-cap\">\n<figcaption id=\"" + id +
          "-cap\">" + title + "</figcaption>\n<div class=\"scroll\">\n";
  out_ += "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" +
          F(width) + "\" height=\"" + F(height) + "\" viewBox=\"0 0 " + F(width) + " " + F(height) +
          "\" aria-labelledby=\"" + id + "-t " + id + "-d\">\n";
  out_ += "<title id=\"" + id + "-t\">" + title + "</title>\n<desc id=\"" + id + "-d\">" + desc +
          "</desc>\n";
}
// Leaves the figure open, so the caller can add to it and must write its closing tag.
void Page::CloseChart() { out_ += "</svg>\n</div>\n"; }

void Page::YAxis(const Axis &axis, double left, double right, double top_y, double bottom,
                 const std::string &label, const std::string &unit_scale_suffix) {
  const double height = bottom - top_y;
  std::vector<double> ticks;
  if (axis.log) {
    // The margin on top keeps the last tick when repeated multiplication lands just above it; the
    // linear loop does the same with a millionth of a step.
    for (double v = axis.low; v <= axis.top * 1.000001; v *= 10) ticks.push_back(v);
  } else {
    for (double v = 0; v <= axis.top + axis.step * 1e-6; v += axis.step) ticks.push_back(v);
  }
  for (const double v : ticks) {
    const double y = bottom - axis.Fraction(v) * height;
    out_ += "<line class=\"grid\" x1=\"" + F(left) + "\" x2=\"" + F(right) + "\" y1=\"" + F(y) +
            "\" y2=\"" + F(y) + "\"/><text x=\"" + F(left - 6) + "\" y=\"" + F(y + 4) +
            "\" text-anchor=\"end\">" + Short(v) + unit_scale_suffix + "</text>\n";
  }
  out_ += "<path class=\"axis\" d=\"M" + F(left) + " " + F(top_y) + "V" + F(bottom) + "H" +
          F(right) + "\"/>\n";
  out_ += "<text class=\"lbl\" transform=\"translate(14 " + F((top_y + bottom) / 2) +
          ") rotate(-90)\" text-anchor=\"middle\">" + label + "</text>\n";
}

void Page::PositionTicks(double left, double y, double pitch) {
  const Axis ticks = MakeAxis(static_cast<double>(positions_));
  std::string marks;
  // Half a position is added to put the tick at the middle of its slot. With 230 positions the
  // step is 50, so 0, 50, 100, 150 and 200 are labelled.
  for (double v = 0; v < static_cast<double>(positions_); v += ticks.step) {
    const double cx = left + pitch * (v + 0.5);
    marks += "M" + F(cx) + " " + F(y) + "v4";
    out_ += "<text x=\"" + F(cx) + "\" y=\"" + F(y + 16) + "\" text-anchor=\"middle\">" + Short(v) +
            "</text>\n";
  }
  out_ += "<path class=\"axis\" d=\"" + marks + "\"/>\n";
}

std::string Page::Swatch(const std::string &cls) {
  return "<svg width=\"14\" height=\"14\"><rect class=\"" + cls +
         "\" x=\"1\" y=\"1\" width=\"12\" height=\"12\"/></svg>";
}

}  // namespace html
}  // namespace tools
}  // namespace vemra
