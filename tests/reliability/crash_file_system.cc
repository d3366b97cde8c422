/*
 * Simulates a disk twice over: names_ and each inode's data are what the running update sees,
 * while synced_names_ and each inode's synced content are what outlasts a power cut. Replaying the
 * whole change list over the synced copy must give the live one, so an operation that alters a
 * name or a content also appends a change. Operations call Point before they change anything, and
 * it turns the prefixes of those lists into a CrashPoint. Fsync copies live to synced and empties
 * the list. The operations are plain functions and reach the object through active_, which Install
 * sets and Uninstall clears.
 */
#include "tests/reliability/crash_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>

namespace vemra_test {

CrashFileSystem *CrashFileSystem::active_ = nullptr;

// Live and synced copies start equal with no changes pending, so a crash before the first change
// has exactly one state: the files given here.
CrashFileSystem::CrashFileSystem(const Files &synced, Refusals refusals) : refusals_(refusals) {
  for (const auto &[name, content] : synced) {
    inodes_.push_back(Inode{content, content, {}});
    names_[name] = static_cast<int>(inodes_.size()) - 1;
  }
  synced_names_ = names_;
}

CrashFileSystem::~CrashFileSystem() { Uninstall(); }

// "/bank/a" gives "a"; "/bank/a/b", "/bank/" and "/bank" give the empty string.
std::string CrashFileSystem::NameOf(const std::string &path) {
  const std::string prefix = std::string(kDirectory) + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return "";
  const std::string name = path.substr(prefix.size());
  return name.find('/') == std::string::npos ? name : "";
}

// Numbers only go up and are not reused, so a call on a closed descriptor fails with EBADF instead
// of reaching a file opened later.
int CrashFileSystem::NewDescriptor(int inode) {
  descriptors_[next_fd_] = Descriptor{inode, 0};
  return next_fd_++;
}

CrashFileSystem::Descriptor *CrashFileSystem::Find(int fd) {
  const auto found = descriptors_.find(fd);
  return found == descriptors_.end() ? nullptr : &found->second;
}

CrashFileSystem::Files CrashFileSystem::Current() const {
  Files files;
  for (const auto &[name, inode] : names_) files[name] = inodes_[inode].data;
  return files;
}

// Lists the synced content, then two entries for each write (half, whole) and one for each
// truncation. With "abcd" synced, writing "XY" at 0 and then cutting to 1 gives "abcd", "Xbcd",
// "XYcd", "X".
std::vector<std::string> CrashFileSystem::Contents(const Inode &inode) const {
  std::vector<std::string> contents;
  std::string content = inode.synced;
  contents.push_back(content);
  for (const Change &change : inode.unsynced) {
    if (change.truncation) {
      content.resize(static_cast<size_t>(change.offset));
    } else {
      // Part of the write reached the disk.
      std::string part = content;
      const size_t half = change.bytes.size() / 2;
      // Growing first fills a gap beyond the old end with zero bytes; replace would throw if the
      // offset lay past the end.
      if (part.size() < change.offset + half) part.resize(change.offset + half);
      part.replace(change.offset, half, change.bytes, 0, half);
      contents.push_back(part);
      if (content.size() < change.offset + change.bytes.size()) {
        content.resize(change.offset + change.bytes.size());
      }
      // The next change builds on the whole write, not on the half, so only the last change of a
      // prefix can be partial.
      content.replace(change.offset, change.bytes.size(), change.bytes);
    }
    contents.push_back(content);
  }
  return contents;
}

void CrashFileSystem::Point(const std::string &operation) {
  CrashPoint point{operation, {}};
  std::set<Files> seen;
  std::map<std::string, int> names = synced_names_;
  // Runs once more than there are directory changes: the exit test comes after the states are
  // recorded, so the synced directory counts even when nothing is pending.
  for (size_t kept = 0;; ++kept) {
    // Every combination of the files' possible contents under these names.
    std::vector<Files> states = {Files()};
    // Each name multiplies the states by its number of contents: a file with one pending write (3)
    // beside one with a pending truncation (2) makes 6. With no names, the single empty state
    // remains.
    for (const auto &[name, inode] : names) {
      std::vector<Files> grown;
      for (const std::string &content : Contents(inodes_[inode])) {
        for (Files state : states) {
          state[name] = content;
          grown.push_back(std::move(state));
        }
      }
      states = std::move(grown);
    }
    for (Files &state : states) {
      // Different prefixes can give the same files, as when a name is added and then removed. The
      // set takes its copy before the state is moved away.
      if (seen.insert(state).second) point.states.push_back(std::move(state));
    }
    if (kept == unsynced_names_.size()) break;
    const Rename &change = unsynced_names_[kept];
    if (!change.from.empty()) names.erase(change.from);
    if (change.inode < 0) {
      names.erase(change.to);
    } else {
      names[change.to] = change.inode;
    }
  }
  points_.push_back(std::move(point));
}

// The seam's entries, each a crash point first.
struct CrashOps {
  static CrashFileSystem &Fs() { return *CrashFileSystem::active_; }

