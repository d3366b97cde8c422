#include "inputs/trace_reader.h"

namespace vemra {
namespace tools {

bool ParseTrace(const char *data, size_t size, const std::string &source,
                const TraceOptions &options, Profile *profile, ProfileError *error) {
  static_cast<void>(data);
  static_cast<void>(size);
  static_cast<void>(options);
  *profile = Profile();
  *error = ProfileError{source, 0, 0, "traces cannot be read yet"};
  return false;
}

}  // namespace tools
}  // namespace vemra
