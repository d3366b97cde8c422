#include "tools/base/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vemra {
namespace tools {
namespace {

// The directory part of `path` ("." when it has none) and the base name.
void SplitPath(const std::string &path, std::string *directory, std::string *base) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *directory = ".";
    *base = path;
  } else {
    *directory = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

bool WriteAll(int fd, const std::string &text, int *error_number) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error_number = errno;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteOutputFile(const std::string &path, const std::string &text, const std::string &what,
                     std::string *error) {
  const auto fail = [&](int error_number) {
    if (error)
      *error = "cannot write the " + what + " " + path + ": " + std::strerror(error_number);
    return false;
  };
  if (path.empty()) {
    if (error) *error = "no file name for the " + what;
    return false;
  }
  std::string target = path;
  struct stat status;
  if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (resolved) {
      target = resolved;
      std::free(resolved);
    }
  }
  const bool exists = ::stat(target.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) return fail(EISDIR);
  if (exists && !S_ISREG(status.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    int error_number = 0;
    bool ok = WriteAll(fd, text, &error_number);
    if (::close(fd) != 0 && ok) {
      ok = false;
      error_number = errno;
    }
    return ok || fail(error_number);
  }
  std::string directory, base;
  SplitPath(target, &directory, &base);
  if (base.empty()) return fail(EISDIR);

  std::string temporary = directory + "/." + base + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno);
  // mkstemp creates the file for its owner alone; the file is for every
  // reader the umask lets through.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int error_number = 0;
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0 || (error_number = errno, false);
  ok = ok && WriteAll(fd, text, &error_number);
  ok = ok && (::fsync(fd) == 0 || (error_number = errno, false));
  if (::close(fd) != 0 && ok) {
    ok = false;
    error_number = errno;
  }
  ok = ok && (::rename(temporary.c_str(), target.c_str()) == 0 || (error_number = errno, false));
  if (!ok) {
    ::unlink(temporary.c_str());
    return fail(error_number);
  }
  // The rename is durable once the directory is synced.
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

}  // namespace tools
}  // namespace vemra
