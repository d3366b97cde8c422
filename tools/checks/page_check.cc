#include "tools/checks/page_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/base/files.h"

namespace vemra {
namespace tools {
namespace {

bool Refuse(const std::string &path, const char *what, const std::string &why,
            Diagnosis *diagnosis) {
  *diagnosis = MakeDiagnosis(kExitMissing, "page_not_writable", path,
                             std::string("cannot write ") + what + " " + path + ": " + why +
                                 ".\nNothing was written: name another file.");
  diagnosis->details["reason"] = why;
  return false;
}

}  // namespace

bool CheckOutputPath(const std::string &path, const char *what, Diagnosis *diagnosis) {
  // A link names the file it points to; the page replaces that one.
  const std::string target = LinkTarget(path);
  struct stat status;
  if (::stat(target.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return Refuse(path, what, std::strerror(EISDIR), diagnosis);
    // A pipe or a device takes the page as it is written.
    if (!S_ISREG(status.st_mode)) return true;
  }
  const std::string directory = DirectoryOf(target);
  if (::stat(directory.c_str(), &status) != 0) {
    return Refuse(path, what, "its directory " + directory + ": " + std::strerror(errno),
                  diagnosis);
  }
  if (!S_ISDIR(status.st_mode)) {
    return Refuse(path, what, "its directory " + directory + ": " + std::strerror(ENOTDIR),
                  diagnosis);
  }
  // The page goes to a new file beside it, renamed over it.
  if (::access(directory.c_str(), W_OK | X_OK) != 0) {
    return Refuse(path, what, "its directory " + directory + ": " + std::strerror(errno),
                  diagnosis);
  }
  return true;
}

}  // namespace tools
}  // namespace vemra
