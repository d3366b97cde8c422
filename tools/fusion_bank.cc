/*
 * Counts the entries of a fusion library file that still hold placeholder values, and sets up a
 * dry run that works on a copy. DryRunBank::Open creates a temporary directory, places the copy
 * where the library will look for it, and redirects one environment variable last. The destructor
 * undoes this in reverse, restoring the variable and then deleting the directory. The environment
 * belongs to the whole process, so other code sees the redirected value while the bank is open.
 */
#include "fusion_bank.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

namespace vemra {
namespace tools {
namespace {

constexpr size_t kPlaceholderLength = 5;
// The library's location of a SoC's file below HOME when TUNE_BANK_PATH is
// not set.
constexpr const char *kDefaultBankBelowHome = "/Talvon/latest/data/zuq/custom/graph/";
constexpr const char *kFusionFileSuffix = "_gradient_fusion.json";

// One matching array is enough. The whole array is compared, so four zeros, or five numbers with
// one above zero, do not count as waiting.
bool IsWaiting(const nlohmann::json &entry, const nlohmann::json &placeholder) {
  if (!entry.is_object()) return false;
  const auto model_value = entry.find("modelvalue");
  if (model_value == entry.end() || !model_value->is_object()) return false;
  for (const char *name : {"gradientTime", "gradientSize"}) {
    const auto array = model_value->find(name);
    if (array != model_value->end() && *array == placeholder) return true;
  }
  return false;
}

// Creates each missing level in turn: "/a/b" makes "/a", then "/a/b". The search starts at index 1
// so that a leading slash does not produce an empty name. On failure errno is left for the
// caller's message.
bool MakeDirs(const std::string &path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// Copies through a descriptor so that a directory or an unreadable file
// fails here rather than in the tuning.
bool CopyFile(const std::string &from, const std::string &to, std::string *error) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = "cannot read " + from + ": " + std::strerror(errno);
    return false;
  }
  // O_EXCL makes the copy fail if the target already exists, so nothing is overwritten.
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    *error = "cannot create " + to + ": " + std::strerror(errno);
    close(in);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = "cannot read " + from + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (got == 0) break;
    // write may take fewer bytes than it was given, so the rest is offered again until the block
    // is out.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        *error = "cannot write " + to + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      done += put;
    }
    if (!ok) break;
  }
  close(in);
  // Closing can report a write error that was delayed until then. The test of ok keeps an earlier
  // message from being replaced.
  if (close(out) != 0 && ok) {
    *error = "cannot write " + to + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

void RemoveTree(const std::string &root) {
  // FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
  // FTW_PHYS removes a symbolic link itself instead of following it.
  nftw(
      root.c_str(),
      [](const char *path, const struct stat *, int, struct FTW *) { return std::remove(path); },
      16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

size_t CountWaitingEntries(const std::string &path) {
  nlohmann::json document;
  try {
    std::ifstream in(path);
    in >> document;  // the first value, as the tuning reads it
  } catch (const std::exception &) {
    return 0;
  }
  // Iterating over a JSON object would visit its values, so anything but an array is turned away
  // first.
  if (!document.is_array()) return 0;
  const nlohmann::json placeholder = std::vector<uint64_t>(kPlaceholderLength, 0);
  size_t waiting = 0;
  for (const nlohmann::json &entry : document) waiting += IsWaiting(entry, placeholder) ? 1 : 0;
  return waiting;
}

DryRunBank::~DryRunBank() {
  Restore();
  if (!root_.empty()) RemoveTree(root_);
}

bool DryRunBank::Open(const std::string &fusion_path, const std::string &soc_version,
                      std::string *error) {
  const char *tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so afterwards the
  // pattern is the real directory name.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vemra-tune-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    *error = "cannot create a temporary directory in " + pattern + ": " + std::strerror(errno);
    return false;
  }
  // Stored before the steps that can still fail, so the destructor also clears up after an Open
  // that stopped halfway.
  root_ = pattern;

  const char *bank = std::getenv("TUNE_BANK_PATH");
  std::string directory = root_;
  const char *variable = bank != nullptr ? "TUNE_BANK_PATH" : "HOME";
  // For a SoC named S the copy is root_/S_gradient_fusion.json when TUNE_BANK_PATH is set, even to
  // an empty value; otherwise it lies in the default layout with a directory S at its end.
  if (bank == nullptr) directory += kDefaultBankBelowHome + soc_version;
  if (!MakeDirs(directory)) {
    *error = "cannot create " + directory + ": " + std::strerror(errno);
    return false;
  }
  if (!CopyFile(fusion_path, directory + "/" + soc_version + kFusionFileSuffix, error)) {
    return false;
  }
  // The old value is copied before setenv, which may invalidate the pointer from getenv. Since the
  // redirect comes last, a failed Open leaves the environment unchanged.
  const char *old = std::getenv(variable);
  had_value_ = old != nullptr;
  if (had_value_) old_value_ = old;
  variable_ = variable;
  setenv(variable, root_.c_str(), 1);
  return true;
}

// An empty variable_ means nothing is redirected, so a repeated call does nothing. A variable that
// was absent is removed again, not set to an empty string.
void DryRunBank::Restore() {
  if (variable_.empty()) return;
  if (had_value_) {
    setenv(variable_.c_str(), old_value_.c_str(), 1);
  } else {
    unsetenv(variable_.c_str());
  }
  variable_.clear();
}

}  // namespace tools
}  // namespace vemra
