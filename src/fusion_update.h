// Rewrite of the fusion library file. Internal.
#ifndef VEMRA_SRC_FUSION_UPDATE_H_
#define VEMRA_SRC_FUSION_UPDATE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/temporary_name.h"

namespace vemra {

// Writes the time and size arrays into every waiting entry of the fusion
// library file at fusionPath (an entry waits while its "gradientTime" or
// "gradientSize" holds five zeros) and rewrites the file as compact JSON.
//
// Returns TUNE_OK, or TUNE_ERR_FILE after an error line when the file is not
// a regular file, cannot be read as one JSON value (a zero byte anywhere
// fails the read), nests deeper than kMaxNesting levels, is not an array of
// entries, cannot be written, or when another update keeps its directory
// locked longer than the lock wait; on TUNE_ERR_FILE the file holds its
// previous bytes.
//
// The whole read-patch-write holds an exclusive flock() on the directory of
// the real file (links followed), so overlapping updates run one after the
// other. The new content is made in an unnamed temporary file of that
// directory (O_TMPFILE), synced, given a name and renamed over the file;
// where the file system refuses unnamed files, a named temporary file takes
// its place. Temporary files that an earlier, killed update left behind are
// removed under the lock. Only when no replacement can be made is the file
// rewritten in place, and the previous bytes are put back if that fails. A
// rewrite that would not change a byte is skipped. Memory exhaustion is not
// caught.
int UpdateFusionLibrary(const std::string &fusionPath, const std::vector<uint64_t> &time,
                        const std::vector<uint64_t> &size);

struct UpdateReport;

// Arrays an update puts back into one entry, in place of the run's arrays:
// compact JSON texts; an empty text removes the member.
struct EntryRestore {
  size_t position = 0;  // in the top-level array
  std::string time;     // "gradientTime"
  std::string size;     // "gradientSize"
};

// Which entries an update patches, and whether it writes the file.
struct UpdateRequest {
  // Entries that hold measured arrays wait again. Without `entries`, only
  // those whose "gradientTime" and "gradientSize" both hold as many values
  // as the run measured: an entry of another length belongs to another
  // model. With `entries`, every chosen entry that has a "modelvalue".
  bool retune = false;
  // When not empty, only the entries whose "modelname" is one of these.
  std::vector<std::string> entries;
  // Read and patch in memory only; the file is not written. The read holds a
  // shared lock on the directory, so it sees no update half done.
  bool dryRun = false;
  // When set, called with true right before the file is written and with
  // false once the write has ended, also when it failed: a caller that ends
  // on a signal holds its signals back in between, so that the write is
  // never cut off between its steps.
  void (*writeGuard)(bool writing) = nullptr;
  // The file keeps its bytes (and its inode) when no entry's arrays change;
  // without it the file is rewritten as compact JSON whatever it held.
  bool keepUnchanged = false;
  // When not empty, these entries get these arrays and no other entry is
  // patched: retune and entries are not looked at, the time and size arrays
  // are not used. A position beyond the array, or of an entry without a
  // "modelvalue" object, is passed over.
  std::vector<EntryRestore> restores;
  // When set, called with the exclusive lock held, once the file is patched
  // in memory and is about to be written; false leaves the file as it is
  // (the update still succeeds). Not called on a dry run, nor when
  // keepUnchanged finds nothing to change.
  std::function<bool(const UpdateReport &report)> beforeWrite;
  // When set, called after beforeWrite agreed, still with the lock held,
  // with whether the file now holds the new content.
  std::function<void(bool written)> afterWrite;
};

// What an update found in one element of the file's top-level array.
struct EntryReport {
  size_t position = 0;
  std::string modelName;  // the entry's "modelname" when it is a string
  bool selected = false;  // passes UpdateRequest::entries
  bool patched = false;
  bool changed = false;  // patched, and its arrays differ from before
  bool timeWasPlaceholder = false;
  bool sizeWasPlaceholder = false;
  // A retune without chosen entries passed it over: its measured arrays do
  // not hold as many values as the run measured.
  bool otherLength = false;
  // Compact JSON of the arrays before the update; empty when absent.
  std::string timeBefore;
  std::string sizeBefore;
};

struct UpdateReport {
  std::vector<EntryReport> entries;  // one per element of the top-level array
  // Why the patched file could not be written or locked, in the system's
  // words ("File too large"); empty when it was, or when it was not to be.
  std::string failure;
  bool written = false;  // the file was replaced (or rewritten in place)
  // No replacement could be made (a directory this process cannot write):
  // the file was rewritten in place, which a crash can leave torn.
  bool inPlace = false;
};

// UpdateFusionLibrary() for the entries that `request` chooses. `report`
// may be null; when given, it is filled once the file has been read.
int UpdateFusionLibrary(const std::string &fusionPath, const std::vector<uint64_t> &time,
                        const std::vector<uint64_t> &size, const UpdateRequest &request,
                        UpdateReport *report);

// Deepest nesting of arrays and objects that a fusion library file may hold;
// the top-level array is level 1.
constexpr int kMaxNesting = 1000;

// The system calls of the update, so that a test can make any one fail or
// act out a crash. Every entry follows the contract of the call it is named
// after (return value and errno). A null entry stands for the system's call.
struct FileOps {
  int (*open)(const char *path, int flags);  // never creates; O_CLOEXEC is added
  ssize_t (*read)(int fd, void *buffer, size_t count);
  int (*fstat)(int fd, struct stat *status);
  char *(*realpath)(const char *path, char *resolved);  // resolved holds PATH_MAX bytes
  int (*mkstemp)(char *path_template);                  // O_CLOEXEC is added
  ssize_t (*pwrite)(int fd, const void *buffer, size_t count, off_t offset);
  int (*ftruncate)(int fd, off_t length);
  int (*fsync)(int fd);  // of files and of directories
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*close)(int fd);
  int (*rename)(const char *from, const char *to);
  int (*unlink)(const char *path);
  // Used with O_TMPFILE only; O_CLOEXEC is added.
  int (*openat)(int directory_fd, const char *path, int flags, mode_t mode);
  int (*linkat)(int from_directory_fd, const char *from, int to_directory_fd, const char *to,
                int flags);
  int (*unlinkat)(int directory_fd, const char *path, int flags);
  int (*flock)(int fd, int operation);
  // Not a system call: appends the names in the open directory, without "."
  // and "..", to *names; 0, or -1 with errno set.
  int (*listdir)(int directory_fd, std::vector<std::string> *names);
};

// The system's own calls.
const FileOps &SystemFileOps();

// Writes all of `content` at `offset` of the open file `fd` (pwrite(), tried
// again after EINTR). 0, or the errno of the failing call; a write that makes
// no progress counts as EIO.
int WriteFully(int fd, const std::string &content, off_t offset);

// Makes the update use `ops` (tests only; not thread-safe) and returns the
// table used before.
FileOps SetFileOps(const FileOps &ops);

// How long an update waits for the lock that another update holds before it
// gives up (30 s unless a test sets it; not thread-safe). Returns the wait
// used before.
std::chrono::milliseconds SetLockWait(std::chrono::milliseconds wait);

}  // namespace vemra

#endif  // VEMRA_SRC_FUSION_UPDATE_H_
