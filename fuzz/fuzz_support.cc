/*
 * Gives the fuzz targets a log sink, a fatal check report and a scratch file on disk. ScratchFile
 * makes its directory on construction, but the file exists only after the first Write, so Read
 * must follow one. System call errors while preparing, writing, reading or listing go to Fail, so
 * a broken environment also stops the run.
 */
#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The process's log component. Every level is enabled so that the library
// formats all its lines; the text is formatted and dropped.
extern "C" int CheckLogLevel(int, int) { return 1; }

extern "C" void DlogRecord(int, int, const char *fmt, ...) {
  char line[2048];
  va_list args;
  va_start(args, fmt);
  // Formatting reads every argument the format names, so a mismatched log call can show up here;
  // text beyond 2047 bytes is cut.
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
}

namespace vemra_fuzz {

void Fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("fuzz check failed: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  // abort runs no destructors, so the scratch directory stays behind after a failed check.
  std::abort();
}

ScratchFile::ScratchFile(const std::string &name) {
  const char *base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vemra-fuzz-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern names the real directory only after this call.
  if (mkdtemp(&pattern[0]) == nullptr) Fail("mkdtemp %s: %s", pattern.c_str(), strerror(errno));
  dir_ = pattern;
  path_ = dir_ + "/" + name;
}

ScratchFile::~ScratchFile() {
  // Strays go first because rmdir removes only an empty directory.
  for (const std::string &name : Strays()) unlink((dir_ + "/" + name).c_str());
  unlink(path_.c_str());
  rmdir(dir_.c_str());
}

void ScratchFile::Write(const uint8_t *data, size_t size) const {
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("open %s: %s", path_.c_str(), strerror(errno));
  size_t done = 0;
  while (done < size) {
    // write may take fewer bytes than asked, so the loop goes on from done. A return of 0 counts
    // as failure, which prevents endless looping.
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("write %s: %s", path_.c_str(), strerror(errno));
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) Fail("close %s: %s", path_.c_str(), strerror(errno));
}

std::string ScratchFile::Read() const {
  std::string content;
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open %s: %s", path_.c_str(), strerror(errno));
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("read %s: %s", path_.c_str(), strerror(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

std::vector<std::string> ScratchFile::Strays() const {
  std::vector<std::string> names;
  DIR *dir = opendir(dir_.c_str());
  if (dir == nullptr) Fail("opendir %s: %s", dir_.c_str(), strerror(errno));
  // Skips the directory and the slash, leaving the file's bare name to compare with the entries.
  const std::string own = path_.substr(dir_.size() + 1);
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != own) names.push_back(name);
  }
  closedir(dir);
  return names;
}

}  // namespace vemra_fuzz
