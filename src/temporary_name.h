// The names of the temporary files that replace a file beside it, for the
// library's update and the tool's writes alike. Internal.
#ifndef VEMRA_SRC_TEMPORARY_NAME_H_
#define VEMRA_SRC_TEMPORARY_NAME_H_

#include <cstddef>
#include <string>

namespace vemra {

// "." + name + kTemporaryInfix + kTemporarySuffixLength letters or digits.
constexpr const char *kTemporaryInfix = ".tmp-";
constexpr size_t kTemporarySuffixLength = 6;  // as mkstemp() fills it

// The pattern for mkstemp() of a temporary file for the file `name` in
// `directory`.
inline std::string TemporaryTemplate(const std::string &directory, const std::string &name) {
  return directory + (directory == "/" ? "" : "/") + "." + name + kTemporaryInfix + "XXXXXX";
}

// Whether `candidate` is the name of a temporary file for the file `name`.
inline bool IsTemporaryName(const std::string &name, const std::string &candidate) {
  const std::string prefix = "." + name + kTemporaryInfix;
  if (candidate.size() != prefix.size() + kTemporarySuffixLength ||
      candidate.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  for (size_t i = prefix.size(); i < candidate.size(); ++i) {
    const char c = candidate[i];
    if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9')) {
      return false;
    }
  }
  return true;
}

}  // namespace vemra

#endif  // VEMRA_SRC_TEMPORARY_NAME_H_
