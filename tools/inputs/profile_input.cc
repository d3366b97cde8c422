#include "inputs/profile_input.h"

namespace vemra {
namespace tools {

bool ReadProfileInput(const std::string &path, const InputOptions &options, Profile *profile,
                      ProfileError *error) {
  static_cast<void>(options);
  return ReadProfile(path, profile, error);
}

}  // namespace tools
}  // namespace vemra
