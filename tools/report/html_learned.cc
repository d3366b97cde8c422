// The page's account of the communication model learned from a PyTorch
// run's trace: the recommendation in DDP's knob, DDP's layouts priced on the
// tuned rank's loops beside what the run measured, the fits, and how the
// export was read.
#include <string>
#include <vector>

#include "tools/report/comm_report.h"
#include "tools/report/html_page.h"
#include "tools/report/html_text.h"
#include "tools/report/pytorch_report.h"

namespace vemra {
namespace tools {
namespace html {
namespace {

// The layouts hold the same buckets.
bool SameBuckets(const LayoutPrediction &x, const LayoutPrediction &y) {
  if (x.buckets.size() != y.buckets.size()) return false;
  for (size_t i = 0; i < x.buckets.size(); ++i) {
    if (x.buckets[i].positions != y.buckets[i].positions) return false;
  }
  return true;
}

bool SameSetting(const LearnedLayout &layout, const KnobSetting &setting) {
  return layout.cap == setting.cap && layout.firstBucket == setting.firstBucket;
}

// A time cell in ns; a dash for a step the profile does not give.
std::string NsCell(long double ns) {
  return "<td class=\"n\">" + (ns > 0 ? U(RoundNs(ns)) : std::string("&ndash;")) + "</td>";
}

}  // namespace

void Page::LearnedComm() {
  if (!report_.learned) return;
  const LearnedCommReport &learned = *report_.learned;
  const Recommendation &rec = learned.recommendation;
  out_ += "<section id=\"learned\">\n<h2>Communication learned from the trace</h2>\n";
  out_ += "<p id=\"recommendation\"><span class=\"mode\">recommendation</span> <strong>" +
          Esc(RecommendationText(learned)) + "</strong></p>\n";
  out_ += "<p class=\"note\">" + Esc(ChannelsText(learned)) +
          ". DDP's layouts priced on the tuned rank's loops (medians over the loops), in ns";
  if (!learned.baseline.empty()) {
    out_ += "; the profile without communication, <code>" + Esc(learned.baseline) + "</code>";
  }
  out_ += ".</p>\n";

  const Reproduction *own = learned.reproductions.empty() ? nullptr : &learned.reproductions[0];
  bool own_shown = false;
  for (const LearnedLayout &layout : learned.layouts) {
    own_shown = own_shown || (own && SameBuckets(layout.predicted, own->predicted));
  }
  out_ +=
      "<table id=\"layouts\">\n<thead><tr><th>layout</th><th class=\"n\">bucket_cap_mb</th><th "
      "class=\"n\">buckets</th><th class=\"n\">exposed (ns)</th><th class=\"n\">backward "
      "(ns)</th><th class=\"n\">step (ns)</th><th class=\"n\">measured exposed (ns)</th><th "
      "class=\"n\">measured backward (ns)</th><th class=\"n\">measured step "
      "(ns)</th></tr></thead>\n<tbody>\n";
  const auto measured = [&](bool is_own) {
    if (!is_own) return std::string("<td></td><td></td><td></td>");
    return NsCell(own->measured.exposed) + NsCell(own->measured.backward) +
           NsCell(own->measured.step);
  };
  if (own && !own_shown) {
    out_ +=
        "<tr class=\"own\"><td>the run's own layout</td><td class=\"n\">&ndash;</td><td "
        "class=\"n\">" +
        U(own->predicted.buckets.size()) + "</td>" + NsCell(own->predicted.exposed) +
        NsCell(own->predicted.backward) + NsCell(own->predicted.step) + measured(true) + "</tr>\n";
  }
  for (const LearnedLayout &layout : learned.layouts) {
    const bool is_own = own && SameBuckets(layout.predicted, own->predicted);
    std::string name = Esc(layout.name);
    if (SameSetting(layout, Advised(rec))) name += " <span class=\"tag\">recommended</span>";
    if (SameSetting(layout, rec.byDefault)) name += " (default)";
    if (is_own) name += " (the run's own)";
    out_ += std::string(is_own ? "<tr class=\"own\">" : "<tr>") + "<td>" + name +
            "</td><td class=\"n\">" + Esc(MiB(layout.cap)) + "</td><td class=\"n\">" +
            U(layout.buckets) + "</td>" + NsCell(layout.predicted.exposed) +
            NsCell(layout.predicted.backward) + NsCell(layout.predicted.step) + measured(is_own) +
            "</tr>\n";
  }
  out_ += "</tbody>\n</table>\n<ul>\n";
  for (const std::string &line : {OverlapFitText(learned.model), AfterFitText(learned.model),
                                  PeersText(learned), SlowdownText(learned.model.slowdown)}) {
    out_ += "<li>" + Esc(line) + "</li>\n";
  }
  // The table holds the run's own measured figures; what the model fitted
  // without the run makes of it is told only here.
  if (own && own->heldOut) out_ += "<li>" + Esc(ReproductionText(*own)) + "</li>\n";
  for (size_t r = 1; r < learned.reproductions.size(); ++r) {
    out_ += "<li>--calibrate " + Esc(ReproductionText(learned.reproductions[r])) + "</li>\n";
  }
  out_ += "</ul>\n";
  const std::vector<std::string> read = PytorchLines(report_);
  if (!read.empty()) {
    out_ += "<ul class=\"note\">\n";
    for (const std::string &line : read) {
      const size_t text = line.find_first_not_of(' ');
      if (text != std::string::npos) out_ += "<li>" + Esc(line.substr(text)) + "</li>\n";
    }
    out_ += "</ul>\n";
  }
  out_ += "</section>\n";
}

}  // namespace html
}  // namespace tools
}  // namespace vemra
