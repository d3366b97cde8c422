// The trace reader on arbitrary text. The input is read as a whole trace and
// as the events of an event array, once in the bare array form and once in
// the object form. Beyond not crashing: a failure leaves no loops and says
// why; the object form gives the tasks of the array form whenever that one is
// read; and reading on several threads with small pieces gives exactly what
// one thread gives, errors included. Read keeping only the tasks of one op
// type, a trace gives those of the full read with each loop's task count
// when every task is of one model and every loop has one of that type, and
// the full read otherwise.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/kept_profile.h"
#include "tools/inputs/trace_reader.h"

namespace {

using vemra::tools::Profile;
using vemra::tools::ProfileError;
using vemra::tools::TraceOptions;

struct Result {
  bool ok;
  Profile profile;
  ProfileError error;
};

Result Read(const std::string &text, unsigned threads, size_t piece,
            const std::string &only_op_type = std::string()) {
  TraceOptions options;
  options.onlyOpType = only_op_type;
  options.threads = threads;
  options.pieceSize = piece;
  Result result;
  result.ok = vemra::tools::ParseTrace(text.data(), text.size(), "fuzz.json", options,
                                       &result.profile, &result.error);
  if (result.ok) {
    if (!result.profile.writtenIn) vemra_fuzz::Fail("a trace read without its stamp unit");
    if (result.profile.loops.size() != result.profile.loopNumbers.size()) {
      vemra_fuzz::Fail("loops and loop numbers differ in count");
    }
    for (size_t i = 0; i < result.profile.loops.size(); ++i) {
      if (result.profile.loops[i].empty()) vemra_fuzz::Fail("an empty loop was read");
      if (i > 0 && result.profile.loopNumbers[i - 1] >= result.profile.loopNumbers[i]) {
        vemra_fuzz::Fail("loops out of loop order");
      }
      const auto &tasks = result.profile.loops[i];
      for (size_t j = 1; j < tasks.size(); ++j) {
        if (tasks[j - 1].taskStartTime > tasks[j].taskStartTime) {
          vemra_fuzz::Fail("tasks out of start order");
        }
      }
    }
  } else {
    if (!result.profile.loops.empty()) vemra_fuzz::Fail("loops left behind by a failed read");
    if (result.error.what.empty()) vemra_fuzz::Fail("a failed read without a reason");
  }
  return result;
}

bool SameTasks(const Profile &a, const Profile &b) {
  if (a.loopNumbers != b.loopNumbers || a.skipped.Total() != b.skipped.Total()) return false;
  if (a.loops.size() != b.loops.size()) return false;
  for (size_t i = 0; i < a.loops.size(); ++i) {
    if (a.loops[i].size() != b.loops[i].size()) return false;
    for (size_t j = 0; j < a.loops[i].size(); ++j) {
      const ProfilingMetric &x = a.loops[i][j];
      const ProfilingMetric &y = b.loops[i][j];
      if (x.modelName != y.modelName || x.opName != y.opName || x.opType != y.opType ||
          x.taskStartTime != y.taskStartTime || x.taskEndTime != y.taskEndTime) {
        return false;
      }
    }
  }
  return true;
}

// A read as text.
std::string Describe(const Result &result) {
  return vemra_fuzz::Describe(result.ok, result.profile, result.error);
}

// One thread against several with tiny pieces: the same outcome, byte for
// byte; and the same keeping the tasks of one op type (the first task's, or
// the redirect type), on one thread and on several.
Result ReadBothWays(const std::string &text, size_t piece) {
  Result one = Read(text, 1, 0);
  const Result many = Read(text, 3, piece);
  const std::string one_text = Describe(one);
  const std::string many_text = Describe(many);
  if (one_text != many_text) {
    vemra_fuzz::Fail("1 and 3 threads differ:\n%s\nagainst\n%s", one_text.c_str(),
                     many_text.c_str());
  }
  const std::string type = one.ok ? one.profile.loops[0][0].opType : "TensorRedirect";
  // An empty op type (a PyTorch export's event without one) asks to keep
  // every task: there is nothing to compare. A PyTorch export is read with
  // redirect names, which keep every task unless the redirect type is kept.
  if (type.empty() || (one.ok && one.profile.pytorch && type != "TensorRedirect")) return one;
  const std::string expected = vemra_fuzz::DescribeKept(one.ok, one.profile, one.error, type);
  for (const unsigned threads : {1u, 3u}) {
    const std::string got = Describe(Read(text, threads, threads == 1 ? 0 : piece, type));
    if (got != expected) {
      vemra_fuzz::Fail("keeping op type %s on %u threads: \"%s\" against \"%s\"", type.c_str(),
                       threads, got.substr(0, 300).c_str(), expected.substr(0, 300).c_str());
    }
  }
  return one;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t piece = size > 0 ? 1 + data[0] % 48 : 1;
  ReadBothWays(input, piece);

  const Result array = ReadBothWays("[" + input + "]", piece);
  const Result object = ReadBothWays("{\"traceEvents\": [" + input + "], \"other\": [{}]}", piece);
  if (array.ok && !object.ok) {
    vemra_fuzz::Fail("the array form is read, the object form not: %s",
                     object.error.Message().c_str());
  }
  if (array.ok && !SameTasks(array.profile, object.profile)) {
    vemra_fuzz::Fail("the array and object forms give different tasks");
  }
  if (!array.ok && !object.ok && array.error.inEvent && object.error.inEvent &&
      array.error.what == object.error.what) {
    // The same fault at the same event, shifted by the longer opening.
    const uint64_t shift = sizeof("{\"traceEvents\": [") - sizeof("[");
    if (array.error.event != object.error.event ||
        array.error.offset + shift != object.error.offset) {
      vemra_fuzz::Fail("the same fault at different places: \"%s\" against \"%s\"",
                       array.error.Message().c_str(), object.error.Message().c_str());
    }
  }
  return 0;
}
