// Runs a call of the library in a child process that a hang or a crash
// cannot take the test with it: the child is killed by SIGALRM after a few
// seconds, and its result code and captured log messages come back through
// a pipe.
#ifndef VEMRA_TESTS_SUPPORT_CHILD_RUN_H_
#define VEMRA_TESTS_SUPPORT_CHILD_RUN_H_

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace vemra_test {

// What a call made in a child process returned and wrote.
struct ChildRun {
  bool ended = false;  // exited normally; false when killed (a hang or a crash)
  int status = 0;      // wait status when it did not end
  int code = -1;
  std::vector<std::string> messages;
};

// Runs `call` in a child that is killed by SIGALRM after a few seconds, so
// that a call that blocks fails the test instead of hanging the suite.
inline ChildRun RunInChild(const std::function<int()> &call) {
  ChildRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(10);
    vemra_test::LogCapture::Get().Reset();
    std::ostringstream out;
    out << call() << '\n';
    for (const vemra_test::LogLine &line : vemra_test::LogCapture::Get().lines()) {
      out << line.Message() << '\n';
    }
    const std::string text = out.str();
    _exit(write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t count;
  while ((count = read(fds[0], buffer, sizeof buffer)) != 0) {
    if (count > 0) text.append(buffer, static_cast<size_t>(count));
    if (count < 0 && errno != EINTR) break;
  }
  close(fds[0]);
  waitpid(pid, &run.status, 0);
  run.ended = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
  std::istringstream lines(text);
  std::string line;
  if (run.ended && std::getline(lines, line)) {
    run.code = std::atoi(line.c_str());
    while (std::getline(lines, line)) run.messages.push_back(line);
  }
  return run;
}

}  // namespace vemra_test

#endif  // VEMRA_TESTS_SUPPORT_CHILD_RUN_H_
