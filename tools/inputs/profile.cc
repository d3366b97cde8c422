#include "tools/inputs/profile.h"

namespace vemra {
namespace tools {

std::string ProfileError::Message() const {
  if (inEvent) {
    return source + ": event " + std::to_string(event) + " at byte " + std::to_string(offset) +
           ": " + what;
  }
  if (line == 0) return source + ": " + what;
  return source + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what;
}

}  // namespace tools
}  // namespace vemra
