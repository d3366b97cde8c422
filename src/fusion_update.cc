#include "fusion_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "log.h"
#include "vemra/gradient_split_tune.h"

namespace vemra {
namespace {

using Json = nlohmann::json;

// The update is a step of the entry point, so its lines carry that name.
constexpr const char *kLogFunction = "VemraGradientFusionTune";
constexpr size_t kPlaceholderLength = 5;
constexpr mode_t kPermissionBits = 07777;
constexpr size_t kReadChunk = 64 * 1024;

FileOps &ActiveOps() {
  static FileOps ops = SystemFileOps();
  return ops;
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

// False with errno set when the file cannot be opened or read.
bool ReadWholeFile(const std::string &path, std::string *content) {
  Fd fd(ActiveOps().open(path.c_str(), O_RDONLY | O_NOCTTY));
  if (!fd.valid()) return false;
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
// after the value fails the read, so that the rewrite cannot drop it. Every
// exception of the read and the parse means "unreadable".
bool LoadDocument(const std::string &path, std::string *bytes, Json *document) {
  try {
    if (!ReadWholeFile(path, bytes)) return false;
    *document = Json::parse(*bytes);
    return true;
  } catch (...) {
    return false;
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

// Gives both arrays to every entry that waits and that the request chooses:
// an entry waits while its "gradientTime" or else "gradientSize" holds the
// placeholder, or, on a retune, whenever it has a "modelvalue". Other entries
// stay as they are. Raises the JSON library's type error for a top level that
// is not an array (or empty), and for an entry or a "modelvalue" that is
// neither an object nor null.
void PatchWaitingEntries(Json &document, const Json &time_array, const Json &size_array,
                         const UpdateRequest &request, UpdateReport *report) {
  const Json placeholder(std::vector<uint64_t>(kPlaceholderLength, 0));
  const int count = static_cast<int>(document.size());
  for (int i = 0; i < count; ++i) {
    const auto index = static_cast<Json::size_type>(i);
    const Json &entry = std::as_const(document)[index];
    const Json *model_value = FindMember(entry, "modelvalue");
    EntryReport state;
    state.position = index;
    state.selected = IsSelected(entry, request, &state.modelName);
    bool waiting = false;
    if (model_value != nullptr) {
      const Json *time = FindMember(*model_value, "gradientTime");
      const Json *size = FindMember(*model_value, "gradientSize");
      state.timeWasPlaceholder = IsPlaceholder(time, placeholder);
      state.sizeWasPlaceholder = IsPlaceholder(size, placeholder);
      waiting = request.retune || state.timeWasPlaceholder || state.sizeWasPlaceholder;
      if (report != nullptr) {
        state.timeBefore = CompactText(time);
        state.sizeBefore = CompactText(size);
      }
    }
    if (waiting && state.selected) {
      Json &target = document[index]["modelvalue"];
      target["gradientTime"] = time_array;
      target["gradientSize"] = size_array;
      state.patched = true;
    }
    if (report != nullptr) report->entries.push_back(std::move(state));
  }
}

// 0, or the errno of the failing pwrite(); a write that makes no progress
// counts as EIO.
int WriteAll(int fd, const std::string &content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t count = ActiveOps().pwrite(fd, content.data() + done, content.size() - done,
                                             static_cast<off_t>(done));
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

// Makes a completed rename durable. The file already holds its new content
// when this runs, so a failure here is not a failed write.
void SyncDirectory(const std::string &directory) {
  Fd fd(ActiveOps().open(directory.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.valid()) ActiveOps().fsync(fd.get());
}

// Gives the file at `path` the content `content`. Returns 0, or the errno of
// the first failing call; the file then holds `previous`, its bytes before
// the call.
int ReplaceContent(const std::string &path, const std::string &content,
                   const std::string &previous) {
  // The replacement goes beside the file itself, so that a link stays a link
  // and the rename cannot cross file systems.
  char resolved[PATH_MAX];
  if (ActiveOps().realpath(path.c_str(), resolved) == nullptr) return errno;
  const std::string real_path = resolved;
  // Opening the file for writing tests the file's own permission bits, which
  // a rename through a writable directory would overrule.
  Fd target(ActiveOps().open(real_path.c_str(), O_WRONLY | O_NOCTTY));
  if (!target.valid()) return errno;
  struct stat old;
  if (ActiveOps().fstat(target.get(), &old) != 0) return errno;

  const size_t slash = real_path.rfind('/');
  const std::string directory = slash == 0 ? "/" : real_path.substr(0, slash);
  std::string temp_path =
      real_path.substr(0, slash + 1) + "." + real_path.substr(slash + 1) + ".XXXXXX";
  Fd temp(ActiveOps().mkstemp(&temp_path[0]));
  if (!temp.valid()) return RewriteInPlace(target.get(), content, previous);
  TempFileRemover remover(temp_path);
  if (const int error = FillReplacement(temp.get(), old, content)) return error;
  if (const int error = temp.Close()) return error;
  if (ActiveOps().rename(temp_path.c_str(), real_path.c_str()) != 0) {
    const int error = errno;
    // A sticky directory refuses to replace another owner's file that this
    // process may still write.
    if (error != EPERM && error != EACCES) return error;
    return RewriteInPlace(target.get(), content, previous);
  }
  remover.Disarm();
  SyncDirectory(directory);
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
  };
  return ops;
}

FileOps SetFileOps(const FileOps &ops) { return std::exchange(ActiveOps(), ops); }

int UpdateFusionLibrary(const std::string &fusionPath, const std::vector<uint64_t> &time,
                        const std::vector<uint64_t> &size) {
  return UpdateFusionLibrary(fusionPath, time, size, UpdateRequest(), nullptr);
}

int UpdateFusionLibrary(const std::string &fusionPath, const std::vector<uint64_t> &time,
                        const std::vector<uint64_t> &size, const UpdateRequest &request,
                        UpdateReport *report) {
  std::string previous;
  Json document;
  if (!LoadDocument(fusionPath, &previous, &document)) {
    VEMRA_LOG_AS(platform::kLogError, kLogFunction,
                 "[Read][File]load file[%s] to json fail. please check json file!",
                 fusionPath.c_str());
    return TUNE_ERR_FILE;
  }
  try {
    PatchWaitingEntries(document, Json(time), Json(size), request, report);
  } catch (const Json::type_error &error) {
    VEMRA_LOG_AS(platform::kLogError, kLogFunction,
                 "[Read][File]file[%s] is not a gradient fusion library: %s", fusionPath.c_str(),
                 error.what());
    return TUNE_ERR_FILE;
  }
  if (request.dryRun) return TUNE_OK;
  int error;
  {
    const WriteGuard guard(request.writeGuard);
    error = ReplaceContent(fusionPath, document.dump(), previous);
  }
  if (error != 0) {
    VEMRA_LOG_AS(platform::kLogError, kLogFunction,
                 "[Write][File]write file[%s] fail: %s, file unchanged.", fusionPath.c_str(),
                 ErrorText(error).c_str());
    return TUNE_ERR_FILE;
  }
  return TUNE_OK;
}

}  // namespace vemra
