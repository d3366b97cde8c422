// Files that a broken disk, a wrong path or a hostile neighbour can leave
// in the tune bank or the work directory: each is refused at once with an
// error line and left as it was. Also the directory lock that keeps
// overlapping updates apart, and the clean-up of what killed updates left.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "src/fusion_update.h"
#include "src/globals.h"
#include "tests/support/child_run.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "vemra/gradient_split_tune.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Loops = std::vector<std::vector<ProfilingMetric>>;

// The S1 prefix matches the VEMRA_SOC_VERSION that HostileFileTest sets; change both together, or
// the whole-run tests put their file where the entry point does not look.
constexpr const char *kFileName = "S1_gradient_fusion.json";
// Five zeros in gradientTime make the entry wait for an update, so an update that wrongly accepted
// the file would change its bytes.
const std::string kWaiting = R"([{"modelvalue":{"gradientTime":[0,0,0,0,0]}}])";
const std::string kPatched =
    R"([{"modelvalue":{"gradientSize":[4096,1024,512],"gradientTime":[120,45,30]}}])";
const std::vector<uint64_t> kTime = {120, 45, 30};
const std::vector<uint64_t> kSize = {4096, 1024, 512};

std::string ReadFailure(const std::string &path) {
  return "[Read][File]load file[" + path + "] to json fail. please check json file!";
}
// The 1000 is spelled out here, while the tests build their input from vemra::kMaxNesting, so a
// new bound needs a change in both places.
std::string TooDeep(const std::string &path) {
  return "[Read][File]file[" + path +
         "] is not a gradient fusion library: arrays and objects nested deeper than 1000 levels";
}

// Four loops with three gradients g0, g1, g2 of times 120, 45 and 30.
Loops FourLoops() {
  // Each time is the fourth field less the fifth field of the row before: 245 - 200 = 45 and 330 -
  // 300 = 30, while g0 keeps its 120.
  const std::vector<ProfilingMetric> loop = {
      {"m1", "g0", "TensorRedirect", 120, 200},
      {"m1", "g1", "TensorRedirect", 245, 300},
      {"m1", "g2", "TensorRedirect", 330, 400},
  };
  return Loops(4, loop);
}

using vemra_test::ScopedEnv;

bool IsFifo(const std::string &path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

// A whole run of the entry point against a work directory and a tune bank.
class HostileFileTest : public vemra_test::LogCaptureTest {
 protected:
  HostileFileTest()
      : soc_("VEMRA_SOC_VERSION", "S1"), bank_path_("TUNE_BANK_PATH", bank_.path().c_str()) {
    vemra_test::WriteFile(Summary(),
                          "graph_id,trace_node_name,group_name,data_type,gradient_size(byte)\n"
                          "m1,g0,grp,float32,4096\n"
                          "m1,g1,grp,float16,1024\n"
                          "m1,g2,grp,float16,512\n");
  }

  std::string Library() const { return bank_.Path(kFileName); }
  std::string Summary() const { return work_.Path("gradient_summary.csv"); }
  // A child process keeps a stack overflow or an endless wait in the code under test from taking
  // down the whole test program; tests therefore assert run.ended before they look at the exit
  // code.
  vemra_test::ChildRun Tune() {
    const std::string work = work_.path();
    return vemra_test::RunInChild([work] { return VemraGradientFusionTune(FourLoops(), work); });
  }

  vemra_test::TempDir work_;
  vemra_test::TempDir bank_;
  ScopedEnv soc_;
  // Declared after bank_ because members are initialised in declaration order and this one needs
  // the finished bank_.path().
  ScopedEnv bank_path_;
};

TEST_F(HostileFileTest, DeeplyNestedLibraryIsRefusedBeforeAnythingIsWritten) {
  constexpr int kDepth = 300000;
  // The brackets balance, so the text is valid JSON and only its depth can be the reason for
  // refusal. kWaiting.substr(1) drops the opening bracket, which makes the waiting entry the
  // second element of the same array.
  const std::string deep = R"([{"modelname":"deep","modelvalue":{"x":)" + std::string(kDepth, '[') +
                           std::string(kDepth, ']') + "}}," + kWaiting.substr(1);
  vemra_test::WriteFile(Library(), deep);
  const vemra_test::ChildRun run = Tune();
  ASSERT_TRUE(run.ended) << "wait status " << run.status;
  EXPECT_EQ(run.code, TUNE_ERR_FILE);
  ASSERT_FALSE(run.messages.empty());
  EXPECT_EQ(run.messages.back(), TooDeep(Library()));
  EXPECT_EQ(vemra_test::ReadFile(Library()), deep);
}

TEST_F(HostileFileTest, LibraryWithAZeroByteAfterTheValueIsRefused) {
  // The length is given because a "\0" literal would be read as an empty C string and add nothing.
  const std::string with_zero = kWaiting + std::string(1, '\0');
  vemra_test::WriteFile(Library(), with_zero);
  const vemra_test::ChildRun run = Tune();
  ASSERT_TRUE(run.ended) << "wait status " << run.status;
  EXPECT_EQ(run.code, TUNE_ERR_FILE);
  ASSERT_FALSE(run.messages.empty());
  EXPECT_EQ(run.messages.back(), ReadFailure(Library()));
  EXPECT_EQ(vemra_test::ReadFile(Library()), with_zero);
}

TEST_F(HostileFileTest, LibraryThatIsAFifoIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo(Library().c_str(), 0644), 0);  // no writer ever opens it
  // Opening a FIFO for reading normally blocks until a writer comes, so a plain open would never
  // return here.
  const vemra_test::ChildRun run = Tune();
  ASSERT_TRUE(run.ended) << "wait status " << run.status;
  EXPECT_EQ(run.code, TUNE_ERR_FILE);
  ASSERT_FALSE(run.messages.empty());
  EXPECT_EQ(run.messages.back(), ReadFailure(Library()));
  // The type is checked instead of the content, since reading the FIFO back would block the test
  // itself.
  EXPECT_TRUE(IsFifo(Library())) << "the FIFO was replaced";
  EXPECT_EQ(vemra_test::DirectoryEntries(bank_.path()), std::set<std::string>{kFileName});
}

