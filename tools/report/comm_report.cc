#include "tools/report/comm_report.h"

#include <algorithm>
#include <cstdio>

#include "tools/report/terminal.h"

namespace vemra {
namespace tools {
namespace {

constexpr long double kMiB = 1048576.0L;

std::string Ms(long double ns) {
  char text[48];
  std::snprintf(text, sizeof text, "%.2Lf ms", ns / 1e6L);
  return text;
}

Json MiBJson(uint64_t bytes) {
  if (bytes % (uint64_t{1} << 20) == 0) return Json(bytes >> 20);
  return Json(static_cast<double>(bytes / kMiB));
}

std::string FitText(const LineFit &fit, bool measured) {
  char text[200];
  std::snprintf(text, sizeof text, "a = %.3Lf ms, b = %.4Lf ns/B", fit.model.a / 1e6L, fit.model.b);
  std::string line = text;
  if (!measured) return line + " (none measured: the other line stands in)";
  std::snprintf(text, sizeof text,
                " (%zu all-reduces of %zu %s%s; R^2 %.3f, residuals rms %.2Lf ms, "
                "largest %.2Lf ms)",
                fit.samples, fit.sizes, fit.sizes == 1 ? "size" : "sizes",
                fit.proportional      ? ": in proportion"
                : fit.latencyBorrowed ? ": with the other line's a"
                                      : "",
                fit.r2, fit.rmsResidual / 1e6L, fit.maxResidual / 1e6L);
  return line + text;
}

Json FitJson(const LineFit &fit, bool measured) {
  return {{"a", static_cast<double>(fit.model.a)},
          {"b", static_cast<double>(fit.model.b)},
          {"measured", measured},
          {"samples", fit.samples},
          {"sizes", fit.sizes},
          {"proportional", fit.proportional},
          {"latency_borrowed", fit.latencyBorrowed},
          {"r2", fit.r2},
          {"rms_residual", RoundNs(fit.rmsResidual)},
          {"max_residual", RoundNs(fit.maxResidual)}};
}

Json PredictionJson(const LayoutPrediction &p) {
  return {{"exposed", RoundNs(p.exposed)},
          {"backward", RoundNs(p.backward)},
          {"step", p.step > 0 ? Json(RoundNs(p.step)) : Json(nullptr)}};
}

// How the lateness grew with the all-reduces beside the backward pass.
std::string LagGrowthText(const CommCostModel &model) {
  if (!model.lagGrowth.fitted) return "";
  char text[120];
  std::snprintf(text, sizeof text, ", growing by %.3Lf ns per ns of all-reduce beside it",
                model.lagGrowth.growth);
  return text;
}

}  // namespace

// A MiB count as DDP takes it: whole when it is whole.
std::string MiB(uint64_t bytes) {
  char text[48];
  if (bytes % (uint64_t{1} << 20) == 0) {
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bytes >> 20));
  } else {
    std::snprintf(text, sizeof text, "%.4Lg", bytes / kMiB);
  }
  return text;
}

const KnobSetting &Advised(const Recommendation &rec) {
  return rec.withinError ? rec.byDefault : rec.best;
}

std::string ChannelsText(const LearnedCommReport &learned) {
  const uint32_t channels = learned.model.channels;
  std::string why = ", as the trace shows";
  if (learned.channelsGiven) {
    why = ", as --comm-channels says";
  } else if (channels < learned.traceChannels) {
    why = ": the trace shows " + std::to_string(learned.traceChannels) +
          " worker channels, and fewer reproduce the profiles best";
  }
  return std::to_string(channels) + (channels == 1 ? " all-reduce" : " all-reduces") +
         " in flight" + why;
}

std::string PeersText(const LearnedCommReport &learned) {
  if (learned.peerRanks == 0) {
    return "one rank read: an all-reduce's wait for a late rank counts as its cost (give every "
           "rank's --profile to part the two)";
  }
  return std::to_string(learned.peerRanks) +
         (learned.peerRanks == 1 ? " other rank" : " other ranks") +
         " set beside this one by the all-reduces' ends in " + std::to_string(learned.peerLoops) +
         " loops: the last rank's backward pass ended " + Ms(learned.peerLagMedian) +
         " later (median)" + LagGrowthText(learned.model);
}

std::string OverlapFitText(const CommCostModel &model) {
  return "overlapping the backward pass: " + FitText(model.overlap, model.overlapMeasured);
}

std::string AfterFitText(const CommCostModel &model) {
  return "after the backward pass: " + FitText(model.after, model.afterMeasured);
}

