// The tool's one temporary thing, the copy of a summary that the library
// reads in place of the user's (mended, or made from a trace), and its
// removal on every way out: a normal return, an error, and SIGINT, SIGTERM,
// SIGHUP or SIGPIPE (the handlers remove it and then end the process by the
// same signal, as if no handler had been there).
#ifndef VEMRA_TOOLS_BASE_PROCESS_H_
#define VEMRA_TOOLS_BASE_PROCESS_H_

#include <signal.h>

#include <string>

namespace vemra {
namespace tools {

// Installs the handlers, and ignores SIGXFSZ. SIGINT and SIGHUP keep being
// ignored when the process was started with them ignored.
void InstallSignalCleanup();

// The handlers for a run inside a process with handlers of its own: only
// the signals that would end the process as they are (SIG_DFL) get them; a
// signal the process handles (an interpreter's SIGINT) keeps its handler,
// which acts as before, and the run's temporary file goes with the run. The
// dispositions found (of SIGXFSZ too) are put back at the end.
class ScopedSignalCleanup {
 public:
  ScopedSignalCleanup();
  ~ScopedSignalCleanup();
  ScopedSignalCleanup(const ScopedSignalCleanup &) = delete;
  ScopedSignalCleanup &operator=(const ScopedSignalCleanup &) = delete;

 private:
  static constexpr int kSignals = 5;
  struct sigaction previous_[kSignals];
  bool saved_[kSignals] = {};
};

// A temporary directory (below TMPDIR, else /tmp) holding one file. At most
// one exists at a time: the signal handlers know only one.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  // Creates the directory and writes `content` to `name` in it. Returns the
  // directory, or empty with *error set.
  std::string Create(const std::string &name, const std::string &content, std::string *error);
  void Remove();

 private:
  bool created_ = false;
};

// Holds the handled signals back from HoldSignals(true) to
// HoldSignals(false); fits UpdateRequest::writeGuard.
void HoldSignals(bool hold);

// Holds the handled signals back while alive, so that a write of the user's
// file is not cut off between its steps; a signal that came meanwhile acts
// when this ends.
class SignalDelay {
 public:
  SignalDelay();
  ~SignalDelay();
  SignalDelay(const SignalDelay &) = delete;
  SignalDelay &operator=(const SignalDelay &) = delete;

 private:
  sigset_t previous_;
};

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_BASE_PROCESS_H_
