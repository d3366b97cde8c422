#include "tools/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vemra {
namespace tools {
namespace {

constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// What InstallSignalCleanup() changes.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

// What the handlers remove, set before the things exist: removing what does
// not exist yet is harmless. g_armed tells the handler the paths are whole.
char g_file[PATH_MAX];
char g_directory[PATH_MAX];
volatile sig_atomic_t g_armed = 0;

void RemoveTemporary() {
  if (!g_armed) return;
  unlink(g_file);
  rmdir(g_directory);
}

// Only async-signal-safe calls: unlink, rmdir, sigaction and raise. The
// signal is blocked while the handler runs, so the raised one is delivered,
// with the default action, once the handler returns.
void OnSignal(int signal_number) {
  const int saved_errno = errno;
  RemoveTemporary();
  g_armed = 0;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  raise(signal_number);
  errno = saved_errno;
}

sigset_t HandledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kHandled) sigaddset(&set, signal_number);
  return set;
}

bool CopyPath(char *target, const std::string &path) {
  if (path.size() >= PATH_MAX) return false;
  std::memcpy(target, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

namespace {

// With only_default, a signal that the process handles or ignores itself
// keeps its disposition.
void InstallHandlers(bool only_default) {
  // A file size limit (ulimit -f) makes a write fail with EFBIG, which the
  // writer reports and cleans up after, instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);
  for (const int signal_number : kHandled) {
    struct sigaction old;
    if (sigaction(signal_number, nullptr, &old) != 0) continue;
    if (only_default && old.sa_handler != SIG_DFL) continue;
    if (old.sa_handler == SIG_IGN && (signal_number == SIGINT || signal_number == SIGHUP)) {
      continue;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    action.sa_mask = HandledSet();
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

void InstallSignalCleanup() { InstallHandlers(false); }

static_assert(sizeof kCleanupSignals / sizeof kCleanupSignals[0] == 5,
              "ScopedSignalCleanup keeps one disposition per signal");

ScopedSignalCleanup::ScopedSignalCleanup() {
  for (int i = 0; i < kSignals; ++i) {
    saved_[i] = sigaction(kCleanupSignals[i], nullptr, &previous_[i]) == 0;
  }
  InstallHandlers(true);
}

ScopedSignalCleanup::~ScopedSignalCleanup() {
  for (int i = 0; i < kSignals; ++i) {
    if (saved_[i]) sigaction(kCleanupSignals[i], &previous_[i], nullptr);
  }
}

TempFile::~TempFile() { Remove(); }

std::string TempFile::Create(const std::string &name, const std::string &content,
                             std::string *error) {
  Remove();
  const char *tmpdir = std::getenv("TMPDIR");
  std::string directory = (tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp");
  directory += "/vemra-tune.XXXXXX";
  const std::string file_suffix = "/" + name;
  if (directory.size() + file_suffix.size() >= PATH_MAX) {
    *error = std::strerror(ENAMETOOLONG);
    return "";
  }
  {
    // The handlers must not see the paths half-written.
    SignalDelay delay;
    if (mkdtemp(&directory[0]) == nullptr) {
      *error = std::strerror(errno);
      return "";
    }
    CopyPath(g_directory, directory);
    CopyPath(g_file, directory + file_suffix);
    g_armed = 1;
    created_ = true;
  }
  const int fd = open(g_file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  for (size_t done = 0; written && done < content.size();) {
    const ssize_t count = write(fd, content.data() + done, content.size() - done);
    if (count > 0) {
      done += static_cast<size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      written = false;
    }
  }
  if (!written) *error = std::strerror(errno != 0 ? errno : EIO);
  if (fd >= 0 && close(fd) != 0 && written) {
    *error = std::strerror(errno);
    written = false;
  }
  if (!written) {
    Remove();
    return "";
  }
  return directory;
}

void TempFile::Remove() {
  if (!created_) return;
  SignalDelay delay;
  RemoveTemporary();
  g_armed = 0;
  created_ = false;
}

void HoldSignals(bool hold) {
  static sigset_t previous;
  const sigset_t set = HandledSet();
  if (hold) {
    sigprocmask(SIG_BLOCK, &set, &previous);
  } else {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
  }
}

SignalDelay::SignalDelay() {
  const sigset_t set = HandledSet();
  sigprocmask(SIG_BLOCK, &set, &previous_);
}

SignalDelay::~SignalDelay() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace tools
}  // namespace vemra
