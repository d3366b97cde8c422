#include "tools/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "src/temporary_name.h"

namespace vemra {
namespace tools {

std::string DirectoryOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string LinkTarget(const std::string &path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
  char *resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target = resolved;
  std::free(resolved);
  return target;
}

std::string ErrorText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

void SyncDirectory(const std::string &directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool ReadWhole(const std::string &path, std::string *content, int *error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    *error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return false;
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = errno;
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    content->append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return true;
}

int WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int ReplaceFile(const std::string &path, const std::string &content, mode_t mode) {
  return ReplaceFile(
      path, [&content](int fd) { return WriteAll(fd, content); }, mode);
}

int ReplaceFile(const std::string &path, const std::function<int(int fd)> &write, mode_t mode) {
  const std::string directory = DirectoryOf(path);
  const std::string base = BaseName(path);
  if (base.empty()) return EISDIR;
  std::string temporary = TemporaryTemplate(directory, base);
  const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) return errno;
  int error = write(fd);
  if (error == 0 && ::fchmod(fd, mode) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return error;
  }
  SyncDirectory(directory);
  return 0;
}

void RemoveStaleTemporaryFiles(const std::string &directory, const std::string &name) {
  DIR *dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent *entry = ::readdir(dir)) {
    if (IsTemporaryName(name, entry->d_name)) stale.push_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string &file : stale) ::unlink((directory + "/" + file).c_str());
}

bool WriteOutputFile(const std::string &path, const std::string &text, const std::string &what,
                     std::string *error) {
  const auto fail = [&](int error_number) {
    if (error) *error = "cannot write the " + what + " " + path + ": " + ErrorText(error_number);
    return false;
  };
  if (path.empty()) {
    if (error) *error = "no file name for the " + what;
    return false;
  }
  const std::string target = LinkTarget(path);
  struct stat status;
  const bool exists = ::stat(target.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) return fail(EISDIR);
  if (exists && !S_ISREG(status.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    int error_number = WriteAll(fd, text);
    if (::close(fd) != 0 && error_number == 0) error_number = errno;
    return error_number == 0 || fail(error_number);
  }
  // The file is for every reader the umask lets through.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const int error_number = ReplaceFile(target, text, 0666 & ~mask);
  return error_number == 0 || fail(error_number);
}

}  // namespace tools
}  // namespace vemra
