#include "tools/report/rank_summary_out.h"

// simdjson's library is built with the new string ABI and this tree with the
// old one: only its char-pointer calls are used here.
#include <simdjson.h>

#include <optional>
#include <string_view>
#include <vector>

#include "tools/base/quote.h"
#include "tools/inputs/decompress.h"
#include "tools/inputs/pytorch_trace.h"

namespace vemra {
namespace tools {
namespace {

void AppendString(std::string_view text, std::string *out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else if (byte < 0x20) {
      out->append("\\u00");
      out->push_back(kHex[byte >> 4]);
      out->push_back(kHex[byte & 15]);
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

void AppendOptionalString(const std::string &text, std::string *out) {
  if (text.empty()) {
    out->append("null");
  } else {
    AppendString(text, out);
  }
}

void AppendNumbers(const std::vector<uint64_t> &values, std::string *out) {
  out->push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out->append(", ");
    out->append(std::to_string(values[i]));
  }
  out->push_back(']');
}

bool CheckUtf8(std::string_view text, const char *what, std::string *error) {
  if (simdjson::validate_utf8(text.data(), text.size())) return true;
  *error = std::string(what) + " " + Quote(text) +
           " is not UTF-8 text, which a summary (JSON) cannot hold";
  return false;
}

void AppendOptionalNumber(const std::optional<uint64_t> &value, std::string *out) {
  out->append(value ? std::to_string(*value) : "null");
}

void AppendBool(bool value, std::string *out) { out->append(value ? "true" : "false"); }

// The "pytorch" member: see tools/inputs/rank_summary.h.
void AppendPytorch(const PytorchRun &run, std::string *out) {
  *out += ",\n  \"pytorch\": {\"loop_span\": ";
  AppendString(run.loopSpan, out);
  *out += ", \"ready_events\": ";
  AppendString(run.redirect, out);
  *out += ", \"defaults\": [";
  for (size_t i = 0; i < run.defaults.size(); ++i) {
    if (i > 0) *out += ", ";
    AppendString(run.defaults[i], out);
  }
  *out += "], \"markers\": ";
  AppendBool(run.markers, out);
  *out += ", \"shapes\": ";
  AppendBool(run.shapes, out);
  *out += ", \"communication_note\": ";
  AppendOptionalString(run.commNote, out);
  *out += ",\n    \"gradients\": [";
  for (size_t k = 0; k < run.gradients.size(); ++k) {
    const PytorchGradient &gradient = run.gradients[k];
    *out += k > 0 ? ", [" : "[";
    AppendString(gradient.name, out);
    *out += ", ";
    AppendOptionalString(gradient.dataType, out);
    *out += ", ";
    AppendOptionalNumber(gradient.sized ? std::optional<uint64_t>(gradient.bytes) : std::nullopt,
                         out);
    *out += "]";
  }
  *out += "],\n    \"ready_loops\": ";
  AppendNumbers(run.readyLoops, out);
  *out += ", \"ready_ends\": [";
  for (size_t l = 0; l < run.readyEnds.size(); ++l) {
    if (l > 0) *out += ", ";
    AppendNumbers(run.readyEnds[l], out);
  }
  const MeasuredComm &comm = run.comm;
  *out += "],\n    \"all_reduce_event\": ";
  AppendOptionalString(comm.allReduceEvent, out);
  *out += ", \"launch_event\": ";
  AppendOptionalString(comm.launchEvent, out);
  *out += ", \"channels\": " + std::to_string(comm.channels) + ", \"loops\": [";
  for (size_t l = 0; l < comm.loops.size(); ++l) {
    const MeasuredLoop &loop = comm.loops[l];
    *out += l > 0 ? ",\n      " : "\n      ";
    *out += "{\"loop\": " + std::to_string(loop.loop) +
            ", \"backward_start\": " + std::to_string(loop.backwardStart) +
            ", \"backward_end\": " + std::to_string(loop.backwardEnd) +
            ", \"step\": " + std::to_string(loop.step) + ", \"all_reduces\": [";
    for (size_t k = 0; k < loop.allReduces.size(); ++k) {
      const MeasuredAllReduce &all_reduce = loop.allReduces[k];
      *out += k > 0 ? ", [" : "[";
      *out += std::to_string(all_reduce.start) + ", " + std::to_string(all_reduce.end) + ", ";
      AppendString(all_reduce.channel, out);
      *out += ", " + std::to_string(all_reduce.channelIndex) + ", ";
      AppendOptionalNumber(all_reduce.bytes, out);
      *out += ", ";
      AppendOptionalNumber(all_reduce.launch, out);
      *out += ", ";
      AppendNumbers(std::vector<uint64_t>(all_reduce.positions.begin(), all_reduce.positions.end()),
                    out);
      *out += "]";
    }
    *out += "]}";
  }
  *out += "]}";
}

}  // namespace

bool RankSummaryText(const RankSummary &summary, std::string *text, std::string *error) {
  if (!CheckUtf8(summary.source.name, "the file name", error) ||
      !CheckUtf8(summary.label, "the label", error) ||
      !CheckUtf8(summary.modelName, "the model name", error)) {
    return false;
  }
  for (const std::string &name : summary.opNames) {
    if (!CheckUtf8(name, "the op name", error)) return false;
  }
  if (summary.pytorch) {
    const PytorchRun &run = *summary.pytorch;
    for (const std::string *text :
         {&run.loopSpan, &run.redirect, &run.comm.allReduceEvent, &run.comm.launchEvent}) {
      if (!CheckUtf8(*text, "the event name", error)) return false;
    }
    for (const MeasuredLoop &loop : run.comm.loops) {
      for (const MeasuredAllReduce &all_reduce : loop.allReduces) {
        if (!CheckUtf8(all_reduce.channel, "the channel", error)) return false;
      }
    }
  }
  std::string &out = *text;
  out = "{\n  \"format\": ";
  AppendString(kRankSummaryFormat, &out);
  out += ",\n  \"schema_version\": " + std::to_string(kRankSummarySchema);
  out += ",\n  \"tool_version\": ";
  AppendString(summary.toolVersion, &out);
  out += ",\n  \"source\": {\"name\": ";
  AppendString(summary.source.name, &out);
  out += ", \"size\": ";
  out += summary.source.size ? std::to_string(*summary.source.size) : "null";
  out += ", \"sha256\": ";
  if (summary.source.pieceBytes == 0) {
    AppendOptionalString(summary.source.sha256, &out);
  } else {
    out += "null, \"sha256_pieces\": ";
    AppendString(summary.source.sha256, &out);
    out += ", \"piece_bytes\": " + std::to_string(summary.source.pieceBytes);
  }
  out += "},\n  \"label\": ";
  AppendOptionalString(summary.label, &out);
  out += ",\n  \"time_unit\": ";
  AppendOptionalString(summary.timeUnit ? TimeUnitName(*summary.timeUnit) : "", &out);
  out += ",\n  \"model_name\": ";
  AppendString(summary.modelName, &out);
  out += ",\n  \"loop_numbers\": ";
  AppendNumbers(summary.loopNumbers, &out);
  out += ",\n  \"task_counts\": ";
  AppendNumbers(summary.taskCounts, &out);
  out += ",\n  \"skipped_events\": " + std::to_string(summary.skippedEvents);
  out += ",\n  \"op_names\": [";
  for (size_t j = 0; j < summary.opNames.size(); ++j) {
    out += j > 0 ? ",\n    " : "\n    ";
    AppendString(summary.opNames[j], &out);
  }
  out += "\n  ],\n  \"gaps\": [";
  for (size_t l = 0; l < summary.gaps.size(); ++l) {
    out += l > 0 ? ",\n    " : "\n    ";
    AppendNumbers(summary.gaps[l], &out);
  }
  out += "\n  ]";
  if (summary.pytorch) AppendPytorch(*summary.pytorch, &out);
  out += "\n}\n";
  return true;
}

bool RankSummaryFile(const std::string &path, const RankSummary &summary, std::string *bytes,
                     std::string *error) {
  if (!RankSummaryText(summary, bytes, error)) return false;
  const bool gzip = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
  if (!gzip) return true;
  std::string compressed;
  if (!GzipText(*bytes, &compressed, error)) return false;
  bytes->swap(compressed);
  return true;
}

}  // namespace tools
}  // namespace vemra
