// The rewrite of the fusion library file seen from outside the process that
// makes it: a child killed at any moment leaves the old or the new content,
// never a torn file, and nothing that the next update does not remove;
// overlapping updates run one after the other, so exactly one patches the
// waiting entries and a reader sees one whole document at every moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/fusion_update.h"
#include "tests/support/temp_dir.h"
#include "vemra/gradient_split_tune.h"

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

int OpenatThenTell(int directory_fd, const char *path, int flags, mode_t mode) {
  const int fd = g_system_ops.openat(directory_fd, path, flags, mode);
  const char byte = 'w';
  if (write(g_writing_fd, &byte, 1) != 1) _exit(100);
  return fd;
}

struct WatchedUpdate {
  pid_t pid = -1;
  int writing = -1;  // read end of the pipe; closed by WaitUntilWriting
};

// Starts a child that updates the file and says, through `writing`, when it
// makes its temporary file: everything before that only reads, and removes
// what an earlier killed update left.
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
    ops.openat = OpenatThenTell;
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
  // Kills that fell between the naming of the new file and its rename: they
  // leave that name until the next update removes it.
  int named_left = 0;
  int left_at_end = 0;   // names beside the file after a last, whole update
  char fault[512] = "";  // empty while every kill left a whole file
};

// Starts `kills` updates of the file at `path`, alone in its directory, and
// kills each at a random moment of its writing. Only the writing can tear the
// file, so the moments run from the temporary file to a little after the
// child's end (timed here first: it varies with the machine and the build).
// What a kill leaves stays for the next update to remove.
// Free of gtest assertions, so that a worker process can run it.
KillTally KillUpdates(const std::string &path, const std::string &old_content,
                      const std::string &new_content, int kills, unsigned seed) {
  KillTally tally;
  const auto fail = [&tally](const std::string &fault) {
    std::snprintf(tally.fault, sizeof tally.fault, "%s", fault.c_str());
    return tally;
  };
  const std::string dir = path.substr(0, path.rfind('/'));
  const auto others = [&dir]() {
    std::set<std::string> names = vemra_test::DirectoryEntries(dir);
    names.erase(kFileName);
    return names;
  };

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
    // The update removed what the kill before left, so at most its own name
    // can be here.
    const std::set<std::string> left = others();
    if (left.size() > 1 ||
        (left.size() == 1 && !vemra::IsTemporaryName(kFileName, *left.begin()))) {
      return fail("a kill left " + std::to_string(left.size()) + " files, first " + *left.begin());
    }
    tally.named_left += static_cast<int>(left.size());
  }
  if (Wait(StartUpdate(path, kTimeA, kSizeA)) != TUNE_OK) return fail("the last update failed");
  tally.left_at_end = static_cast<int>(others().size());
  return tally;
}

// A count from the environment, for longer runs than the suite's.
int CountFromEnvironment(const char *name, int fallback) {
  const char *text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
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

TEST_F(FusionUpdateReliabilityTest, KilledUpdateLeavesOldOrNewContentAndNoLitter) {
  const std::string old_content = FusionLibrary(6000);  // about 1 MB
  const std::string new_content = UpdatedContent(old_content, kTimeA, kSizeA);
  ASSERT_NE(new_content, old_content);

  // Kills shared among workers that run side by side: 200 here,
  // VEMRA_KILLS in a longer run (scripts/crash-kill.sh).
  constexpr int kWorkers = 4;
  const int kills = CountFromEnvironment("VEMRA_KILLS", 200);
  const unsigned seed = static_cast<unsigned>(
      CountFromEnvironment("VEMRA_KILL_SEED", static_cast<int>(std::random_device{}() >> 1)));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<std::pair<pid_t, int>> workers;  // pid, read end of its report
  for (int w = 0; w < kWorkers; ++w) {
    const std::string path = bank_.MakeDir("worker" + std::to_string(w)) + "/" + kFileName;
    const int share = kills / kWorkers + (w < kills % kWorkers ? 1 : 0);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const KillTally tally = KillUpdates(path, old_content, new_content, share, seed + w);
      _exit(write(fds[1], &tally, sizeof tally) == sizeof tally ? 0 : 1);
    }
    close(fds[1]);
    workers.emplace_back(pid, fds[0]);
  }

  KillTally total;
  for (const auto &[pid, report] : workers) {
    KillTally tally;
    const bool reported = read(report, &tally, sizeof tally) == sizeof tally;
    close(report);
    EXPECT_EQ(Wait(pid), 0);
    ASSERT_TRUE(reported) << "a worker ended without its report";
    EXPECT_STREQ(tally.fault, "");
    total.kept_old += tally.kept_old;
    total.became_new += tally.became_new;
    total.named_left += tally.named_left;
    total.left_at_end += tally.left_at_end;
  }
  std::printf(
      "%d kills: %d kept the old content, %d the new, 0 torn; %d left a named file "
      "that the next update removed; %d files left after the last update\n",
      kills, total.kept_old, total.became_new, total.named_left, total.left_at_end);
  // Both outcomes show that the kills fell before and after the replacement.
  EXPECT_GT(total.kept_old, 0);
  EXPECT_GT(total.became_new, 0);
  EXPECT_EQ(total.left_at_end, 0);
}