std::string SlowdownText(const SlowdownFit &slow) {
  if (!slow.fitted) {
    return "backward pass slowdown not estimated: the profiles' overlap does not vary (give "
           "--baseline-profile or --calibrate)";
  }
  char text[240];
  std::snprintf(text, sizeof text,
                "backward pass slowed by %.3Lf ns per ns of all-reduce beside it (%zu %s%s; "
                "R^2 %.3f, residuals rms %.2Lf ms)",
                slow.slowdown, slow.points, slow.points == 1 ? "point" : "points",
                slow.fromBaseline ? ", with the profile without communication" : "", slow.r2,
                slow.rmsResidual / 1e6L);
  return text;
}

std::string ReproductionText(const Reproduction &r) {
  std::string line = r.name;
  if (r.peerRanks > 0) {
    line += " (beside " + std::to_string(r.peerRanks) +
            (r.peerRanks == 1 ? " other rank)" : " other ranks)");
  }
  line += ": exposed measured " + Ms(r.measured.exposed) + ", predicted " +
          Ms(r.predicted.exposed) + "; backward " + Ms(r.measured.backward) + ", " +
          Ms(r.predicted.backward);
  if (r.measured.step > 0) line += "; step " + Ms(r.measured.step) + ", " + Ms(r.predicted.step);
  if (r.heldOut) {
    line += "; fitted without it: exposed " + Ms(r.heldOut->exposed) + ", backward " +
            Ms(r.heldOut->backward);
  }
  return line;
}

namespace {

// The error and what bounds it.
std::string ErrorText(const Recommendation &rec) {
  const RecommendationError &parts = rec.errorParts;
  std::string why = "the error of the loops' median";
  if (rec.error == parts.slowdownOpen && parts.slowdownOpen > 0) {
    why =
        "a slowdown fitted to two profiles goes through both, whatever the jobs' own luck: "
        "--calibrate with a profile at another cap checks it";
  } else if (rec.error == parts.latencyOpen && parts.latencyOpen > 0) {
    why =
        "a line seen at one bucket size leaves its latency open: --calibrate with a profile at "
        "another cap tells it";
  } else if (rec.error == parts.heldOut && parts.heldOut > 0) {
    why = "its miss on a profile left out of the fit";
  } else if (rec.error == parts.reproduced && parts.reproduced > 0) {
    why = "its miss on the profiles' own layouts";
  }
  return Ms(rec.error) + " (" + why + ")";
}

}  // namespace

std::string RecommendationText(const LearnedCommReport &learned) {
  const Recommendation &rec = learned.recommendation;
  const bool first_differs = rec.best.firstBucket != rec.byDefault.firstBucket;
  std::string best = "bucket_cap_mb=" + MiB(rec.best.cap);
  if (first_differs) {
    best += " with a first bucket of " + MiB(rec.best.firstBucket) +
            " MiB (torch.distributed._DEFAULT_FIRST_BUCKET_BYTES = " +
            std::to_string(rec.best.firstBucket) + " before DDP is built)";
  }
  const std::string against = "against the default " + MiB(rec.byDefault.cap) + " MiB";
  if (rec.withinError) {
    if (rec.stepSaving <= 0) {
      return "keep the default: no cap is predicted to beat " + MiB(rec.byDefault.cap) + " MiB";
    }
    return "keep the default: the best found, " + best + ", saves " + Ms(rec.stepSaving) +
           " per step " + against + ", within the model's error of " + ErrorText(rec);
  }
  return "set " + best + ": expected to save " + Ms(rec.stepSaving) + " per step " + against +
         " (exposed " + Ms(rec.best.predicted.exposed) + " instead of " +
         Ms(rec.byDefault.predicted.exposed) + "; the model's error " + ErrorText(rec) + ")";
}

std::vector<std::string> LearnedCommLines(const LearnedCommReport &learned, size_t width) {
  const CommCostModel &model = learned.model;
  std::vector<std::string> lines;
  lines.push_back("communication learned from the trace (" + ChannelsText(learned) + "):");
  lines.push_back("  " + PeersText(learned));
  lines.push_back("  " + OverlapFitText(model));
  lines.push_back("  " + AfterFitText(model));
  lines.push_back("  " + SlowdownText(model.slowdown));
  for (const Reproduction &r : learned.reproductions) lines.push_back("  " + ReproductionText(r));
  TextTable table;
  table.names = {"layout", "cap", "buckets", "exposed", "backward", "step"};
  table.titles = {"layout", "bucket_cap_mb", "buckets", "exposed", "backward", "step"};
  table.right = {false, true, true, true, true, true};
  for (const LearnedLayout &l : learned.layouts) {
    table.rows.push_back({l.name, MiB(l.cap), std::to_string(l.buckets), Ms(l.predicted.exposed),
                          Ms(l.predicted.backward),
                          l.predicted.step > 0 ? Ms(l.predicted.step) : std::string("-")});
  }
  for (std::string &line : TableLines(std::move(table), width, {"backward", "buckets"}, "  ")) {
    lines.push_back(std::move(line));
  }
  lines.push_back("  recommendation: " + RecommendationText(learned));
  return lines;
}

