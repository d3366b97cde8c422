// Rewrite of the fusion library file. Internal.
#ifndef VEMRA_SRC_FUSION_UPDATE_H_
#define VEMRA_SRC_FUSION_UPDATE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vemra {

// Writes the time and size arrays into every waiting entry of the fusion
// library file at fusionPath (an entry waits while its "gradientTime" or
// "gradientSize" holds five zeros) and rewrites the file as compact JSON.
//
// Returns TUNE_OK, or TUNE_ERR_FILE after an error line when the file cannot
// be read as one JSON value, is not an array of entries, or cannot be
// written; on TUNE_ERR_FILE the file holds its previous bytes. The new
// content goes to a temporary file in the directory of the real file (links
// followed) that replaces it by rename; only when that is impossible is the
// file rewritten in place, and the previous bytes are put back if that
// fails. Memory exhaustion is not caught.
int UpdateFusionLibrary(const std::string &fusionPath, const std::vector<uint64_t> &time,
                        const std::vector<uint64_t> &size);

// Which entries an update patches, and whether it writes the file.
struct UpdateRequest {
  // Entries that hold measured arrays wait again: every entry that has a
  // "modelvalue" is patched.
  bool retune = false;
  // When not empty, only the entries whose "modelname" is one of these.
  std::vector<std::string> entries;
  // Read and patch in memory only; the file is not written.
  bool dryRun = false;
  // When set, called with true right before the file is written and with
  // false once the write has ended, also when it failed: a caller that ends
  // on a signal holds its signals back in between, so that the write is
  // never cut off between its steps.
  void (*writeGuard)(bool writing) = nullptr;
};

// What an update found in one element of the file's top-level array.
struct EntryReport {
  size_t position = 0;
  std::string modelName;  // the entry's "modelname" when it is a string
  bool selected = false;  // passes UpdateRequest::entries
  bool patched = false;
  bool timeWasPlaceholder = false;
  bool sizeWasPlaceholder = false;
  // Compact JSON of the arrays before the update; empty when absent.
  std::string timeBefore;
  std::string sizeBefore;
};

struct UpdateReport {
  std::vector<EntryReport> entries;  // one per element of the top-level array
};

// UpdateFusionLibrary() for the entries that `request` chooses. `report`
// may be null; when given, it is filled once the file has been read.
int UpdateFusionLibrary(const std::string &fusionPath, const std::vector<uint64_t> &time,
                        const std::vector<uint64_t> &size, const UpdateRequest &request,
                        UpdateReport *report);

// The system calls of the update, so that a test can make any one fail.
// Every entry follows the contract of the call it is named after (return
// value and errno).
struct FileOps {
  int (*open)(const char *path, int flags);  // never creates; O_CLOEXEC is added
  ssize_t (*read)(int fd, void *buffer, size_t count);
  int (*fstat)(int fd, struct stat *status);
  char *(*realpath)(const char *path, char *resolved);  // resolved holds PATH_MAX bytes
  int (*mkstemp)(char *path_template);                  // O_CLOEXEC is added
  ssize_t (*pwrite)(int fd, const void *buffer, size_t count, off_t offset);
  int (*ftruncate)(int fd, off_t length);
  int (*fsync)(int fd);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*close)(int fd);
  int (*rename)(const char *from, const char *to);
  int (*unlink)(const char *path);
};

// The system's own calls.
const FileOps &SystemFileOps();

// Makes the update use `ops` (tests only; not thread-safe) and returns the
// table used before.
FileOps SetFileOps(const FileOps &ops);

}  // namespace vemra

#endif  // VEMRA_SRC_FUSION_UPDATE_H_
