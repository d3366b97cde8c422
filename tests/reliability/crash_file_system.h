// An in-memory file system behind the update's file-operation seam that acts
// out a power cut. What was written but not yet fsynced is volatile, and so
// is every directory change (a new name, a rename, a removal) until its
// directory is fsynced. Before every operation, and once more after the
// update has returned, it records every state that a crash at that moment
// can leave on the disk:
//
// - the directory: its synced entries followed by any prefix of the changes
//   made since (a journal keeps them in order);
// - each file behind a name: its synced content followed by any prefix of
//   the writes and truncations made since, where the first write that is not
//   kept whole may have reached the disk in part (its first half).
//
// One directory, kDirectory, holds every file; it is always synced at the
// start.
#ifndef VEMRA_TESTS_RELIABILITY_CRASH_FILE_SYSTEM_H_
#define VEMRA_TESTS_RELIABILITY_CRASH_FILE_SYSTEM_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "src/fusion_update.h"

namespace vemra_test {

class CrashFileSystem {
 public:
  static constexpr const char *kDirectory = "/bank";

  // The names of the directory and their contents.
  using Files = std::map<std::string, std::string>;

  // What survives a crash at one moment.
  struct CrashPoint {
    std::string before;         // the operation the crash comes before, or "end"
    std::vector<Files> states;  // every state the disk can be left in
  };

  // Which ways of replacing the file the system refuses.
  struct Refusals {
    bool unnamed_files = false;  // O_TMPFILE: EOPNOTSUPP
    bool named_files = false;    // mkstemp: EACCES
  };

  CrashFileSystem(const Files &synced, Refusals refusals);
  ~CrashFileSystem();
  CrashFileSystem(const CrashFileSystem &) = delete;
  CrashFileSystem &operator=(const CrashFileSystem &) = delete;

  // Makes the update use this file system until Uninstall() or the end of
  // the object. One at a time.
  void Install();
  void Uninstall();

  // Records the states of a crash now, before `operation`.
  void Point(const std::string &operation);

  const std::vector<CrashPoint> &points() const { return points_; }
  // What a reader of the directory sees now.
  Files Current() const;

 private:
  struct Change {  // a write or a truncation of a file
    off_t offset;
    std::string bytes;  // empty for a truncation to `offset`
    bool truncation;
  };
  struct Inode {
    std::string data;
    std::string synced;
    std::vector<Change> unsynced;
  };
  struct Rename {  // a directory change: to takes from's inode; from empty: a new name
    std::string from;
    std::string to;
    int inode;  // -1: `to` is removed
  };
  struct Descriptor {
    int inode;  // -1 for the directory
    off_t offset;
  };

  static CrashFileSystem *active_;

  friend struct CrashOps;
  int NewDescriptor(int inode);
  Descriptor *Find(int fd);
  // The name inside kDirectory, or empty when `path` is not in it.
  static std::string NameOf(const std::string &path);
  std::vector<std::string> Contents(const Inode &inode) const;

  std::map<std::string, int> names_;
  std::map<std::string, int> synced_names_;
  std::vector<Rename> unsynced_names_;
  std::vector<Inode> inodes_;
  std::map<int, Descriptor> descriptors_;
  int next_fd_ = 1000;
  int next_temp_ = 0;
  Refusals refusals_;
  std::vector<CrashPoint> points_;
  bool installed_ = false;
  vemra::FileOps saved_{};
};

}  // namespace vemra_test

#endif  // VEMRA_TESTS_RELIABILITY_CRASH_FILE_SYSTEM_H_
