// The command-line tool's profile reader on arbitrary profile text. Beyond
// not crashing: a failure leaves no loops and says why; a success gives only
// non-empty loops; and reading the same bytes from a file gives exactly what
// parsing them in memory gives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/inputs/profile_reader.h"

namespace {

using vemra::tools::LoopList;
using vemra::tools::ProfileError;

bool SameTask(const ProfilingMetric &a, const ProfilingMetric &b) {
  return a.modelName == b.modelName && a.opName == b.opName && a.opType == b.opType &&
         a.taskStartTime == b.taskStartTime && a.taskEndTime == b.taskEndTime;
}

bool SameLoops(const LoopList &a, const LoopList &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      if (!SameTask(a[i][j], b[i][j])) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const vemra_fuzz::ScratchFile file("profile.csv");
  const char *text = reinterpret_cast<const char *>(data);

  LoopList parsed;
  ProfileError parse_error;
  const bool parsed_ok = vemra::tools::ParseProfile(text, size, file.path(), &parsed, &parse_error);
  if (parsed_ok) {
    for (const auto &loop : parsed) {
      if (loop.empty()) vemra_fuzz::Fail("an empty loop was read");
    }
  } else {
    if (!parsed.empty()) vemra_fuzz::Fail("loops left behind by a failed parse");
    if (parse_error.what.empty()) vemra_fuzz::Fail("a failed parse without a reason");
  }

  file.Write(data, size);
  LoopList read;
  ProfileError read_error;
  const bool read_ok = vemra::tools::ReadProfile(file.path(), &read, &read_error);
  if (read_ok != parsed_ok) {
    vemra_fuzz::Fail("file and memory disagree: %d against %d (%s)", read_ok, parsed_ok,
                     (read_ok ? parse_error : read_error).Message().c_str());
  }
  if (!SameLoops(read, parsed)) vemra_fuzz::Fail("file and memory give different loops");
  if (!parsed_ok && read_error.Message() != parse_error.Message()) {
    vemra_fuzz::Fail("file and memory give different errors: \"%s\" against \"%s\"",
                     read_error.Message().c_str(), parse_error.Message().c_str());
  }
  return 0;
}