  static int Fail(int error) {
    errno = error;
    return -1;
  }

  // Inode -1 stands for the directory. No flag creates or empties a file here: an absent name is
  // ENOENT.
  static int Open(const char *path, int flags) {
    Fs().Point("open");
    if ((flags & O_DIRECTORY) != 0 || std::strcmp(path, CrashFileSystem::kDirectory) == 0) {
      return std::strcmp(path, CrashFileSystem::kDirectory) == 0 ? Fs().NewDescriptor(-1)
                                                                 : Fail(ENOENT);
    }
    const auto found = Fs().names_.find(CrashFileSystem::NameOf(path));
    if (found == Fs().names_.end()) return Fail(ENOENT);
    return Fs().NewDescriptor(found->second);
  }

  static ssize_t Read(int fd, void *buffer, size_t count) {
    Fs().Point("read");
    CrashFileSystem::Descriptor *d = Fs().Find(fd);
    if (d == nullptr || d->inode < 0) return Fail(EBADF);
    const std::string &data = Fs().inodes_[d->inode].data;
    // A truncation can leave the offset beyond the end, where the subtraction below would wrap
    // around.
    if (static_cast<size_t>(d->offset) >= data.size()) return 0;
    const size_t n = std::min(count, data.size() - static_cast<size_t>(d->offset));
    std::memcpy(buffer, data.data() + d->offset, n);
    d->offset += static_cast<off_t>(n);
    return static_cast<ssize_t>(n);
  }

  static int Fstat(int fd, struct stat *status) {
    Fs().Point("fstat");
    CrashFileSystem::Descriptor *d = Fs().Find(fd);
    if (d == nullptr) return Fail(EBADF);
    std::memset(status, 0, sizeof *status);
    status->st_dev = 1;
    // The directory (-1) becomes 1 and the first file (0) becomes 2, so no two share a number.
    status->st_ino = static_cast<ino_t>(d->inode + 2);
    status->st_mode = d->inode < 0 ? S_IFDIR | 0755 : S_IFREG | 0644;
    if (d->inode >= 0) status->st_size = static_cast<off_t>(Fs().inodes_[d->inode].data.size());
    return 0;
  }

  static char *Realpath(const char *path, char *resolved) {
    Fs().Point("realpath");
    if (Fs().names_.count(CrashFileSystem::NameOf(path)) == 0) {
      errno = ENOENT;
      return nullptr;
    }
    std::snprintf(resolved, PATH_MAX, "%s", path);
    return resolved;
  }

  static int Mkstemp(char *path_template) {
    Fs().Point("mkstemp");
    if (Fs().refusals_.named_files) return Fail(EACCES);
    char *x = path_template + std::strlen(path_template) - 6;
    // Overwrites the template's last six characters in place: the first call ends the path in
    // "T00000". Size 7 leaves room for the terminator.
    std::snprintf(x, 7, "T%05d", Fs().next_temp_++);
    Fs().inodes_.push_back({});
    const int inode = static_cast<int>(Fs().inodes_.size()) - 1;
    const std::string name = CrashFileSystem::NameOf(path_template);
    Fs().names_[name] = inode;
    Fs().unsynced_names_.push_back({"", name, inode});
    return Fs().NewDescriptor(inode);
  }

  static ssize_t Pwrite(int fd, const void *buffer, size_t count, off_t offset) {
    Fs().Point("pwrite");
    CrashFileSystem::Descriptor *d = Fs().Find(fd);
    if (d == nullptr || d->inode < 0) return Fail(EBADF);
    CrashFileSystem::Inode &inode = Fs().inodes_[d->inode];
    const std::string bytes(static_cast<const char *>(buffer), count);
    if (inode.data.size() < offset + count) inode.data.resize(offset + count);
    inode.data.replace(static_cast<size_t>(offset), count, bytes);
    inode.unsynced.push_back({offset, bytes, false});
    return static_cast<ssize_t>(count);
  }

  // The change's offset field carries the new length. A longer length pads with zero bytes, here
  // and when Contents replays it.
  static int Ftruncate(int fd, off_t length) {
    Fs().Point("ftruncate");
    CrashFileSystem::Descriptor *d = Fs().Find(fd);
    if (d == nullptr || d->inode < 0) return Fail(EBADF);
    CrashFileSystem::Inode &inode = Fs().inodes_[d->inode];
    inode.data.resize(static_cast<size_t>(length));
    inode.unsynced.push_back({length, "", true});
    return 0;
  }

  static int Fsync(int fd) {
    CrashFileSystem::Descriptor *d = Fs().Find(fd);
    // Recorded while the changes are still pending, since a crash before the sync can lose them.
    // The tests compare these labels, so the wording matters.
    Fs().Point(d != nullptr && d->inode < 0 ? "fsync of the directory" : "fsync");
    if (d == nullptr) return Fail(EBADF);
    if (d->inode < 0) {
      Fs().synced_names_ = Fs().names_;
      Fs().unsynced_names_.clear();
    } else {
      CrashFileSystem::Inode &inode = Fs().inodes_[d->inode];
      // Only the content becomes durable; a new name for this file stays pending until the
      // directory is synced.
      inode.synced = inode.data;
      inode.unsynced.clear();
    }
    return 0;
  }

