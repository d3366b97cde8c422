/*
 * Runs Chromium as a child process and exchanges NUL-ended JSON messages with it over two pipes.
 * Start() forks the child and proves the link with one Call() before it reports success. Call()
 * and WaitFor() both read through Receive() and so share one incoming stream: whichever is reading
 * stores the events it meets in events_, and only Call() hands out answers. Nothing is read
 * between calls and no lock is held, so one thread at a time may use a Browser. Stop() ends the
 * child and also runs from the destructor.
 */
#include "tests/browser/cdp_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vemra_test {
namespace {

// How long the browser may stay silent before a wait gives up: a guard
// against a hung browser, far above what any answer takes.
constexpr int kSilenceMs = 60000;

bool IsExecutable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace

std::string Browser::Find() {
  // A non-empty VEMRA_CHROMIUM is final: when it names nothing executable the result is empty and
  // PATH is not tried.
  if (const char *given = std::getenv("VEMRA_CHROMIUM"); given && *given) {
    return IsExecutable(given) ? given : "";
  }
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t begin = 0;
  // With "/a:/b" the entries end at 2 and 5, then begin becomes 6, past the size, which ends the
  // loop. An empty entry has end == begin and is passed over.
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(begin, end - begin) + "/chromium";
    if (end > begin && IsExecutable(candidate)) return candidate;
    begin = end + 1;
  }
  return "";
}

Browser::~Browser() { Stop(); }

bool Browser::Start(const std::string &executable, const std::string &profile_dir,
                    std::string *error) {
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> args = {executable,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-default-apps",
                                   "--disable-extensions",
                                   "--hide-scrollbars",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile_dir};
  // The sandbox cannot start as root; anyone else keeps it.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  std::vector<char *> argv;
  // argv points into the strings of args, so args must not change between here and execv().
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string log = profile_dir + "/chromium.log";

  pid_ = fork();
  if (pid_ < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    // Moved out of the way first: a pipe end may already be 3 or 4.
    const int in = fcntl(to[0], F_DUPFD_CLOEXEC, 10);
    const int out = fcntl(from[1], F_DUPFD_CLOEXEC, 10);
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Descriptors made by dup2() lack the close-on-exec flag, so 0 to 4 survive execv() while the
    // O_CLOEXEC originals close.
    if (in < 0 || out < 0 || err < 0 || null < 0 || dup2(in, 3) < 0 || dup2(out, 4) < 0 ||
        dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0) {
      _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent gives up the child's ends. If it kept from[1] open, read() would not report end of
  // file when the browser dies, and Receive() would sit out kSilenceMs.
  close(to[0]);
  close(from[1]);
  to_browser_ = to[1];
  from_browser_ = from[0];
  const nlohmann::json version = Call("Browser.getVersion");
  if (!version.contains("result")) {
    *error = "the browser did not answer (see " + log + ")";
    Stop();
    return false;
  }
  return true;
}

bool Browser::Send(const nlohmann::json &message) {
  // dump() escapes control characters, so the NUL added here is the only one and marks the
  // message's end.
  const std::string text = message.dump() + '\0';
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(to_browser_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Browser::Receive(nlohmann::json *message) {
  for (;;) {
    // One read may bring several messages or part of one. Given "A\0B", A is returned and B stays
    // in buffer_ until a later read brings its NUL.
    const size_t end = buffer_.find('\0');
    if (end != std::string::npos) {
      *message = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
      buffer_.erase(0, end + 1);
      return !message->is_discarded();
    }
    pollfd waiting = {from_browser_, POLLIN, 0};
    const int ready = poll(&waiting, 1, kSilenceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = read(from_browser_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

nlohmann::json Browser::Call(const std::string &method, const nlohmann::json &params,
                             const std::string &session) {
  if (to_browser_ < 0) return {{"error", "the browser is not running"}};
  const int id = next_id_++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  if (!Send(message)) return {{"error", "cannot send " + method}};
  for (;;) {
    nlohmann::json answer;
    if (!Receive(&answer)) return {{"error", "no answer to " + method}};
    if (answer.contains("id")) {
      if (answer["id"] == id) return answer;
      continue;
    }
    events_.push_back(std::move(answer));
  }
}

// Matched events stay in events_, so the same event matches again from the same `from`. To wait
// for a new one, pass events().size() taken before the action that causes it.
bool Browser::WaitFor(const std::string &method, const std::string &session, size_t from) {
  const auto matches = [&](const nlohmann::json &event) {
    return event.value("method", "") == method && event.value("sessionId", "") == session;
  };
  for (size_t i = from; i < events_.size(); ++i) {
    if (matches(events_[i])) return true;
  }
  for (;;) {
    nlohmann::json event;
    if (!Receive(&event)) return false;
    if (event.contains("id")) continue;
    events_.push_back(std::move(event));
    if (matches(events_.back())) return true;
  }
}

void Browser::Stop() {
  if (pid_ <= 0) return;
  if (to_browser_ >= 0) {
    nlohmann::json message = {{"id", next_id_++}, {"method", "Browser.close"}, {"params", {}}};
    Send(message);
    close(to_browser_);
    to_browser_ = -1;
  }
  int status;
  bool gone = false;
  // 100 tries 50 ms apart give the browser about 5 s to exit; after that SIGKILL ends it and a
  // blocking waitpid() reaps it.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!gone) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  if (from_browser_ >= 0) close(from_browser_);
  from_browser_ = -1;
  pid_ = -1;
}

}  // namespace vemra_test