TEST_F(HostileFileTest, SummaryThatIsAFifoEndsTheRunWithCodeOne) {
  vemra_test::WriteFile(Library(), kWaiting);
  ASSERT_EQ(unlink(Summary().c_str()), 0);
  ASSERT_EQ(mkfifo(Summary().c_str(), 0644), 0);
  const vemra_test::ChildRun run = Tune();
  ASSERT_TRUE(run.ended) << "wait status " << run.status;
  EXPECT_EQ(run.code, TUNE_ERR_INVALID);
  // Takes the last three messages, or fewer: with two messages the range starts at end() - 2, so
  // the matcher fails instead of the iterator running before begin().
  const std::vector<std::string> tail(run.messages.end() - std::min<size_t>(3, run.messages.size()),
                                      run.messages.end());
  EXPECT_THAT(tail,
              ElementsAre("open file:" + Summary() + " failed", "FileStreamRead failed, ret:3",
                          "[GradientFusionTune]GetGradientNode fail, ret 1"));
  EXPECT_TRUE(IsFifo(Summary()));
  EXPECT_EQ(vemra_test::ReadFile(Library()), kWaiting);
}

// The update on its own, in the test's process.
class FusionUpdateHostileTest : public vemra_test::LogCaptureTest {
 protected:
  int Update(const std::string &path, const vemra::UpdateRequest &request = {}) {
    return vemra::UpdateFusionLibrary(path, kTime, kSize, request, nullptr);
  }
  // Runs the update on `content` and expects it refused, with the nesting
  // line or the read-failure line.
  void ExpectRefused(const std::string &content, bool too_deep) {
    Log().Reset();
    const std::string path = dir_.Write(kFileName, content);
    EXPECT_EQ(Update(path), TUNE_ERR_FILE);
    EXPECT_EQ(vemra_test::ReadFile(path), content);
    // Both kinds of refusal return TUNE_ERR_FILE, so only this line tells them apart.
    EXPECT_THAT(Messages(), ElementsAre(too_deep ? TooDeep(path) : ReadFailure(path)));
  }

  vemra_test::TempDir dir_;
};

// [{"modelvalue":{"x":...}}] with arrays nested to `levels` in all.
std::string NestedTo(int levels, char open = '[', char close = ']') {
  // The outer array, the entry and its modelvalue already make three levels. For levels = 5, inner
  // is 2 and x becomes [[]], or {"a":{"a":1}} with braces.
  const int inner = levels - 3;
  std::string middle;
  for (int i = 0; i < inner; ++i) middle += open == '{' ? "{\"a\":" : std::string(1, open);
  // An object member needs a value, so the innermost brace gets a 1, which adds no level; an empty
  // array is valid as it is.
  middle += open == '{' ? "1" : "";
  for (int i = 0; i < inner; ++i) middle += close;
  return R"([{"modelvalue":{"gradientTime":[0,0,0,0,0],"x":)" + middle + "}}]";
}

TEST_F(FusionUpdateHostileTest, NestingUpToTheBoundIsAcceptedAndOneLevelMoreIsNot) {
  for (const char open : {'[', '{'}) {
    const char close = open == '[' ? ']' : '}';
    SCOPED_TRACE(std::string(1, open));
    Log().Reset();
    const std::string path = dir_.Write(kFileName, NestedTo(vemra::kMaxNesting, open, close));
    EXPECT_EQ(Update(path), TUNE_OK);
    EXPECT_THAT(Messages(), IsEmpty());
    EXPECT_NE(vemra_test::ReadFile(path).find("[120,45,30]"), std::string::npos);
    ExpectRefused(NestedTo(vemra::kMaxNesting + 1, open, close), true);
  }
}