  static int Fchown(int fd, uid_t, gid_t) {
    Fs().Point("fchown");
    return Fs().Find(fd) == nullptr ? Fail(EBADF) : 0;
  }

  static int Fchmod(int fd, mode_t) {
    Fs().Point("fchmod");
    return Fs().Find(fd) == nullptr ? Fail(EBADF) : 0;
  }

  static int Close(int fd) {
    Fs().Point("close");
    // Closing syncs nothing: the inode keeps its pending changes.
    return Fs().descriptors_.erase(fd) == 1 ? 0 : Fail(EBADF);
  }

  static int Rename(const char *from, const char *to) {
    Fs().Point("rename");
    const std::string from_name = CrashFileSystem::NameOf(from);
    const std::string to_name = CrashFileSystem::NameOf(to);
    const auto found = Fs().names_.find(from_name);
    if (found == Fs().names_.end() || to_name.empty()) return Fail(ENOENT);
    const int inode = found->second;
    Fs().names_.erase(found);
    Fs().names_[to_name] = inode;
    // One entry covers both names, so no crash state falls between the loss of the old name and
    // the arrival of the new one.
    Fs().unsynced_names_.push_back({from_name, to_name, inode});
    return 0;
  }

  // Records no crash point itself, because Unlink and Unlinkat have each done so under their own
  // label.
  static int Remove(const std::string &name) {
    if (Fs().names_.erase(name) == 0) return Fail(ENOENT);
    Fs().unsynced_names_.push_back({"", name, -1});
    return 0;
  }

  static int Unlink(const char *path) {
    Fs().Point("unlink");
    return Remove(CrashFileSystem::NameOf(path));
  }

  static int Openat(int, const char *, int flags, mode_t) {
    Fs().Point("open of an unnamed file");
    // O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared; a nonzero test would
    // accept a plain directory open.
    if ((flags & O_TMPFILE) != O_TMPFILE) return Fail(EINVAL);
    if (Fs().refusals_.unnamed_files) return Fail(EOPNOTSUPP);
    // Point walks names, so this inode appears in no crash state until Linkat names it.
    Fs().inodes_.push_back({});
    return Fs().NewDescriptor(static_cast<int>(Fs().inodes_.size()) - 1);
  }

  static int Linkat(int, const char *from, int, const char *to, int) {
    Fs().Point("linkat");
    int fd = -1;
    if (std::sscanf(from, "/proc/self/fd/%d", &fd) != 1) return Fail(ENOENT);
    CrashFileSystem::Descriptor *d = Fs().Find(fd);
    if (d == nullptr || d->inode < 0) return Fail(ENOENT);
    const std::string name = CrashFileSystem::NameOf(to);
    if (Fs().names_.count(name) != 0) return Fail(EEXIST);
    Fs().names_[name] = d->inode;
    // If the file was not synced before it was named, a crash can keep the name with empty
    // content.
    Fs().unsynced_names_.push_back({"", name, d->inode});
    return 0;
  }

  static int Unlinkat(int, const char *path, int) {
    Fs().Point("unlinkat");
    return Remove(path);
  }

  // Keeps no lock state and never blocks; it only checks the descriptor.
  static int Flock(int fd, int) {
    Fs().Point("flock");
    return Fs().Find(fd) == nullptr ? Fail(EBADF) : 0;
  }

  static int Listdir(int, std::vector<std::string> *names) {
    Fs().Point("listdir");
    for (const auto &entry : Fs().names_) names->push_back(entry.first);
    return 0;
  }
};

void CrashFileSystem::Install() {
  // A second call would overwrite saved_, which Uninstall has to put back.
  if (installed_) return;
  active_ = this;
  // The initializers are positional and must follow the order of the members of FileOps.
  const vemra::FileOps ops = {
      CrashOps::Open,    CrashOps::Read,    CrashOps::Fstat,     CrashOps::Realpath,
      CrashOps::Mkstemp, CrashOps::Pwrite,  CrashOps::Ftruncate, CrashOps::Fsync,
      CrashOps::Fchown,  CrashOps::Fchmod,  CrashOps::Close,     CrashOps::Rename,
      CrashOps::Unlink,  CrashOps::Openat,  CrashOps::Linkat,    CrashOps::Unlinkat,
      CrashOps::Flock,   CrashOps::Listdir,
  };
  saved_ = vemra::SetFileOps(ops);
  installed_ = true;
}

// Does nothing the second time, so the destructor may follow an explicit call. The recorded points
// and files stay readable afterwards.
void CrashFileSystem::Uninstall() {
  if (!installed_) return;
  vemra::SetFileOps(saved_);
  active_ = nullptr;
  installed_ = false;
}

}  // namespace vemra_test
