#include "tests/support/ddp_export.h"

namespace vemra_test {
namespace ddp_export {

const Gradient kGradients[] = {
    {"head.bias", {256}, "float", 1024},
    {"head.weight", {256, 1024}, "float", 1048576},
    {"body.bias", {1024}, "float", 4096},
    {"body.weight", {1024, 2048}, "float", 8388608},
};

std::string Export(const Shape &shape) {
  std::vector<std::string> events;
  const std::string pid = shape.kineto ? "4242" : "\"CPU functions\"";
  const auto stamp = [&](uint64_t us) {
    // Kineto writes fractions of a microsecond.
    return shape.kineto ? std::to_string(us) + ".250" : std::to_string(us);
  };
  const auto event = [&](const std::string &name, const char *cat, uint64_t tid, uint64_t ts,
                         uint64_t dur, const std::string &args) {
    std::string text = "{\"ph\": \"X\", ";
    if (shape.kineto) text += std::string("\"cat\": \"") + cat + "\", ";
    text += "\"name\": \"" + name + "\", \"pid\": " + pid + ", \"tid\": " + std::to_string(tid) +
            ", \"ts\": " + stamp(ts) + ", \"dur\": " + std::to_string(dur) + ", \"args\": {" +
            (shape.kineto ? args : "") + "}}";
    events.push_back(text);
  };
  event("aten::zeros", "cpu_op", 1, 10, 5, "\"External id\": 1");
  for (uint64_t l = 0; l < kLoops; ++l) {
    const uint64_t base = 100000 + 20000 * l;
    event("ProfilerStep#" + std::to_string(kFirstStep + l), "user_annotation", 1, base, 15000, "");
    event("aten::mm", "cpu_op", 1, base + 100, 1500, "\"Input Dims\": [[8, 256], [256, 1024]]");
    for (uint64_t k = 0; k < 4; ++k) {
      const Gradient &g = kGradients[k];
      const uint64_t wrapper = base + 2000 + 1500 * k;
      event("autograd::engine::evaluate_function: torch::autograd::AccumulateGrad", "cpu_op", 1,
            wrapper, 600, "\"Sequence number\": -1");
      std::string dims;
      for (const uint64_t d : g.dims) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
      event("torch::autograd::AccumulateGrad", "cpu_op", 1, wrapper + 10, 100 + 10 * l + k,
            shape.shapes ? "\"Input Dims\": [[" + dims + "]], \"Input type\": [\"" +
                               std::string(g.type) + "\"]"
                         : "");
      if (shape.markers) {
        event(std::string("vemra_tune::grad_ready::") + g.parameter, "user_annotation", 1,
              wrapper + 200, 2, "");
      }
      if (k == 1 || k == 3) {
        event("c10d::allreduce_", "cpu_op", 1, wrapper + 300, 50, "");
        if (shape.nccl) {
          event("record_param_comms", "cpu_op", 1, wrapper + 305, 10,
                "\"Collective name\": \"allreduce\", \"dtype\": \"Float\", \"In msg nelems\": " +
                    std::to_string(kBucketElements[k / 2]));
        }
      }
    }
    if (shape.nccl) {
      // Kernels on the device's own process and streams.
      const std::string kernel = "ncclKernel_AllReduce_RING_LL_Sum_float(ncclDevComm*, ncclWork*)";
      events.push_back("{\"ph\": \"X\", \"cat\": \"kernel\", \"name\": \"" + kernel +
                       "\", \"pid\": 0, \"tid\": 7, \"ts\": " + stamp(base + 3900) +
                       ", \"dur\": " + std::to_string(l == 0 ? 9000 : 4000) + ", \"args\": {}}");
      events.push_back("{\"ph\": \"X\", \"cat\": \"kernel\", \"name\": \"" + kernel +
                       "\", \"pid\": 0, \"tid\": 8, \"ts\": " + stamp(base + 6900) +
                       ", \"dur\": " + std::to_string(1000 + 100 * l) + ", \"args\": {}}");
    } else {
      event("gloo:all_reduce", "user_annotation", 2, base + 3900, l == 0 ? 9000 : 4000, "");
      event("gloo:all_reduce", "user_annotation", 3, base + 6900, 1000 + 100 * l, "");
    }
    event("torch.distributed.ddp.reducer::copy_bucket_to_grad", "cpu_op", 1, base + 13000, 10, "");
  }
  std::string body;
  for (const std::string &text : events) body += (body.empty() ? "\n  " : ",\n  ") + text;
  if (!shape.kineto) return "[" + body + "\n]\n";
  return "{\"schemaVersion\": 1, \"deviceProperties\": [],\n \"traceEvents\": [" + body + "\n]}\n";
}

}  // namespace ddp_export
}  // namespace vemra_test
