#include "tools/report/plan_trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/base/files.h"

namespace vemra {
namespace tools {
namespace {

constexpr int kBackwardTrack = 1;

// Nanoseconds as microseconds with three decimals, exactly.
std::string Micros(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64, ns / 1000, ns % 1000);
  return text;
}

// `text` as a JSON string; invalid UTF-8 is replaced.
std::string JsonString(const std::string &text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void TrackName(std::string *out, int tid, const std::string &name) {
  *out +=
      ",\n{\"name\": \"thread_name\", \"ph\": \"M\", \"pid\": 1, \"tid\": " + std::to_string(tid) +
      ", \"args\": {\"name\": " + JsonString(name) + "}}";
  *out += ",\n{\"name\": \"thread_sort_index\", \"ph\": \"M\", \"pid\": 1, \"tid\": " +
          std::to_string(tid) + ", \"args\": {\"sort_index\": " + std::to_string(tid) + "}}";
}

void Slice(std::string *out, const std::string &name, const char *category, int tid, uint64_t start,
           uint64_t end, const std::string &args) {
  *out += ",\n{\"name\": " + JsonString(name) + ", \"cat\": \"" + category +
          "\", \"ph\": \"X\", \"ts\": " + Micros(start) + ", \"dur\": " + Micros(end - start) +
          ", \"pid\": 1, \"tid\": " + std::to_string(tid) + ", \"args\": {" + args + "}}";
}

}  // namespace

std::string PlanTraceText(const PlanReport &report, const std::vector<std::string> &op_names) {
  std::string out =
      "{\"displayTimeUnit\": \"ns\", \"traceEvents\": [\n"
      "{\"name\": \"process_name\", \"ph\": \"M\", \"pid\": 1, \"args\": {\"name\": "
      "\"vemra-tune bucket plan\"}}";
  TrackName(&out, kBackwardTrack, "backward pass (estimated)");
  for (size_t k = 0; k < report.ready.size(); ++k) {
    const uint64_t end = report.ready[k];
    const uint64_t start = k == 0 ? 0 : report.ready[k - 1];
    const std::string name = k < op_names.size() ? op_names[k] : "position " + std::to_string(k);
    Slice(&out, name, "gradient", kBackwardTrack, start, end,
          "\"position\": " + std::to_string(k) +
              ", \"bytes\": " + std::to_string(k < report.sizes.size() ? report.sizes[k] : 0));
  }
  for (size_t p = 0; p < report.plans.size(); ++p) {
    const Plan &plan = report.plans[p];
    const int tid = static_cast<int>(p) + 2;
    TrackName(&out, tid, plan.name);
    for (const Bucket &bucket : plan.buckets) {
      const std::string positions =
          bucket.first == bucket.last
              ? std::to_string(bucket.first)
              : std::to_string(bucket.first) + "-" + std::to_string(bucket.last);
      const uint64_t start = RoundNs(bucket.start);
      const uint64_t end = std::max(start, RoundNs(bucket.end));
      Slice(&out, "bucket " + positions, "bucket", tid, start, end,
            "\"plan\": " + JsonString(plan.name) + ", \"first\": " + std::to_string(bucket.first) +
                ", \"last\": " + std::to_string(bucket.last) +
                ", \"bytes\": " + std::to_string(bucket.bytes));
    }
  }
  return out + "\n]}\n";
}

bool WritePlanTrace(const std::string &path, const PlanReport &report,
                    const std::vector<std::string> &op_names, std::string *error) {
  return WriteOutputFile(path, PlanTraceText(report, op_names), "plan trace", error);
}

}  // namespace tools
}  // namespace vemra
