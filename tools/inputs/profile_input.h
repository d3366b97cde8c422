// The profile as the user hands it over: a file or standard input, plain or
// gzip-compressed, a CSV table or a trace in the trace event JSON format.
#ifndef VEMRA_TOOLS_INPUTS_PROFILE_INPUT_H_
#define VEMRA_TOOLS_INPUTS_PROFILE_INPUT_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/base/units.h"
#include "tools/inputs/loop_selection.h"
#include "tools/inputs/profile_reader.h"

namespace vemra {
namespace tools {

enum class ProfileFormat { kAuto, kCsv, kTrace };

constexpr uint64_t kDefaultMaxInput = uint64_t{4} << 30;

struct InputOptions {
  ProfileFormat format = ProfileFormat::kAuto;  // auto: a trace starts with '{' or '['
  // CSV: without a unit the stamps are unsigned integers taken as they are.
  std::optional<TimeUnit> timeUnit;
  char delimiter = 0;  // CSV: 0 detects comma, tab or semicolon from the header
  // CSV: FIELD=HEADER, one of the six fields to the file's own column name.
  std::vector<std::pair<std::string, std::string>> columns;
  // Trace: FIELD=PATH, one of the six fields to another member of an event.
  std::vector<std::pair<std::string, std::string>> fields;
  // Trace: FIELD=VALUE constants, PATH=VALUE filters, the globs of the loop
  // spans' and the redirect tasks' names (see TraceOptions).
  std::vector<std::pair<std::string, std::string>> constants;
  std::vector<std::pair<std::string, std::string>> filters;
  std::string loopSpan;
  std::string redirect;
  // The loop numbers kept (both formats); empty: every loop.
  LoopSelection loops;
  // The most bytes of a trace read from a stream, which is held whole.
  uint64_t maxInput = kDefaultMaxInput;
  unsigned threads = 0;  // 0: the cores the process may use
  size_t chunkSize = 0;  // parallel reader's chunk size in bytes; 0: chosen by size (tests set it)
  // Keep only the tasks of this op type, as CsvOptions::onlyOpType and
  // TraceOptions::onlyOpType say.
  std::string onlyOpType;
};

// The cores this process may run on, by its affinity mask.
unsigned UsableCores();
// The threads a run asked for (--threads), or for 0 the usable cores.
inline unsigned ThreadsFor(unsigned requested) {
  return requested == 0 ? UsableCores() : requested;
}

// Reads the profile at path ("-": standard input) as `options` say. A regular
// file is mapped (or, when compressed, inflated into memory) and a CSV read by
// options.threads threads; standard input and pipes are read front to back by
// one. On failure the error names the source and, where it has one, the place.
bool ReadProfileInput(const std::string &path, const InputOptions &options, Profile *profile,
                      ProfileError *error);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_PROFILE_INPUT_H_
