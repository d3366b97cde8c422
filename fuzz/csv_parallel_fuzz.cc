// The parallel CSV reader against the sequential one on arbitrary text: the
// same loops, tasks and order, or the same first error with its place. The
// first three bytes choose the chunk size, the threads and the dialect
// options; the rest is the profile.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/inputs/profile_reader.h"

namespace {

using vemra::tools::CsvOptions;
using vemra::tools::Profile;
using vemra::tools::ProfileError;

std::string Describe(bool ok, const Profile &profile, const ProfileError &error) {
  if (!ok) {
    if (!profile.loops.empty()) vemra_fuzz::Fail("loops left behind by a failed parse");
    return "error " + error.Message();
  }
  std::string out;
  for (size_t l = 0; l < profile.loops.size(); ++l) {
    if (profile.loops[l].empty()) vemra_fuzz::Fail("an empty loop was read");
    out += "loop " + std::to_string(profile.loopNumbers[l]) + "\n";
    for (const ProfilingMetric &task : profile.loops[l]) {
      out += task.modelName + "|" + task.opName + "|" + task.opType + "|" +
             std::to_string(task.taskStartTime) + "|" + std::to_string(task.taskEndTime) + "\n";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const unsigned threads = 1 + data[1] % 4;
  CsvOptions options;
  if (data[2] & 1) options.timeUnit = vemra::tools::TimeUnit::kMicrosecond;
  if (data[2] & 2) options.delimiter = '\t';
  if (data[2] & 4) options.columns = {{"op_name", "name"}};
  const char *text = reinterpret_cast<const char *>(data + 3);
  const size_t length = size - 3;

  Profile sequential;
  ProfileError sequential_error;
  const bool sequential_ok =
      vemra::tools::ParseProfile(text, length, "p.csv", options, &sequential, &sequential_error);
  Profile parallel;
  ProfileError parallel_error;
  const bool parallel_ok = vemra::tools::ParseProfileParallel(
      text, length, "p.csv", options, threads, chunk, false, &parallel, &parallel_error);
  const std::string expected = Describe(sequential_ok, sequential, sequential_error);
  const std::string got = Describe(parallel_ok, parallel, parallel_error);
  if (expected != got) {
    vemra_fuzz::Fail("chunks of %zu bytes on %u threads: \"%s\" against \"%s\"", chunk, threads,
                     got.substr(0, 300).c_str(), expected.substr(0, 300).c_str());
  }
  return 0;
}
