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
  // Paths are keys joined by '.': "\." is a dot inside a key, a key of
  // digits also names an array element ("args.shape.0").
  std::vector<std::pair<std::string, std::string>> fields;
  // FIELD=VALUE: loop, model_name, op_name or op_type given the same value
  // in every task instead of a member.
  std::vector<std::pair<std::string, std::string>> constants;
  // FIELD=VALUE: model_name or op_type given this value in the tasks whose
  // event has no member for it (a field --set or --field gives is never
  // replaced). A redirect task needs no op type in any case.
  std::vector<std::pair<std::string, std::string>> fallbacks;
  // PATH=VALUE: only events whose member at PATH has one of the values
  // given for it (a string's text, a number's JSON text) can be tasks; every
  // PATH named must match.
  std::vector<std::pair<std::string, std::string>> filters;
  // A glob of the names of the events that mark the loops (complete events
  // or begin/end pairs): an event belongs to the span of its pid that holds
  // its start, the loop numbered by the span name's last run of digits (else
  // the span's order by start, from 0). Empty: the loop field.
  std::string loopSpan;
  // A glob of the names of the redirect tasks: their op type becomes
  // "TensorRedirect", whatever their op type field says. Such tasks of one
  // loop that share a name are named "<name>#<k>" by their position k among
  // the loop's redirect tasks.
  std::string redirect;
  // The unit of ts and dur: the format's microseconds unless the user says
  // otherwise (--time-unit).
  TimeUnit stampUnit = TimeUnit::kMicrosecond;
  // When set, only the tasks of this op type (after the mapping, --set and
  // --redirect) are stored: every other event is read and checked as ever
  // and counted in its loop, no more (Profile::kept, Profile::taskCounts).
  // That holds only when every task is of one model and every loop has a
  // task of this type; otherwise the trace is read again with every task
  // stored.
  std::string onlyOpType;
  // Read as the options say, even a PyTorch profiler export (which is
  // otherwise recognised and given its defaults: tools/inputs/pytorch_trace.h).
  bool plain = false;
  unsigned threads = 1;  // 0: the cores the process may use
  // Bytes of events parsed as one piece; 0: chosen by the reader. Tests set
  // it small to cut a small trace in many places.
  size_t pieceSize = 0;
  // The text is a read-only file mapping whose pages may be dropped once
  // parsed (they are read again from the file when needed).
  bool releasePages = false;
};

// Whether the text can begin a trace: its first byte that is not white space
// (after a UTF-8 byte order mark) is '{' or '[', and in the bare array form
// the first event, where the text reaches it, is an object. Decides from the
// first bytes of a stream, before it is read whole.
bool CheckTraceStart(const char *data, size_t size, const std::string &source, ProfileError *error);

// Parses a whole trace held in memory. `data` must stay readable for `size`
// bytes; source names it in errors. On failure *profile is left empty.
bool ParseTrace(const char *data, size_t size, const std::string &source,
                const TraceOptions &options, Profile *profile, ProfileError *error);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_TRACE_READER_H_