// Processes that wait on one pipe and start together when it closes.
class StartingGate {
 public:
  StartingGate() { ok_ = pipe2(fds_, O_CLOEXEC) == 0; }
  ~StartingGate() { Open(); }
  bool ok() const { return ok_; }
  // In a child: blocks until the gate opens.
  void Pass() {
    close(fds_[1]);
    char byte;
    while (read(fds_[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  void Open() {
    if (fds_[1] >= 0) close(std::exchange(fds_[1], -1));
    if (fds_[0] >= 0) close(std::exchange(fds_[0], -1));
  }

 private:
  int fds_[2] = {-1, -1};
  bool ok_ = false;
};

constexpr int kPatchedExit = 10;

TEST_F(FusionUpdateReliabilityTest, OverlappingUpdatesRunOneAfterTheOther) {
  constexpr int kRuns = 8;
  const std::string old_content = FusionLibrary(1500);
  // Each run brings arrays of its own, so the file shows whose patch it holds.
  std::vector<std::vector<uint64_t>> times;
  std::vector<std::string> patched_by;
  for (int r = 0; r < kRuns; ++r) {
    times.push_back({uint64_t(100 + r), 45, 30});
    patched_by.push_back(UpdatedContent(old_content, times.back(), kSizeA));
  }

  const std::string path = bank_.Write(kFileName, old_content);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    vemra_test::WriteFile(path, old_content);
    StartingGate gate;
    ASSERT_TRUE(gate.ok());
    std::array<pid_t, kRuns> runs;
    for (int r = 0; r < kRuns; ++r) {
      runs[r] = fork();
      ASSERT_GE(runs[r], 0);
      if (runs[r] == 0) {
        gate.Pass();
        vemra::UpdateReport report;
        const int code =
            vemra::UpdateFusionLibrary(path, times[r], kSizeA, vemra::UpdateRequest(), &report);
        bool patched = false;
        for (const vemra::EntryReport &entry : report.entries) patched |= entry.patched;
        _exit(code == TUNE_OK && patched ? kPatchedExit : code);
      }
    }
    gate.Open();
    // Readers during the updates see a whole document at every moment.
    std::array<int, kRuns> codes;
    codes.fill(-2);
    for (bool running = true; running;) {
      running = false;
      for (int r = 0; r < kRuns; ++r) running |= !Reaped(runs[r], &codes[r]);
      const std::string seen = vemra_test::ReadFile(path);
      ASSERT_TRUE(seen == old_content ||
                  std::find(patched_by.begin(), patched_by.end(), seen) != patched_by.end())
          << "a reader saw " << seen.size() << " bytes, parses: " << json::accept(seen);
    }

    // Every run succeeds; the first to take the lock patches, and the others
    // find nothing waiting and leave its result.
    int patching = -1;
    for (int r = 0; r < kRuns; ++r) {
      if (codes[r] == kPatchedExit) {
        EXPECT_EQ(patching, -1) << "runs " << patching << " and " << r << " both patched";
        patching = r;
      } else {
        EXPECT_EQ(codes[r], TUNE_OK) << "run " << r;
      }
    }
    ASSERT_NE(patching, -1) << "no run patched";
    EXPECT_EQ(vemra_test::ReadFile(path), patched_by[patching]);
    EXPECT_EQ(vemra_test::DirectoryEntries(bank_.path()), std::set<std::string>{kFileName});
  }
}

}  // namespace