TEST_F(FusionUpdateHostileTest, AZeroByteAnywhereFailsTheRead) {
  const std::string zero(1, '\0');
  // The zero stands after the value, before more text, among trailing blanks, before the value,
  // and inside a string.
  const std::string inputs[] = {
      kWaiting + zero,
      kWaiting + zero + "[]",
      kWaiting + " \n" + zero + " ",
      zero + kWaiting,
      R"([{"modelname":"a)" + zero + R"(b","modelvalue":{"gradientTime":[0,0,0,0,0]}}])",
  };
  for (const std::string &input : inputs) {
    SCOPED_TRACE(input.size());
    ExpectRefused(input, false);
  }
}

TEST_F(FusionUpdateHostileTest, OnlyARegularFileIsReadOrReplaced) {
  struct Case {
    const char *name;
    std::function<std::string()> make;  // makes the file, returns the path to update
    std::function<bool(const std::string &)> unchanged;
  };
  const std::string fifo = dir_.Path("fifo.json");
  const std::string socket_path = dir_.Path("socket.json");
  const std::string directory = dir_.Path("directory.json");
  const std::string link = dir_.Path("link.json");
  const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The link case relies on the FIFO made by the case before it, so the order matters. It checks
  // the FIFO itself, as lstat() on the link would see only the link.
  const Case cases[] = {
      {"FIFO", [&] { return mkfifo(fifo.c_str(), 0644) == 0 ? fifo : ""; }, IsFifo},
      {"link to a FIFO", [&] { return symlink(fifo.c_str(), link.c_str()) == 0 ? link : ""; },
       [&](const std::string &) { return IsFifo(fifo); }},
      {"socket",
       [&] {
         sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
         const bool bound =
             bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
             listen(listening, 1) == 0;
         return bound ? socket_path : "";
       },
       [](const std::string &path) {
         struct stat status;
         return lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
       }},
      {"directory", [&] { return dir_.MakeDir("directory.json"); },
       [](const std::string &path) {
         struct stat status;
         return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
       }},
      {"character device", [] { return std::string("/dev/null"); },
       [](const std::string &path) {
         struct stat status;
         return lstat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Log().Reset();
    const std::string path = c.make();
    ASSERT_FALSE(path.empty());
    // In a child, because a blocked open of the FIFO would hang this process.
    const vemra_test::ChildRun run = vemra_test::RunInChild([&] { return Update(path); });
    ASSERT_TRUE(run.ended) << "wait status " << run.status;
    EXPECT_EQ(run.code, TUNE_ERR_FILE);
    EXPECT_THAT(run.messages, ElementsAre(ReadFailure(path)));
    EXPECT_TRUE(c.unchanged(path));
  }
  close(listening);
  // /dev/null lies outside dir_ and closing a socket does not remove its file, so exactly these
  // four names remain unless the update left something behind.
  EXPECT_EQ(vemra_test::DirectoryEntries(dir_.path()),
            (std::set<std::string>{"directory.json", "fifo.json", "link.json", "socket.json"}));
}

// Holds a flock() on a directory the way another update would.
class HeldLock {
 public:
  // flock() locks belong to the open file description, so this separate open() conflicts with the
  // update's own even within one process. LOCK_NB makes a conflict show as held() == false instead
  // of blocking the test.
  HeldLock(const std::string &directory, int operation)
      : fd_(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && flock(fd_, operation | LOCK_NB) == 0;
  }
  // Closing the only descriptor of this open also drops the lock, so scope decides how long it is
  // held.
  ~HeldLock() {
    if (fd_ >= 0) close(fd_);
  }
  HeldLock(const HeldLock &) = delete;
  HeldLock &operator=(const HeldLock &) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

class FusionUpdateLockTest : public FusionUpdateHostileTest {
 protected:
  // SetLockWait() returns the previous wait, which TearDown() puts back, because the setting
  // outlives the test. The 100 ms are the 0.1 s in the text of Locked().
  void SetUp() override {
    FusionUpdateHostileTest::SetUp();
    saved_wait_ = vemra::SetLockWait(std::chrono::milliseconds(100));
  }
  void TearDown() override { vemra::SetLockWait(saved_wait_); }
  std::string Locked(const std::string &path) {
    return "[Lock][File]file[" + path +
           "] still locked by another update after 0.1 s, file unchanged.";
  }

 private:
  std::chrono::milliseconds saved_wait_{};
};

TEST_F(FusionUpdateLockTest, AnUpdateGivesUpWhenTheLockStaysHeld) {
  const std::string path = dir_.Write(kFileName, kWaiting);
  vemra::UpdateRequest dry_run;
  dry_run.dryRun = true;
  struct Case {
    const char *name;
    int held;  // how the other holder locks
    const vemra::UpdateRequest request;
    int code;
  };
  // An update needs the directory to itself and a dry run only shares it, so LOCK_SH beside a dry
  // run is the one pair that goes through.
  const Case cases[] = {
      {"update beside an update", LOCK_EX, {}, TUNE_ERR_FILE},
      {"update beside a dry run", LOCK_SH, {}, TUNE_ERR_FILE},
      {"dry run beside an update", LOCK_EX, dry_run, TUNE_ERR_FILE},
      {"dry run beside a dry run", LOCK_SH, dry_run, TUNE_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Log().Reset();
    // Lives for one iteration, so each case and the update after the loop start without this lock.
    HeldLock other(dir_.path(), c.held);
    ASSERT_TRUE(other.held());
    EXPECT_EQ(Update(path, c.request), c.code);
    if (c.code == TUNE_OK) {
      EXPECT_THAT(Messages(), IsEmpty());
    } else {
      EXPECT_THAT(Messages(), ElementsAre(Locked(path)));
    }
    EXPECT_EQ(vemra_test::ReadFile(path), kWaiting);
  }
  // Once the lock is free, the update goes ahead.
  EXPECT_EQ(Update(path), TUNE_OK);
  EXPECT_EQ(vemra_test::ReadFile(path), kPatched);
}

TEST_F(FusionUpdateLockTest, TheLockIsOnTheDirectoryOfTheRealFile) {
  const std::string bank = dir_.MakeDir("bank");
  const std::string target = bank + "/" + kFileName;
  vemra_test::WriteFile(target, kWaiting);
  const std::string link = dir_.Path("link.json");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  {
    // Holding the link's own directory must not stop the update, as the lock belongs where the
    // file is replaced.
    HeldLock on_link_directory(dir_.path(), LOCK_EX);
    EXPECT_EQ(Update(link), TUNE_OK);
  }
  // The first update patched the target, so it has to wait again for the check at the end to mean
  // anything.
  vemra_test::WriteFile(target, kWaiting);
  Log().Reset();
  HeldLock on_bank(bank, LOCK_EX);
  EXPECT_EQ(Update(link), TUNE_ERR_FILE);
  // The message names the path the caller gave, not the resolved target.
  EXPECT_THAT(Messages(), ElementsAre(Locked(link)));
  EXPECT_EQ(vemra_test::ReadFile(target), kWaiting);
}

TEST_F(FusionUpdateHostileTest, AnUpdateRemovesTheTemporaryFilesOfKilledUpdates) {
  const std::string path = dir_.Write(kFileName, kWaiting);
  const std::string prefix = std::string(".") + kFileName + ".tmp-";
  const std::set<std::string> stale = {prefix + "AbC123", prefix + "zzzzzz"};
  // Near misses of a temporary name, which ends in exactly six letters or digits: five and seven
  // characters, a hyphen among the six, another suffix, another library's name, and no leading
  // dot. All must survive, since they may belong to someone else.
  const std::set<std::string> kept = {
      prefix + "AbC12",         prefix + "AbC1234",
      prefix + "AbC-23",        std::string(".") + kFileName + ".backup",
      ".other.json.tmp-AbC123", std::string(kFileName) + ".tmp-AbC123",
  };
  for (const std::set<std::string> *names : {&stale, &kept}) {
    for (const std::string &name : *names) dir_.Write(name, "[1,2");
  }
  std::set<std::string> all = kept;
  all.insert(kFileName);
  for (const std::string &name : stale) all.insert(name);

  // A dry run writes nothing and removes nothing.
  vemra::UpdateRequest dry_run;
  dry_run.dryRun = true;
  EXPECT_EQ(Update(path, dry_run), TUNE_OK);
  EXPECT_EQ(vemra_test::DirectoryEntries(dir_.path()), all);

  EXPECT_EQ(Update(path), TUNE_OK);
  EXPECT_EQ(vemra_test::ReadFile(path), kPatched);
  for (const std::string &name : stale) all.erase(name);
  EXPECT_EQ(vemra_test::DirectoryEntries(dir_.path()), all);
  for (const std::string &name : kept) EXPECT_EQ(vemra_test::ReadFile(dir_.Path(name)), "[1,2");
}

TEST_F(FusionUpdateHostileTest, AnUpdateThatChangesNoByteLeavesTheFileAlone) {
  const std::string path = dir_.Write(kFileName, kPatched);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  EXPECT_EQ(Update(path), TUNE_OK);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // A replacement would be a new file with a new inode, so an equal number shows that none took
  // place. The input is already compact and has nothing waiting, which makes the new text equal to
  // the old.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(vemra_test::ReadFile(path), kPatched);
}

}  // namespace
