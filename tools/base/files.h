// The tool's files: names taken apart, whole reads, and the one safe write
// (a temporary file beside the target, synced, renamed over it, the
// directory synced), for every file the tool writes for the user.
#ifndef VEMRA_TOOLS_BASE_FILES_H_
#define VEMRA_TOOLS_BASE_FILES_H_

#include <sys/types.h>

#include <functional>
#include <string>

namespace vemra {
namespace tools {

// The directory part of `path`: "." when it has none, "/" for a file in the
// root.
std::string DirectoryOf(const std::string &path);

// What follows the last slash of `path` (all of it without one).
std::string BaseName(const std::string &path);

// The file a link at `path` points to, resolved; `path` itself when it is no
// link or the link leads nowhere.
std::string LinkTarget(const std::string &path);

// The system's words for an errno value (strerror() may share one buffer
// between threads).
std::string ErrorText(int error);

// Makes a rename or a new name in `directory` durable; a failure is ignored
// (the file already holds its content).
void SyncDirectory(const std::string &directory);

// Appends the bytes of the regular file at `path` to *content. The open does
// not block, so that a FIFO without a writer is refused at once. false with
// *error set to the errno (EISDIR for a directory, EINVAL for another file
// that is not regular).
bool ReadWhole(const std::string &path, std::string *content, int *error);

// Writes all of `text` to `fd` at its position (write(), tried again after
// EINTR): also for a pipe or a device. 0, or the errno of the failing call.
int WriteAll(int fd, const std::string &text);

// Replaces the regular file at `path` (or makes it) with `content` and the
// permission bits `mode`: through a temporary file in its directory, named
// as the library names its own, synced and renamed over `path`, then the
// directory synced. 0, or the errno of the failing step: `path` then keeps
// what it held and no temporary file is left.
int ReplaceFile(const std::string &path, const std::string &content, mode_t mode);

// The same with the content written by `write` into the temporary file's
// descriptor (0, or an errno), for a content too large to hold.
int ReplaceFile(const std::string &path, const std::function<int(int fd)> &write, mode_t mode);

// Removes the temporary files of a replacement of the file `name` in
// `directory` that a killed process left behind. What cannot be removed
// stays.
void RemoveStaleTemporaryFiles(const std::string &directory, const std::string &name);

// Writes `text` to `path` for the user, whole or not at all: a regular file
// is replaced by ReplaceFile() with the modes the umask lets through; a link
// stays a link (the file it points to is replaced); a pipe or a device
// (/dev/stdout, a named pipe) takes the text as it is written and is never
// replaced by a file. On failure *error says why ("cannot write the <what>
// <path>: <reason>") and false is returned.
bool WriteOutputFile(const std::string &path, const std::string &text, const std::string &what,
                     std::string *error);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_BASE_FILES_H_
