#include "tools/report/pytorch_report.h"

#include "tools/base/quote.h"
#include "tools/report/plan_report.h"

namespace vemra {
namespace tools {
namespace {

std::string Positions(const std::vector<size_t> &positions) {
  if (positions.empty()) return "?";
  std::string text = std::to_string(positions.front());
  if (positions.size() > 1) text += "-" + std::to_string(positions.back());
  return text;
}

std::string Layout(const std::vector<std::vector<size_t>> &buckets) {
  std::string text;
  for (const auto &bucket : buckets) text += (text.empty() ? "" : ", ") + Positions(bucket);
  return text;
}

std::string List(const std::vector<uint64_t> &values) {
  std::string text;
  for (const uint64_t value : values) text += (text.empty() ? "" : ", ") + std::to_string(value);
  return text;
}

}  // namespace

std::string NoShapesAdvice() {
  return "the export records no tensor shapes: profile with "
         "torch.profiler.profile(record_shapes=True) on a build with Kineto (its export has "
         "\"args\" with \"Input Dims\"), or give --work-dir with the gradient_summary.csv the "
         "Python package writes";
}

std::vector<std::string> PytorchLines(const RunReport &report) {
  std::vector<std::string> lines;
  if (!report.pytorch) return lines;
  const PytorchReport &pytorch = *report.pytorch;
  std::string read = "read as a PyTorch profiler export: loops from the spans " +
                     Quote(pytorch.loopSpan) + ", gradients ready at the ends of " +
                     Quote(pytorch.redirect) +
                     (pytorch.markers ? " (the Python helper's markers, named by parameter)" : "");
  if (!pytorch.defaults.empty()) {
    std::string given;
    for (const std::string &option : pytorch.defaults)
      given += (given.empty() ? "" : ", ") + option;
    read += "; by default " + given + " (give the option to change it)";
  }
  lines.push_back(read);
  if (pytorch.sizesFromTrace) {
    lines.push_back("  sizes from the trace's \"Input Dims\" and \"Input type\"" +
                    (pytorch.summaryWritten.empty() ? std::string()
                                                    : ", written to " + pytorch.summaryWritten));
  } else if (!pytorch.shapes && report.joinSkipped) {
    lines.push_back("  no sizes: " + NoShapesAdvice());
  }
  if (!pytorch.commNote.empty()) lines.push_back("  communication: " + pytorch.commNote);
  if (!report.measured || report.measured->empty()) return lines;
  const MeasuredComm &measured = *report.measured;
  lines.push_back(
      "measured communication: " + std::to_string(measured.loops.front().allReduces.size()) +
      " all-reduces a loop (" + Quote(measured.allReduceEvent) + " on " +
      std::to_string(measured.channels) + (measured.channels == 1 ? " channel" : " channels") +
      (measured.launchEvent.empty() ? "" : ", launched by " + Quote(measured.launchEvent)) + ")");
  lines.push_back("  buckets (positions): " + Layout(measured.Buckets()));
  lines.push_back("  exposed per loop (ns): " + List(measured.ExposedPerLoop()) + "; median " +
                  std::to_string(measured.ExposedMedian()) + " ns");
  if (const std::optional<uint64_t> predicted = PredictedOwnExposed(report)) {
    lines.push_back("  the plan predicts " + std::to_string(*predicted) +
                    " ns exposed for the same buckets");
  }
  return lines;
}

Json PytorchJson(const RunReport &report) {
  if (!report.pytorch) return nullptr;
  const PytorchReport &pytorch = *report.pytorch;
  Json json;
  json["loop_span"] = pytorch.loopSpan;
  json["ready_events"] = pytorch.redirect;
  json["markers"] = pytorch.markers;
  json["defaults"] = pytorch.defaults;
  json["shapes"] = pytorch.shapes;
  json["sizes_from_trace"] = pytorch.sizesFromTrace;
  json["summary_written"] =
      pytorch.summaryWritten.empty() ? Json(nullptr) : Json(pytorch.summaryWritten);
  json["communication_note"] = pytorch.commNote.empty() ? Json(nullptr) : Json(pytorch.commNote);
  return json;
}

std::optional<uint64_t> PredictedOwnExposed(const RunReport &report) {
  if (report.learned && !report.learned->reproductions.empty()) {
    return RoundNs(report.learned->reproductions.front().predicted.exposed);
  }
  if (report.plan && report.plan->measured) return report.plan->ExposedNs(*report.plan->measured);
  return std::nullopt;
}

Json MeasuredJson(const MeasuredComm &measured, std::optional<uint64_t> predicted) {
  Json json;
  json["all_reduce_event"] = measured.allReduceEvent;
  json["launch_event"] = measured.launchEvent.empty() ? Json(nullptr) : Json(measured.launchEvent);
  json["channels"] = measured.channels;
  json["buckets"] = measured.Buckets();
  json["exposed_per_loop"] = measured.ExposedPerLoop();
  json["exposed_median"] = measured.ExposedMedian();
  json["predicted_exposed"] = predicted ? Json(*predicted) : Json(nullptr);
  json["loops"] = Json::array();
  for (const MeasuredLoop &loop : measured.loops) {
    Json all_reduces = Json::array();
    for (const MeasuredAllReduce &all_reduce : loop.allReduces) {
      all_reduces.push_back(
          {{"start", all_reduce.start},
           {"end", all_reduce.end},
           {"channel", all_reduce.channel},
           {"channel_index", all_reduce.channelIndex},
           {"bytes", all_reduce.bytes ? Json(*all_reduce.bytes) : Json(nullptr)},
           {"positions", all_reduce.positions},
           {"launch", all_reduce.launch ? Json(*all_reduce.launch) : Json(nullptr)},
           {"during_backward", all_reduce.duringBackward}});
    }
    json["loops"].push_back({{"loop", loop.loop},
                             {"backward_start", loop.backwardStart},
                             {"backward_end", loop.backwardEnd},
                             {"comm_end", loop.commEnd},
                             {"exposed", loop.exposed},
                             {"step", loop.step == 0 ? Json(nullptr) : Json(loop.step)},
                             {"all_reduces", std::move(all_reduces)}});
  }
  return json;
}

}  // namespace tools
}  // namespace vemra
