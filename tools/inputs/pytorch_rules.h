// The names by which a PyTorch profiler export is recognised and read: the
// step spans, the gradient-ready events, the helper's ready markers, the
// all-reduces and their launches. One home for the tool, its tests and the
// Python binding.
#ifndef VEMRA_TOOLS_INPUTS_PYTORCH_RULES_H_
#define VEMRA_TOOLS_INPUTS_PYTORCH_RULES_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vemra {
namespace rules {
namespace pytorch {

// torch.profiler marks each step with a complete event "ProfilerStep#<n>".
constexpr char kStepSpanPrefix[] = "ProfilerStep#";
constexpr char kStepSpanGlob[] = "ProfilerStep#*";
// The autograd engine runs one AccumulateGrad node per parameter: the
// wrapper (which also runs DDP's hook: the copy into the bucket and, when a
// bucket fills, its launch) and inside it the accumulation itself, whose
// end is the gradient's ready moment.
constexpr char kAccumulateGrad[] = "torch::autograd::AccumulateGrad";
constexpr char kAccumulateGradWrapper[] =
    "autograd::engine::evaluate_function: torch::autograd::AccumulateGrad";
// The Python helper's ready marker, recorded inside the wrapper before DDP's
// hook copies the gradient: the prefix followed by the parameter's name as
// named_parameters() gives it (DDP's "module." removed).
constexpr char kGradReadyPrefix[] = "vemra_tune::grad_ready::";
constexpr char kGradReadyGlob[] = "vemra_tune::grad_ready::*";
// The model name of a PyTorch run when neither the file nor --set gives one.
constexpr char kModelName[] = "pytorch";
// The group_name of the summary made from an export's sizes: DDP's default
// process group, the world.
constexpr char kGroupName[] = "world";
// What the communication leaves in the trace: gloo's all-reduce on its
// worker threads, NCCL's all-reduce kernels (names beginning "nccl" and
// holding "AllReduce"), the collective's record with its arguments, and the
// launch from DDP's hook.
constexpr char kGlooAllReduce[] = "gloo:all_reduce";
constexpr char kNcclPrefix[] = "nccl";
constexpr char kNcclAllReduce[] = "AllReduce";
constexpr char kRecordParamComms[] = "record_param_comms";
constexpr char kAllReduceLaunch[] = "c10d::allreduce_";

// A tensor's element as the profiler's "Input type" names it (c10's
// scalar type names): its bytes and the data type the gradient summary
// gives it. False for a type of no fixed size or one not known here.
inline bool ScalarTypeOf(std::string_view type, uint64_t *bytes, const char **data_type) {
  struct Scalar {
    const char *name;
    uint64_t bytes;
    const char *dataType;
  };
  static constexpr Scalar kScalars[] = {
      {"float", 4, "float32"},
      {"double", 8, "float64"},
      {"c10::Half", 2, "float16"},
      {"Half", 2, "float16"},
      {"c10::BFloat16", 2, "bfloat16"},
      {"BFloat16", 2, "bfloat16"},
      {"long int", 8, "int64"},
      {"long", 8, "int64"},
      {"int", 4, "int32"},
      {"short int", 2, "int16"},
      {"short", 2, "int16"},
      {"signed char", 1, "int8"},
      {"unsigned char", 1, "uint8"},
      {"bool", 1, "bool"},
      // As record_param_comms names them.
      {"Float", 4, "float32"},
      {"Double", 8, "float64"},
      {"Long", 8, "int64"},
      {"Int", 4, "int32"},
      {"Short", 2, "int16"},
      {"Char", 1, "int8"},
      {"Byte", 1, "uint8"},
      {"Bool", 1, "bool"},
  };
  for (const Scalar &scalar : kScalars) {
    if (type == scalar.name) {
      *bytes = scalar.bytes;
      *data_type = scalar.dataType;
      return true;
    }
  }
  return false;
}

}  // namespace pytorch
}  // namespace rules
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_PYTORCH_RULES_H_
