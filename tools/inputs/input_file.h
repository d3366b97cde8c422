// How the tool opens and reads every file the user hands over: the profiles,
// the gradient summary and the fusion library file.
#ifndef VEMRA_TOOLS_INPUTS_INPUT_FILE_H_
#define VEMRA_TOOLS_INPUTS_INPUT_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>

namespace vemra {
namespace tools {

// Hands out the next bytes of an input: returns how many were stored in
// buffer (at most capacity), 0 at the end, or -1 with *error set.
using ByteReader = std::function<long(char *buffer, size_t capacity, std::string *error)>;

// An open file descriptor, closed with the object.
class InputFile {
 public:
  enum class Kind {
    // Only a regular file is read, as the library reads the summary and the
    // fusion library file.
    kRegularFile,
    // A pipe or a device is read too, front to back (profiles).
    kStream,
  };

  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  // Opens `path` for reading without blocking, so that a named pipe without
  // a writer cannot hold the tool. With kRegularFile anything else is
  // refused at once: false with error() 0 and status() telling what it is.
  // With kStream a named pipe is opened again in blocking mode and waits for
  // its writer, as a reader of a pipe does. False with error() set to the
  // errno of the failing call.
  bool Open(const std::string &path, Kind kind);

  int fd() const { return fd_; }
  int error() const { return error_; }
  const struct stat &status() const { return status_; }
  bool regular() const { return S_ISREG(status_.st_mode); }

  // Appends the rest of the file to *content; false with error() set.
  bool ReadAll(std::string *content);

 private:
  int fd_ = -1;
  int error_ = 0;
  struct stat status_ = {};
};

// What a file that is not regular is, for a message: "a named pipe (FIFO)",
// "a directory", ...
std::string FileKindText(const struct stat &status);

// read() on `fd` until it returns data, the end or an error other than
// EINTR; the error becomes "cannot read: ..." in *error.
ByteReader FdReader(int fd);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_INPUT_FILE_H_
