// The parallel CSV reader against the sequential one on arbitrary text: the
// same loops, tasks and order, or the same first error with its place. The
// first three bytes choose the chunk size, the threads and the dialect
// options; the rest is the profile. Both also read it keeping one op type
// only, which must give the full read's tasks of that type with each loop's
// task count, or, when those cannot stand for the profile, the full read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/kept_profile.h"
#include "tools/inputs/profile_reader.h"

namespace {

using vemra::tools::CsvOptions;
using vemra::tools::Profile;
using vemra::tools::ProfileError;
using vemra_fuzz::Describe;
using vemra_fuzz::DescribeKept;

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

  options.onlyOpType = data[2] & 8 ? "T" : "TensorRedirect";
  const std::string expected_kept =
      DescribeKept(sequential_ok, sequential, sequential_error, options.onlyOpType);
  for (const unsigned kept_threads : {1u, threads}) {
    Profile kept;
    ProfileError kept_error;
    const bool kept_ok =
        kept_threads == 1
            ? vemra::tools::ParseProfile(text, length, "p.csv", options, &kept, &kept_error)
            : vemra::tools::ParseProfileParallel(text, length, "p.csv", options, kept_threads,
                                                 chunk, false, &kept, &kept_error);
    const std::string got_kept = Describe(kept_ok, kept, kept_error);
    if (got_kept != expected_kept) {
      vemra_fuzz::Fail("keeping op type %s on %u threads: \"%s\" against \"%s\"",
                       options.onlyOpType.c_str(), kept_threads, got_kept.substr(0, 300).c_str(),
                       expected_kept.substr(0, 300).c_str());
    }
  }
  return 0;
}
