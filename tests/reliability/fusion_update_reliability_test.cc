// The rewrite of the fusion library file seen from outside the process that
// makes it: a child killed at any moment leaves the old or the new content,
// never a torn file, and overlapping updates leave one whole document that a
// reader can parse at every moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fusion_update.h"
#include "vemra/gradient_split_tune.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kFileName[] = "SOC910_gradient_fusion.json";

// An array of `entries` tuning entries, every third one waiting; about 170
// bytes per entry.
std::string FusionLibrary(int entries) {
  json library = json::array();
  for (int i = 0; i < entries; ++i) {
    const bool waiting = i % 3 == 0;
    json model;
    model["gradientTime"] = waiting ? std::vector<uint64_t>(5, 0)
                                    : std::vector<uint64_t>{uint64_t(1000 + i), 52, 37, 4};
    model["gradientSize"] = waiting ? std::vector<uint64_t>(5, 0)
                                    : std::vector<uint64_t>{uint64_t(4096 * i), 1024, 512, 8};
    model["segment"] = {i % 7, i % 11};
    library.push_back({{"modelname", "model-" + std::to_string(i)},
                       {"modelvalue", model},
                       {"note", "entry kept by the tuning bank"}});
  }
  return library.dump();
}

const std::vector<uint64_t> kTimeA = {120, 45, 30};
const std::vector<uint64_t> kSizeA = {4096, 1024, 512};
const std::vector<uint64_t> kTimeB = {7, 8, 9, 10};
const std::vector<uint64_t> kSizeB = {1, 2, 3, 4};

// Starts a child that updates the file and exits with the update's code.
pid_t StartUpdate(const std::string &path, const std::vector<uint64_t> &time,
                  const std::vector<uint64_t> &size) {
  const pid_t pid = fork();
  if (pid == 0) _exit(vemra::UpdateFusionLibrary(path, time, size));
  return pid;
}

// In a child: the system's calls, and the pipe that hears when the update
// starts to write its new content.
vemra::FileOps g_system_ops;
int g_writing_fd = -1;

int MkstempThenTell(char *path_template) {
  const int fd = g_system_ops.mkstemp(path_template);
  const char byte = 'w';
  if (write(g_writing_fd, &byte, 1) != 1) _exit(100);
  return fd;
}

struct WatchedUpdate {
  pid_t pid = -1;
  int writing = -1;  // read end of the pipe; closed by WaitUntilWriting
};

// Starts a child that updates the file and says, through `writing`, when it
// makes its temporary file: everything before that only reads.
WatchedUpdate StartWatchedUpdate(const std::string &path, const std::vector<uint64_t> &time,
                                 const std::vector<uint64_t> &size) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_writing_fd = fds[1];
    g_system_ops = vemra::SystemFileOps();
    vemra::FileOps ops = g_system_ops;
    ops.mkstemp = MkstempThenTell;
    vemra::SetFileOps(ops);
    _exit(vemra::UpdateFusionLibrary(path, time, size));
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// Blocks until the child starts to write; false when it ended without.
bool WaitUntilWriting(WatchedUpdate &update) {
  char byte;
  ssize_t n;
  do {
    n = read(update.writing, &byte, 1);
  } while (n < 0 && errno == EINTR);
  close(update.writing);
  update.writing = -1;
  return n == 1;
}

