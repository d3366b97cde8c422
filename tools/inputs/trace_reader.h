// Reader of timeline traces in the trace event JSON format: the object form
// {"traceEvents": [...], ...} or a bare array of events.
//
// Tasks are the complete events ("ph": "X", with "ts" and "dur") and the
// begin/end pairs ("B"/"E", matched per "pid" and "tid" as a stack). Stamps
// are microseconds, turned into exact nanoseconds (start = ts, end = ts + dur
// or the end event's ts). Default mapping: op_name <- name, op_type <-
// args.op_type (else cat), model_name <- args.model_name, loop <- args.loop.
// An X event or B/E pair without the loop field is not a task: it is skipped
// and counted. Within a loop the tasks are ordered by start, ties in file
// order (a pair sits at its begin event); loops in increasing loop order.
//
// The trace is never held as a tree: the event array is cut into pieces of
// whole events and each piece is parsed on its own, on several threads when
// asked. The result does not depend on the thread count.
#ifndef VEMRA_TOOLS_INPUTS_TRACE_READER_H_
#define VEMRA_TOOLS_INPUTS_TRACE_READER_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tools/inputs/profile_reader.h"

namespace vemra {
namespace tools {

struct TraceOptions {
  // FIELD=PATH: one of the six task fields (loop, model_name, op_name,
  // op_type, task_start_time, task_end_time) taken from another member of
  // an event, such as "args.Iteration", "cat", "pid", "tid" or "name".
  std::vector<std::pair<std::string, std::string>> fields;
  unsigned threads = 1;  // 0: the cores the process may use
  // Bytes of events parsed as one piece; 0: chosen by the reader. Tests set
  // it small to cut a small trace in many places.
  size_t pieceSize = 0;
};

// Parses a whole trace held in memory. `data` must stay readable for `size`
// bytes; source names it in errors. On failure *profile is left empty.
bool ParseTrace(const char *data, size_t size, const std::string &source,
                const TraceOptions &options, Profile *profile, ProfileError *error);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_TRACE_READER_H_
