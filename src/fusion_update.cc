#include "src/fusion_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "src/input_rules.h"
#include "src/log.h"
#include "vemra/gradient_split_tune.h"

namespace vemra {
namespace {

using Json = nlohmann::json;

// The update is a step of the entry point, so its lines carry that name.
constexpr const char *kLogFunction = "VemraGradientFusionTune";
using rules::kPlaceholderLength;
constexpr mode_t kPermissionBits = 07777;
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kLinkAttempts = 100;
// Pauses between two tries of a held lock: short at first, since an update
// of a tuning bank takes milliseconds.
constexpr long kFirstLockPauseUs = 1000;
constexpr long kLongestLockPauseUs = 10000;

FileOps &ActiveOps() {
  static FileOps ops = SystemFileOps();
  return ops;
}

std::chrono::milliseconds &LockWait() {
  static std::chrono::milliseconds wait = std::chrono::seconds(30);
  return wait;
}

// Text of an errno value; strerror() may share one buffer between threads
// of the host.
std::string ErrorText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

// Owns a file descriptor. Close() reports the result of close(); the
// destructor closes what is still open and ignores the result.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ActiveOps().close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // 0, or the errno of a failed close().
  int Close() {
    const int fd = std::exchange(fd_, -1);
    return ActiveOps().close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Removes the temporary file unless it has been renamed into place.
class TempFileRemover {
 public:
  explicit TempFileRemover(const std::string &path) : path_(path) {}
  ~TempFileRemover() {
    if (armed_) ActiveOps().unlink(path_.c_str());
  }
  TempFileRemover(const TempFileRemover &) = delete;
  TempFileRemover &operator=(const TempFileRemover &) = delete;

  void Disarm() { armed_ = false; }

 private:
  const std::string &path_;
  bool armed_ = true;
};

enum class Load { kRead, kUnreadable, kTooDeep };

// Reads a regular file. The open does not block, so that a FIFO without a
// writer is refused at once like a device, a socket or a directory.
bool ReadWholeFile(const std::string &path, std::string *content) {
  Fd fd(ActiveOps().open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat status;
  if (ActiveOps().fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const ssize_t count = ActiveOps().read(fd.get(), &chunk[0], chunk.size());
    if (count > 0) {
      content->append(chunk, 0, static_cast<size_t>(count));
    } else if (count == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

// Reads the file as exactly one JSON value: text other than white space
// after the value fails the read, so that the rewrite cannot drop it. The
// JSON library takes a zero byte for the end of its input, so a zero byte
// anywhere fails the read too (inside a value it is never valid). The parse
// stops at the first array or object below kMaxNesting levels, so that no
// deep document reaches the recursive writer. Every other exception of the
// read and the parse means "unreadable".
Load LoadDocument(const std::string &path, std::string *bytes, Json *document) {
  bool too_deep = false;
  try {
    if (!ReadWholeFile(path, bytes)) return Load::kUnreadable;
    if (std::memchr(bytes->data(), '\0', bytes->size()) != nullptr) return Load::kUnreadable;
    const Json::parser_callback_t bound = [&too_deep](int depth, Json::parse_event_t event,
                                                      Json &) {
      if ((event == Json::parse_event_t::array_start ||
           event == Json::parse_event_t::object_start) &&
          depth >= kMaxNesting) {
        too_deep = true;
        throw std::length_error("nesting");
      }
      return true;
    };
    *document = Json::parse(*bytes, bound);
    return Load::kRead;
  } catch (...) {
    return too_deep ? Load::kTooDeep : Load::kUnreadable;
  }
}

// The directory that holds the file at the absolute path `path`.
std::string DirectoryOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

enum class Lock { kHeld, kTimedOut, kUnsupported, kFailed };

// The errors of a file system that cannot lock (an NFS mount emulates
// flock() by locks that want a file open for writing, which a directory never
// is): the update goes on without the lock, as it would without this check.
bool LockUnsupported(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == EBADF || error == EINVAL ||
         error == ENOSYS;
}

long MonotonicUs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000L + now.tv_nsec / 1000;
}

// A flock() on the directory that holds the file. The directory is opened
// read-only: no lock file appears beside the user's file, and a bank that
// the process may only read can still be locked. The lock goes with the
// descriptor, also when the process is killed.
class DirectoryLock {
 public:
  // Takes the lock (`operation` LOCK_EX or LOCK_SH), trying again until the
  // lock wait has passed. On kUnsupported and kFailed, *error holds the errno.
  Lock Acquire(const std::string &directory, int operation, int *error) {
    fd_ = ActiveOps().open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd_ < 0) {
      *error = errno;
      return Lock::kFailed;
    }
    const long deadline = MonotonicUs() + static_cast<long>(LockWait().count()) * 1000;
    long pause_us = kFirstLockPauseUs;
    for (;;) {
      if (ActiveOps().flock(fd_, operation | LOCK_NB) == 0) return Lock::kHeld;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        *error = errno;
        return LockUnsupported(errno) ? Lock::kUnsupported : Lock::kFailed;
      }
      const long left_us = deadline - MonotonicUs();
      if (left_us <= 0) return Lock::kTimedOut;
      const long sleep_us = std::min(pause_us, left_us);
      const timespec pause = {sleep_us / 1000000, (sleep_us % 1000000) * 1000};
      nanosleep(&pause, nullptr);
      pause_us = std::min(pause_us * 2, kLongestLockPauseUs);
    }
  }
  DirectoryLock() = default;
  ~DirectoryLock() {
    if (fd_ >= 0) ActiveOps().close(fd_);  // closing releases the lock
  }
  DirectoryLock(const DirectoryLock &) = delete;
  DirectoryLock &operator=(const DirectoryLock &) = delete;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Removes what earlier updates of the file left: a named temporary file of a
// killed update, or the name an unnamed one had just been given. Called
// with the exclusive lock held, when no update can own such a file. What
// cannot be removed stays; it does not stop the update.
void RemoveStaleTemporaryFiles(int directory_fd, const std::string &name) {
  std::vector<std::string> names;
  if (ActiveOps().listdir(directory_fd, &names) != 0) return;
  for (const std::string &candidate : names) {
    if (IsTemporaryName(name, candidate)) {
      ActiveOps().unlinkat(directory_fd, candidate.c_str(), 0);
    }
  }
}

// The member `key` of `value`, looked up without inserting it; null when
// `value` is null or lacks the member. A value that is neither an object nor
// null has no members: the JSON library raises its own type error for that
// access, which the caller reports.
const Json *FindMember(const Json &value, const char *key) {
  if (value.is_object()) {
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
  }
  if (!value.is_null()) static_cast<void>(value[key]);
  return nullptr;
}

bool IsPlaceholder(const Json *member, const Json &placeholder) {
  return member != nullptr && *member == placeholder;
}

// A compact text of `value`, or empty without a value.
std::string CompactText(const Json *value) {
  return value == nullptr ? std::string()
                          : value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool IsSelected(const Json &entry, const UpdateRequest &request, std::string *model_name) {
  const Json *name = entry.is_object() ? FindMember(entry, "modelname") : nullptr;
  if (name != nullptr && name->is_string()) *model_name = name->get<std::string>();
  if (request.entries.empty()) return true;
  if (name == nullptr || !name->is_string()) return false;
  for (const std::string &wanted : request.entries) {
    if (wanted == *model_name) return true;
  }
  return false;
}

// Whether `array` is an array of `count` values.
bool HoldsValues(const Json *array, size_t count) {
  return array != nullptr && array->is_array() && array->size() == count;
}

// The restore of `request` for the entry at `position`, or null.
const EntryRestore *RestoreOf(const UpdateRequest &request, size_t position) {
  for (const EntryRestore &restore : request.restores) {
    if (restore.position == position) return &restore;
  }
  return nullptr;
}

// Sets or, for an empty text, removes the member `key`.
void SetMember(Json &object, const char *key, const std::string &text) {
  if (text.empty()) {
    object.erase(key);
  } else {
    object[key] = Json::parse(text);
  }
}

// Gives both arrays to every entry that waits and that the request chooses:
// an entry waits while its "gradientTime" or else "gradientSize" holds the
// placeholder, or, on a retune, whenever it has a "modelvalue" (without
// chosen entries, only when both arrays hold the run's number of values: see
// UpdateRequest::retune). Other entries
// stay as they are. With restores, only the entries they name are patched,
// each with its own arrays. Raises the JSON library's type error for a top
// level that is not an array (or empty), and for an entry or a "modelvalue"
// that is neither an object nor null. Returns whether an entry's arrays
// changed.
bool PatchWaitingEntries(Json &document, const Json &time_array, const Json &size_array,
                         const UpdateRequest &request, UpdateReport *report) {
  const Json placeholder(std::vector<uint64_t>(kPlaceholderLength, 0));
  const int count = static_cast<int>(document.size());
  bool any_changed = false;
  for (int i = 0; i < count; ++i) {
    const auto index = static_cast<Json::size_type>(i);
    const Json &entry = std::as_const(document)[index];
    const Json *model_value = FindMember(entry, "modelvalue");
    EntryReport state;
    state.position = index;
    state.selected = IsSelected(entry, request, &state.modelName);
    bool waiting = false;
    const Json *time = nullptr;
    const Json *size = nullptr;
    if (model_value != nullptr) {
      time = FindMember(*model_value, "gradientTime");
      size = FindMember(*model_value, "gradientSize");
      state.timeWasPlaceholder = IsPlaceholder(time, placeholder);
      state.sizeWasPlaceholder = IsPlaceholder(size, placeholder);
      waiting = state.timeWasPlaceholder || state.sizeWasPlaceholder;
      if (!waiting && request.retune) {
        const bool measured = time != nullptr || size != nullptr;
        state.otherLength =
            request.entries.empty() && measured &&
            !(HoldsValues(time, time_array.size()) && HoldsValues(size, size_array.size()));
        waiting = !state.otherLength;
      }
      if (report != nullptr) {
        state.timeBefore = CompactText(time);
        state.sizeBefore = CompactText(size);
      }
    }
    if (!request.restores.empty()) {
      const EntryRestore *restore = RestoreOf(request, index);
      if (restore != nullptr && model_value != nullptr && model_value->is_object()) {
        state.changed = CompactText(time) != restore->time || CompactText(size) != restore->size;
        Json &target = document[index]["modelvalue"];
        SetMember(target, "gradientTime", restore->time);
        SetMember(target, "gradientSize", restore->size);
        state.patched = true;
      }
    } else if (waiting && state.selected) {
      state.changed =
          time == nullptr || size == nullptr || *time != time_array || *size != size_array;
      Json &target = document[index]["modelvalue"];
      target["gradientTime"] = time_array;
      target["gradientSize"] = size_array;
      state.patched = true;
    }
    any_changed = any_changed || state.changed;
    if (report != nullptr) report->entries.push_back(std::move(state));
  }
  return any_changed;
}

int WriteAll(int fd, const std::string &content) { return WriteFully(fd, content, 0); }

// Hands the file to the old owner and group. A process that may not give a
// file away stays its owner but still sets the old group where it is a
// member of it.
int CopyOwner(int fd, const struct stat &old) {
  if (ActiveOps().fchown(fd, old.st_uid, old.st_gid) == 0) return 0;
  if (errno != EPERM) return errno;
  if (ActiveOps().fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0 || errno == EPERM) return 0;
  return errno;
}

// Content, owner, group and permission bits of the replacement, made
// durable before the rename. Owner first: fchown() clears set-id bits.
int FillReplacement(int fd, const struct stat &old, const std::string &content) {
  if (const int error = WriteAll(fd, content)) return error;
  if (const int error = CopyOwner(fd, old)) return error;
  if (ActiveOps().fchmod(fd, old.st_mode & kPermissionBits) != 0) return errno;
  if (ActiveOps().fsync(fd) != 0) return errno;
  return 0;
}

// Rewrites an open file in place and, on failure, writes `previous` back.
// Not crash-safe: only for files that cannot be replaced.
int RewriteInPlace(int fd, const std::string &content, const std::string &previous) {
  int error = WriteAll(fd, content);
  if (error == 0 && ActiveOps().ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    error = errno;
  }
  if (error == 0 && ActiveOps().fsync(fd) != 0) error = errno;
  if (error != 0 && WriteAll(fd, previous) == 0 &&
      ActiveOps().ftruncate(fd, static_cast<off_t>(previous.size())) == 0) {
    ActiveOps().fsync(fd);
  }
  return error;
}

// A name for the temporary file, unlikely to be taken: six letters or digits
// from the process, the clock and the attempt.
std::string TemporaryName(const std::string &name, int attempt) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t seed = (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(MonotonicUs()) ^
                  (static_cast<uint64_t>(attempt) * 0x9E3779B97F4A7C15ull);
  std::string result = "." + name + kTemporaryInfix;
  for (size_t i = 0; i < kTemporarySuffixLength; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    result += kLetters[(seed >> 33) % (sizeof kLetters - 1)];
  }
  return result;
}

// Gives the unnamed file `fd` a temporary name in `directory`, through
// /proc/self/fd (linkat() cannot replace an existing name). Returns 0 with
// *link_path set, or the errno of the failing linkat().
int NameUnnamedFile(int fd, const std::string &directory, const std::string &name,
                    std::string *link_path) {
  char proc_path[64];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  for (int attempt = 0;; ++attempt) {
    *link_path = directory + (directory == "/" ? "" : "/") + TemporaryName(name, attempt);
    if (ActiveOps().linkat(AT_FDCWD, proc_path, AT_FDCWD, link_path->c_str(), AT_SYMLINK_FOLLOW) ==
        0) {
      return 0;
    }
    if (errno != EEXIST || attempt + 1 == kLinkAttempts) return errno;
  }
}

// Renames the temporary file over the real one and makes that durable. On
// EPERM or EACCES (a sticky directory refuses to replace another owner's
// file that this process may still write) the caller rewrites in place.
int RenameIntoPlace(const std::string &temp_path, const std::string &real_path, int directory_fd,
                    TempFileRemover *remover) {
  if (ActiveOps().rename(temp_path.c_str(), real_path.c_str()) != 0) return errno;
  remover->Disarm();
  // The file already holds its new content when this runs, so a failure
  // here is not a failed write.
  ActiveOps().fsync(directory_fd);
  return 0;
}

bool RefusedReplacement(int error) { return error == EPERM || error == EACCES; }

// Gives the file at `real_path`, in the locked directory `directory_fd`, the
// content `content`. Returns 0, or the errno of the first failing call; the
// file then holds `previous`, its bytes before the call.
int ReplaceContent(int directory_fd, const std::string &real_path, const std::string &content,
                   const std::string &previous, bool *in_place) {
  // Opening the file for writing tests the file's own permission bits, which
  // a rename through a writable directory would overrule.
  Fd target(ActiveOps().open(real_path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK));
  if (!target.valid()) return errno;
  struct stat old;
  if (ActiveOps().fstat(target.get(), &old) != 0) return errno;
  // Only a regular file is replaced, never a FIFO or a device put in its
  // place since the read.
  if (!S_ISREG(old.st_mode)) return EINVAL;

  const std::string directory = DirectoryOf(real_path);
  const std::string name = BaseName(real_path);
  // An unnamed file: a killed update leaves nothing behind.
  Fd unnamed(ActiveOps().openat(directory_fd, ".", O_TMPFILE | O_WRONLY, 0600));
  if (unnamed.valid()) {
    if (const int error = FillReplacement(unnamed.get(), old, content)) return error;
    std::string link_path;
    const int error = NameUnnamedFile(unnamed.get(), directory, name, &link_path);
    // Without /proc the file cannot be named; a named one takes its place.
    if (error != 0 && error != ENOENT) return error;
    if (error == 0) {
      TempFileRemover remover(link_path);
      if (const int close_error = unnamed.Close()) return close_error;
      const int rename_error = RenameIntoPlace(link_path, real_path, directory_fd, &remover);
      if (!RefusedReplacement(rename_error)) return rename_error;
      *in_place = true;
      return RewriteInPlace(target.get(), content, previous);
    }
  }

  // The file system refuses unnamed files: a named one, which a killed
  // update leaves for the next update to remove.
  std::string temp_path = TemporaryTemplate(directory, name);
  Fd temp(ActiveOps().mkstemp(&temp_path[0]));
  if (!temp.valid()) {
    *in_place = true;
    return RewriteInPlace(target.get(), content, previous);
  }
  TempFileRemover remover(temp_path);
  if (const int error = FillReplacement(temp.get(), old, content)) return error;
  if (const int error = temp.Close()) return error;
  const int rename_error = RenameIntoPlace(temp_path, real_path, directory_fd, &remover);
  if (!RefusedReplacement(rename_error)) return rename_error;
  *in_place = true;
  return RewriteInPlace(target.get(), content, previous);
}

int ListDirectory(int directory_fd, std::vector<std::string> *names) {
  // fdopendir() takes over its descriptor: it gets a copy.
  const int copy = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return -1;
  DIR *directory = ::fdopendir(copy);
  if (directory == nullptr) {
    const int error = errno;
    ::close(copy);
    errno = error;
    return -1;
  }
  ::rewinddir(directory);
  while (const dirent *entry = ::readdir(directory)) {
    const std::string entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names->push_back(entry_name);
  }
  ::closedir(directory);
  return 0;
}

// Brackets the write with the caller's guard, also when an exception
// passes.
class WriteGuard {
 public:
  explicit WriteGuard(void (*guard)(bool)) : guard_(guard) {
    if (guard_ != nullptr) guard_(true);
  }
  ~WriteGuard() {
    if (guard_ != nullptr) guard_(false);
  }
  WriteGuard(const WriteGuard &) = delete;
  WriteGuard &operator=(const WriteGuard &) = delete;

 private:
  void (*const guard_)(bool);
};

}  // namespace

int WriteFully(int fd, const std::string &content, off_t offset) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t count = ActiveOps().pwrite(fd, content.data() + done, content.size() - done,
                                             offset + static_cast<off_t>(done));
    if (count > 0) {
      done += static_cast<size_t>(count);
    } else if (count == 0) {
      return EIO;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

const FileOps &SystemFileOps() {
  static const FileOps ops = {
      [](const char *path, int flags) { return ::open(path, flags | O_CLOEXEC); },
      ::read,
      ::fstat,
      ::realpath,
      [](char *path_template) { return ::mkostemp(path_template, O_CLOEXEC); },
      ::pwrite,
      ::ftruncate,
      ::fsync,
      ::fchown,
      ::fchmod,
      ::close,
      ::rename,
      ::unlink,
      [](int directory_fd, const char *path, int flags, mode_t mode) {
        return ::openat(directory_fd, path, flags | O_CLOEXEC, mode);
      },
      ::linkat,
      ::unlinkat,
      ::flock,
      ListDirectory,
  };
  return ops;
}

FileOps SetFileOps(const FileOps &ops) {
  FileOps filled = ops;
  const FileOps &system = SystemFileOps();
#define VEMRA_FILL(member) \
  if (filled.member == nullptr) filled.member = system.member
  VEMRA_FILL(open);
  VEMRA_FILL(read);
  VEMRA_FILL(fstat);
  VEMRA_FILL(realpath);
  VEMRA_FILL(mkstemp);
  VEMRA_FILL(pwrite);
  VEMRA_FILL(ftruncate);
  VEMRA_FILL(fsync);
  VEMRA_FILL(fchown);
  VEMRA_FILL(fchmod);
  VEMRA_FILL(close);
  VEMRA_FILL(rename);
  VEMRA_FILL(unlink);
  VEMRA_FILL(openat);
  VEMRA_FILL(linkat);
  VEMRA_FILL(unlinkat);
  VEMRA_FILL(flock);
  VEMRA_FILL(listdir);
#undef VEMRA_FILL
  return std::exchange(ActiveOps(), filled);
}

std::chrono::milliseconds SetLockWait(std::chrono::milliseconds wait) {
  return std::exchange(LockWait(), wait);
}

int UpdateFusionLibrary(const std::string &fusionPath, const std::vector<uint64_t> &time,
                        const std::vector<uint64_t> &size) {
  return UpdateFusionLibrary(fusionPath, time, size, UpdateRequest(), nullptr);
}

int UpdateFusionLibrary(const std::string &fusionPath, const std::vector<uint64_t> &time,
                        const std::vector<uint64_t> &size, const UpdateRequest &request,
                        UpdateReport *report) {
  // The lock and the replacement go to the directory of the file itself, so
  // that a link stays a link and the rename cannot cross file systems.
  char resolved[PATH_MAX];
  if (ActiveOps().realpath(fusionPath.c_str(), resolved) == nullptr) {
    VEMRA_LOG_AS(platform::kLogError, kLogFunction,
                 "[Read][File]load file[%s] to json fail. please check json file!",
                 fusionPath.c_str());
    return TUNE_ERR_FILE;
  }
  const std::string real_path = resolved;

  DirectoryLock lock;
  int lock_error = 0;
  bool locked = true;
  switch (lock.Acquire(DirectoryOf(real_path), request.dryRun ? LOCK_SH : LOCK_EX, &lock_error)) {
    case Lock::kHeld:
      break;
    case Lock::kUnsupported:
      locked = false;
      VEMRA_LOG_IF_ENABLED(platform::kLogWarning, kLogFunction,
                           "[Lock][File]the directory of file[%s] cannot be locked: %s; "
                           "updating without the lock.",
                           fusionPath.c_str(), ErrorText(lock_error).c_str());
      break;
    case Lock::kTimedOut:
      VEMRA_LOG_AS(platform::kLogError, kLogFunction,
                   "[Lock][File]file[%s] still locked by another update after %g s, file "
                   "unchanged.",
                   fusionPath.c_str(), static_cast<double>(LockWait().count()) / 1000);
      return TUNE_ERR_FILE;
    case Lock::kFailed:
      if (report != nullptr) report->failure = ErrorText(lock_error);
      VEMRA_LOG_AS(platform::kLogError, kLogFunction,
                   "[Lock][File]cannot lock the directory of file[%s]: %s, file unchanged.",
                   fusionPath.c_str(), ErrorText(lock_error).c_str());
      return TUNE_ERR_FILE;
  }
  // Without the lock, another update may own such a file.
  if (locked && !request.dryRun) RemoveStaleTemporaryFiles(lock.fd(), BaseName(real_path));

  std::string previous;
  Json document;
  switch (LoadDocument(real_path, &previous, &document)) {
    case Load::kRead:
      break;
    case Load::kUnreadable:
      VEMRA_LOG_AS(platform::kLogError, kLogFunction,
                   "[Read][File]load file[%s] to json fail. please check json file!",
                   fusionPath.c_str());
      return TUNE_ERR_FILE;
    case Load::kTooDeep:
      VEMRA_LOG_AS(
          platform::kLogError, kLogFunction,
          "[Read][File]file[%s] is not a gradient fusion library: %s", fusionPath.c_str(),
          ("arrays and objects nested deeper than " + std::to_string(kMaxNesting) + " levels")
              .c_str());
      return TUNE_ERR_FILE;
  }
  // The hooks see what the update found also when the caller keeps no report.
  UpdateReport own_report;
  if (report == nullptr && request.beforeWrite) report = &own_report;
  bool changed;
  try {
    changed = PatchWaitingEntries(document, Json(time), Json(size), request, report);
  } catch (const Json::exception &error) {
    // A type error of the file's shape; a restore's own text is the tool's
    // and always parses.
    VEMRA_LOG_AS(platform::kLogError, kLogFunction,
                 "[Read][File]file[%s] is not a gradient fusion library: %s", fusionPath.c_str(),
                 error.what());
    return TUNE_ERR_FILE;
  }
  if (request.dryRun) return TUNE_OK;
  if (request.keepUnchanged && !changed) return TUNE_OK;
  if (request.beforeWrite && !request.beforeWrite(*report)) return TUNE_OK;
  const std::string content = document.dump();
  int error = 0;
  bool in_place = false;
  const bool differs = content != previous;
  if (differs) {
    const WriteGuard guard(request.writeGuard);
    error = ReplaceContent(lock.fd(), real_path, content, previous, &in_place);
  }
  if (report != nullptr) {
    report->inPlace = in_place;
    report->written = error == 0 && differs;
    if (error != 0) report->failure = ErrorText(error);
  }
  if (request.afterWrite) request.afterWrite(error == 0);
  if (error != 0) {
    VEMRA_LOG_AS(platform::kLogError, kLogFunction,
                 "[Write][File]write file[%s] fail: %s, file unchanged.", fusionPath.c_str(),
                 ErrorText(error).c_str());
    return TUNE_ERR_FILE;
  }
  return TUNE_OK;
}

}  // namespace vemra