// The child's exit code, or -1 when it did not exit normally.
int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the child has ended, without waiting; once it has, *code holds
// what Wait() would return.
bool Reaped(pid_t pid, int *code) {
  if (*code != -2) return true;
  int status = 0;
  const pid_t done = waitpid(pid, &status, WNOHANG);
  if (done == 0) return false;
  *code = done == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

// What one worker saw. Plain data: it crosses a pipe.
struct KillTally {
  int kept_old = 0;
  int became_new = 0;
  char fault[512] = "";  // empty while every kill left a whole file
};

// Starts `kills` updates of the file at `path`, alone in its directory, and
// kills each at a random moment of its writing. Only the writing can tear the
// file, so the moments run from the temporary file to a little after the
// child's end (timed here first: it varies with the machine and the build).
// Free of gtest assertions, so that a worker process can run it.
KillTally KillUpdates(const std::string &path, const std::string &old_content,
                      const std::string &new_content, int kills, unsigned seed) {
  KillTally tally;
  const auto fail = [&tally](const std::string &fault) {
    std::snprintf(tally.fault, sizeof tally.fault, "%s", fault.c_str());
    return tally;
  };
  const std::string dir = path.substr(0, path.rfind('/'));

  Clock::duration longest{};
  for (int i = 0; i < 3; ++i) {
    vemra_test::WriteFile(path, old_content);
    WatchedUpdate update = StartWatchedUpdate(path, kTimeA, kSizeA);
    if (!WaitUntilWriting(update)) return fail("an undisturbed update made no temporary file");
    const Clock::time_point start = Clock::now();
    if (Wait(update.pid) != TUNE_OK) return fail("an undisturbed update failed");
    longest = std::max(longest, Clock::now() - start);
  }
  const long span_us = std::chrono::duration_cast<std::chrono::microseconds>(longest).count();

  // Three kills in four fall early, where the bytes go out (log-uniform from
  // 1 us); the rest anywhere up to a little after the child's end.
  const long limit_us = std::max(2L, span_us + span_us / 4);
  std::mt19937 random(seed);
  std::bernoulli_distribution early(0.75);
  std::uniform_real_distribution<double> log_delay_us(0, std::log(static_cast<double>(limit_us)));
  std::uniform_int_distribution<long> delay_us(0, limit_us);
  vemra_test::WriteFile(path, old_content);
  for (int kill_count = 0; kill_count < kills; ++kill_count) {
    const long delay =
        early(random) ? std::lround(std::exp(log_delay_us(random))) : delay_us(random);
    WatchedUpdate update = StartWatchedUpdate(path, kTimeA, kSizeA);
    if (update.pid <= 0) return fail("fork failed");
    if (!WaitUntilWriting(update)) return fail("an update made no temporary file");
    const timespec pause = {delay / 1000000, (delay % 1000000) * 1000};
    nanosleep(&pause, nullptr);
    kill(update.pid, SIGKILL);
    Wait(update.pid);

    const std::string content = vemra_test::ReadFile(path);
    if (content == old_content) {
      ++tally.kept_old;
    } else if (content == new_content) {
      ++tally.became_new;
      vemra_test::WriteFile(path, old_content);
    } else {
      return fail("torn file after a kill " + std::to_string(delay) + " us into " +
                  std::to_string(span_us) + " us of writing: " + std::to_string(content.size()) +
                  " bytes, parses: " + (json::accept(content) ? "yes" : "no"));
    }
    // A killed update cannot remove its temporary file.
    for (const std::string &name : vemra_test::DirectoryEntries(dir)) {
      if (name != kFileName) std::remove((dir + "/" + name).c_str());
    }
  }
  return tally;
}

class FusionUpdateReliabilityTest : public ::testing::Test {
 protected:
  // The bytes an undisturbed update turns `old_content` into.
  std::string UpdatedContent(const std::string &old_content, const std::vector<uint64_t> &time,
                             const std::vector<uint64_t> &size) {
    const std::string path = scratch_.Write(kFileName, old_content);
    EXPECT_EQ(Wait(StartUpdate(path, time, size)), TUNE_OK);
    return vemra_test::ReadFile(path);
  }

  vemra_test::TempDir scratch_;
  vemra_test::TempDir bank_;
};

TEST_F(FusionUpdateReliabilityTest, KilledUpdateLeavesOldOrNewContent) {
  const std::string old_content = FusionLibrary(6000);  // about 1 MB
  const std::string new_content = UpdatedContent(old_content, kTimeA, kSizeA);
  ASSERT_NE(new_content, old_content);

  // 200 kills shared among workers that run side by side.
  constexpr int kWorkers = 4;
  constexpr int kKillsPerWorker = 50;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<std::pair<pid_t, int>> workers;  // pid, read end of its report
  for (int w = 0; w < kWorkers; ++w) {
    const std::string path = bank_.MakeDir("worker" + std::to_string(w)) + "/" + kFileName;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const KillTally tally =
          KillUpdates(path, old_content, new_content, kKillsPerWorker, seed + w);
      _exit(write(fds[1], &tally, sizeof tally) == sizeof tally ? 0 : 1);
    }
    close(fds[1]);
    workers.emplace_back(pid, fds[0]);
  }

  int kept_old = 0;
  int became_new = 0;
  for (const auto &[pid, report] : workers) {
    KillTally tally;
    const bool reported = read(report, &tally, sizeof tally) == sizeof tally;
    close(report);
    EXPECT_EQ(Wait(pid), 0);
    ASSERT_TRUE(reported) << "a worker ended without its report";
    EXPECT_STREQ(tally.fault, "");
    kept_old += tally.kept_old;
    became_new += tally.became_new;
  }
  // Both outcomes show that the kills fell before and after the replacement.
  EXPECT_GT(kept_old, 0);
  EXPECT_GT(became_new, 0);
}

TEST_F(FusionUpdateReliabilityTest, OverlappingUpdatesLeaveOneWholeDocument) {
  const std::string old_content = FusionLibrary(1500);
  const std::string new_a = UpdatedContent(old_content, kTimeA, kSizeA);
  const std::string new_b = UpdatedContent(old_content, kTimeB, kSizeB);

  const std::string path = bank_.Write(kFileName, old_content);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    vemra_test::WriteFile(path, old_content);
    const pid_t a = StartUpdate(path, kTimeA, kSizeA);
    const pid_t b = StartUpdate(path, kTimeB, kSizeB);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Readers during the updates see a whole document at every moment.
    int code_a = -2;
    int code_b = -2;
    while (!Reaped(a, &code_a) | !Reaped(b, &code_b)) {
      const std::string seen = vemra_test::ReadFile(path);
      ASSERT_TRUE(seen == old_content || seen == new_a || seen == new_b)
          << "a reader saw " << seen.size() << " bytes, parses: " << json::accept(seen);
    }
    EXPECT_EQ(code_a, TUNE_OK);
    EXPECT_EQ(code_b, TUNE_OK);

    // The later rename wins; an update that read the other's result finds
    // nothing waiting and writes it back unchanged.
    const std::string final_content = vemra_test::ReadFile(path);
    EXPECT_TRUE(final_content == new_a || final_content == new_b)
        << final_content.size() << " bytes, parses: " << json::accept(final_content);
    EXPECT_EQ(vemra_test::DirectoryEntries(bank_.path()), std::set<std::string>{kFileName});
  }
}

}  // namespace
