// Reader of timeline traces in the trace event JSON format: the object form
// {"traceEvents": [...], ...} or a bare array of events.
#ifndef VEMRA_TOOLS_INPUTS_TRACE_READER_H_
#define VEMRA_TOOLS_INPUTS_TRACE_READER_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "inputs/profile_reader.h"

namespace vemra {
namespace tools {

struct TraceOptions {
  // FIELD=PATH: one of the six task fields (loop, model_name, op_name,
  // op_type, task_start_time, task_end_time) taken from another member of
  // an event, such as "args.Iteration", "cat", "pid", "tid" or "name".
  std::vector<std::pair<std::string, std::string>> fields;
  unsigned threads = 1;
};

// Parses a whole trace held in memory. `data` must stay readable for `size`
// bytes; source names it in errors. On failure *profile is left empty.
bool ParseTrace(const char *data, size_t size, const std::string &source,
                const TraceOptions &options, Profile *profile, ProfileError *error);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_TRACE_READER_H_