Json RecommendationJson(const LearnedCommReport &learned) {
  const Recommendation &rec = learned.recommendation;
  const KnobSetting &advised = Advised(rec);
  return {{"bucket_cap_mb", MiBJson(advised.cap)},
          {"first_bucket_mb", MiBJson(advised.firstBucket)},
          {"predicted_exposed", RoundNs(advised.predicted.exposed)},
          {"default_exposed", RoundNs(rec.byDefault.predicted.exposed)},
          {"predicted_step_saving", RoundNs(rec.stepSaving)},
          {"within_error", rec.withinError},
          {"error", RoundNs(rec.error)},
          {"error_parts",
           {{"spread", RoundNs(rec.errorParts.spread)},
            {"reproduced", RoundNs(rec.errorParts.reproduced)},
            {"held_out", RoundNs(rec.errorParts.heldOut)},
            {"latency_open", RoundNs(rec.errorParts.latencyOpen)},
            {"slowdown_open", RoundNs(rec.errorParts.slowdownOpen)}}},
          {"best",
           {{"bucket_cap_mb", MiBJson(rec.best.cap)},
            {"first_bucket_mb", MiBJson(rec.best.firstBucket)},
            {"predicted", PredictionJson(rec.best.predicted)}}},
          {"first_bucket_searched", learned.firstBucketSearched},
          {"settings_searched", rec.searched.size()}};
}

Json LearnedCommJson(const LearnedCommReport &learned) {
  const CommCostModel &model = learned.model;
  Json json;
  json["channels"] = model.channels;
  json["channels_given"] = learned.channelsGiven;
  json["trace_channels"] = learned.traceChannels;
  json["overlap"] = FitJson(model.overlap, model.overlapMeasured);
  json["after"] = FitJson(model.after, model.afterMeasured);
  const SlowdownFit &slow = model.slowdown;
  json["slowdown"] = {{"per_ns", static_cast<double>(slow.slowdown)},
                      {"base_backward", RoundNs(slow.baseBackward)},
                      {"fitted", slow.fitted},
                      {"points", slow.points},
                      {"with_baseline", slow.fromBaseline},
                      {"r2", slow.r2},
                      {"rms_residual", RoundNs(slow.rmsResidual)}};
  json["baseline_profile"] = learned.baseline.empty() ? Json(nullptr) : Json(learned.baseline);
  json["peers"] = {{"ranks", learned.peerRanks},
                   {"loops", learned.peerLoops},
                   {"lag_median", RoundNs(learned.peerLagMedian)},
                   {"lag_growth", static_cast<double>(model.lagGrowth.growth)},
                   {"lag_growth_fitted", model.lagGrowth.fitted}};
  json["reproductions"] = Json::array();
  for (const Reproduction &r : learned.reproductions) {
    json["reproductions"].push_back(
        {{"profile", r.name},
         {"peer_ranks", r.peerRanks},
         {"measured",
          {{"exposed", RoundNs(r.measured.exposed)},
           {"backward", RoundNs(r.measured.backward)},
           {"step", r.measured.step > 0 ? Json(RoundNs(r.measured.step)) : Json(nullptr)}}},
         {"predicted", PredictionJson(r.predicted)},
         {"held_out", r.heldOut ? PredictionJson(*r.heldOut) : Json(nullptr)}});
  }
  json["layouts"] = Json::array();
  for (const LearnedLayout &l : learned.layouts) {
    json["layouts"].push_back(
        {{"name", l.name},
         {"bucket_cap_mb", MiBJson(l.cap)},
         {"first_bucket_mb", MiBJson(l.firstBucket)},
         {"buckets", l.buckets},
         {"predicted_exposed", RoundNs(l.predicted.exposed)},
         {"predicted_backward", RoundNs(l.predicted.backward)},
         {"predicted_step",
          l.predicted.step > 0 ? Json(RoundNs(l.predicted.step)) : Json(nullptr)}});
  }
  return json;
}

}  // namespace tools
}  // namespace vemra
