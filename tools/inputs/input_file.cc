#include "tools/inputs/input_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vemra {
namespace tools {

InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);  // only read: a failed close loses nothing
}

bool InputFile::Open(const std::string &path, Kind kind) {
  if (fd_ >= 0) close(fd_);
  error_ = 0;
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0 || fstat(fd_, &status_) != 0) {
    error_ = errno;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
  }
  if (S_ISREG(status_.st_mode)) return true;
  if (kind == Kind::kRegularFile) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  if (S_ISFIFO(status_.st_mode)) {
    // Without a writer a pipe opened without blocking reads as empty. Wait
    // on this descriptor for one (its data, or a writer that came and went)
    // rather than opening the pipe again: a writer that is done before a
    // second open would leave that open waiting forever.
    pollfd ready = {fd_, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      close(fd_);
      fd_ = -1;
      return false;
    }
  }
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error_ = errno;
    close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool InputFile::ReadAll(std::string *content) {
  const ByteReader read = FdReader(fd_);
  char buffer[64 * 1024];
  std::string why;
  for (;;) {
    const long count = read(buffer, sizeof buffer, &why);
    if (count == 0) return true;
    if (count < 0) {
      error_ = errno;
      return false;
    }
    content->append(buffer, static_cast<size_t>(count));
  }
}

std::string FileKindText(const struct stat &status) {
  if (S_ISFIFO(status.st_mode)) return "a named pipe (FIFO)";
  if (S_ISDIR(status.st_mode)) return "a directory";
  if (S_ISCHR(status.st_mode)) return "a character device";
  if (S_ISBLK(status.st_mode)) return "a block device";
  if (S_ISSOCK(status.st_mode)) return "a socket";
  return "not a regular file";
}

ByteReader FdReader(int fd) {
  return [fd](char *buffer, size_t capacity, std::string *error) -> long {
    for (;;) {
      const ssize_t got = read(fd, buffer, capacity);
      if (got >= 0) return static_cast<long>(got);
      if (errno == EINTR) continue;
      *error = std::string("cannot read: ") + std::strerror(errno);
      return -1;
    }
  };
}

}  // namespace tools
}  // namespace vemra
