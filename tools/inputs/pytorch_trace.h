// A PyTorch profiler export read as one: recognised by its step spans and
// its AccumulateGrad events (in Kineto's object shape with "cat" and "args",
// or the bare array of a build without Kineto), read with the options it
// needs by default, and searched for what the generic read does not keep:
// the gradients' sizes (each AccumulateGrad's "Input Dims" and "Input
// type", where shapes were recorded) and the run's own all-reduces.
#ifndef VEMRA_TOOLS_INPUTS_PYTORCH_TRACE_H_
#define VEMRA_TOOLS_INPUTS_PYTORCH_TRACE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/inputs/measured_comm.h"
#include "tools/inputs/profile_reader.h"
#include "tools/inputs/trace_reader.h"

namespace vemra {
namespace tools {

// One gradient of the run, by its position in the ready order.
struct PytorchGradient {
  std::string name;      // the op name of its ready event in the report
  std::string dataType;  // the summary's data type ("float32"); empty when unknown
  uint64_t bytes = 0;
  bool sized = false;  // bytes is known
};

struct PytorchRun {
  // The ready events are the Python helper's markers, named by parameter.
  bool markers = false;
  // The globs the read used, and the options the export gave by default
  // ("--loop-span 'ProfilerStep#*'"), for the report.
  std::string loopSpan;
  std::string redirect;
  std::vector<std::string> defaults;
  // The AccumulateGrad events carry "Input Dims" (the profile was taken
  // with record_shapes=True by a build that exports them).
  bool shapes = false;
  std::vector<PytorchGradient> gradients;  // one per position, from the first loop
  MeasuredComm comm;
  // Why the all-reduces could not be read, when the trace has some.
  std::string commNote;
  // Each loop's ready events' ends less its first ready start (ReadyEnds),
  // by loop number (readyLoops), for the plan's timeline.
  std::vector<uint64_t> readyLoops;
  std::vector<std::vector<uint64_t>> readyEnds;

  // The ready ends of the loops given (a profile's loopNumbers), in their
  // order; empty when one of them is not held.
  std::vector<std::vector<uint64_t>> ReadyEndsOf(const std::vector<uint64_t> &loops) const;

  // Every gradient's size is known.
  bool sized() const;
};

// Whether the text is a PyTorch export: it holds a step span and an
// AccumulateGrad event; *markers: it holds the helper's ready markers.
bool LooksLikePytorchExport(const char *data, size_t size, bool *markers);

// The options a PyTorch export is read with, where the user gave none:
// loops from the step spans, ready events at the markers (else the inner
// AccumulateGrad events), the model name "pytorch" and an empty op type
// where the events have none. Records them in *run. False with *why (a
// usage error) for a --redirect glob that takes the wrapper and the inner
// event both.
bool ApplyPytorchDefaults(bool markers, TraceOptions *options, PytorchRun *run, std::string *why);

// After the generic read of the same text into *profile: renames the
// markers' tasks by parameter, and fills run's gradients and measured
// communication from the text. The profile's loops must be those read with
// run's globs.
void ReadPytorchRun(const char *data, size_t size, Profile *profile, PytorchRun *run);

// The run's gradient_summary.csv from the trace's sizes: the library's five
// columns, one row per gradient in ready order, named as its ready events,
// graph_id the model name. Needs run.sized().
std::string PytorchSummaryCsv(const PytorchRun &run, const std::string &model_name);

// The ends of each loop's ready events less the loop's first ready start
// (the redirect tasks of profile's loops), for the plan's timeline.
std::vector<std::vector<uint64_t>> ReadyEnds(const Profile &profile);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_PYTORCH_TRACE_H_
