// The fusion library update with its system calls made to fail one step at a
// time: a failed lock or write is reported and leaves the old bytes and no
// temporary file behind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "src/fusion_update.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "vemra/gradient_split_tune.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

enum class Step {
  kOpenRead,
  kRead,
  kRealpath,
  kOpenTarget,
  kOpenDirectory,
  kFstat,
  kMkstemp,
  kPwrite,
  kFtruncate,
  kFsync,
  kFchown,
  kFchmod,
  kClose,
  kRename,
  kOpenTmpfile,
  kLinkat,
  kFlock,
  kListdir,
};

// pwrite() writes a single byte instead of failing.
constexpr int kShortWrite = -1;

struct Fault {
  Step step;
  int error;       // errno of the failing call, or kShortWrite
  int skip = 0;    // calls of the step that pass before the first failure
  int times = -1;  // calls that fail after those; -1: all
  int calls = 0;
};

std::vector<Fault> g_faults;

// The errno that the current call of `step` fails with, or 0. Every fault
// counts every call of its step; the first one that fires wins.
int Inject(Step step) {
  int error = 0;
  for (Fault &fault : g_faults) {
    if (fault.step != step) continue;
    const int call = fault.calls++;
    const bool fires = call >= fault.skip && (fault.times < 0 || call < fault.skip + fault.times);
    if (fires && error == 0) error = fault.error;
  }
  return error;
}

const vemra::FileOps &System() { return vemra::SystemFileOps(); }

#define VEMRA_FAIL_IF(step)             \
  if (const int error = Inject(step)) { \
    errno = error;                      \
    return -1;                          \
  }

const vemra::FileOps kFaultyOps = {
    [](const char *path, int flags) {
      VEMRA_FAIL_IF((flags & O_ACCMODE) == O_WRONLY ? Step::kOpenTarget
                    : (flags & O_DIRECTORY)         ? Step::kOpenDirectory
                                                    : Step::kOpenRead);
      return System().open(path, flags);
    },
    [](int fd, void *buffer, size_t count) -> ssize_t {
      VEMRA_FAIL_IF(Step::kRead);
      return System().read(fd, buffer, count);
    },
    [](int fd, struct stat *status) {
      VEMRA_FAIL_IF(Step::kFstat);
      return System().fstat(fd, status);
    },
    [](const char *path, char *resolved) -> char * {
      if (const int error = Inject(Step::kRealpath)) {
        errno = error;
        return nullptr;
      }
      return System().realpath(path, resolved);
    },
    [](char *path_template) {
      VEMRA_FAIL_IF(Step::kMkstemp);
      return System().mkstemp(path_template);
    },
    [](int fd, const void *buffer, size_t count, off_t offset) -> ssize_t {
      const int error = Inject(Step::kPwrite);
      if (error == kShortWrite) return System().pwrite(fd, buffer, 1, offset);
      if (error != 0) {
        errno = error;
        return -1;
      }
      return System().pwrite(fd, buffer, count, offset);
    },
    [](int fd, off_t length) {
      VEMRA_FAIL_IF(Step::kFtruncate);
      return System().ftruncate(fd, length);
    },
    [](int fd) {
      VEMRA_FAIL_IF(Step::kFsync);
      return System().fsync(fd);
    },
    [](int fd, uid_t owner, gid_t group) {
      VEMRA_FAIL_IF(Step::kFchown);
      return System().fchown(fd, owner, group);
    },
    [](int fd, mode_t mode) {
      VEMRA_FAIL_IF(Step::kFchmod);
      return System().fchmod(fd, mode);
    },
    [](int fd) {
      // A failing close() still releases the descriptor.
      System().close(fd);
      VEMRA_FAIL_IF(Step::kClose);
      return 0;
    },
    [](const char *from, const char *to) {
      VEMRA_FAIL_IF(Step::kRename);
      return System().rename(from, to);
    },
    [](const char *path) { return System().unlink(path); },
    [](int directory_fd, const char *path, int flags, mode_t mode) {
      VEMRA_FAIL_IF(Step::kOpenTmpfile);
      return System().openat(directory_fd, path, flags, mode);
    },
    [](int from_fd, const char *from, int to_fd, const char *to, int flags) {
      VEMRA_FAIL_IF(Step::kLinkat);
      return System().linkat(from_fd, from, to_fd, to, flags);
    },
    [](int directory_fd, const char *path, int flags) {
      return System().unlinkat(directory_fd, path, flags);
    },
    [](int fd, int operation) {
      VEMRA_FAIL_IF(Step::kFlock);
      return System().flock(fd, operation);
    },
    [](int directory_fd, std::vector<std::string> *names) {
      VEMRA_FAIL_IF(Step::kListdir);
      return System().listdir(directory_fd, names);
    },
};

#undef VEMRA_FAIL_IF

constexpr const char *kFileName = "S1_gradient_fusion.json";
const std::string kOld = "[{\"modelvalue\": {\"gradientTime\": [0, 0, 0, 0, 0]}}]\n";
const std::string kNew =
    R"([{"modelvalue":{"gradientSize":[4096,1024,512],"gradientTime":[120,45,30]}}])";

enum class Outcome { kWritten, kWrittenUnlocked, kWriteError, kReadError, kLockError };

class FusionUpdateFaultsTest : public vemra_test::LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    saved_ = vemra::SetFileOps(kFaultyOps);
  }
  void TearDown() override {
    vemra::SetFileOps(saved_);
    g_faults.clear();
  }

  // Runs one update of a fresh library file under `faults` and checks the
  // outcome, the lines and that nothing but the library file is left.
  void Check(const std::string &name, std::vector<Fault> faults, Outcome outcome, int error = 0) {
    SCOPED_TRACE(name);
    Log().Reset();
    const std::string path = dir_.Write(kFileName, kOld);
    g_faults = std::move(faults);
    const int result = vemra::UpdateFusionLibrary(path, {120, 45, 30}, {4096, 1024, 512});
    g_faults.clear();
    switch (outcome) {
      case Outcome::kWritten:
        EXPECT_EQ(result, TUNE_OK);
        EXPECT_EQ(vemra_test::ReadFile(path), kNew);
        EXPECT_THAT(Messages(), IsEmpty());
        break;
      case Outcome::kWrittenUnlocked:
        EXPECT_EQ(result, TUNE_OK);
        EXPECT_EQ(vemra_test::ReadFile(path), kNew);
        EXPECT_THAT(Messages(), ElementsAre("[Lock][File]the directory of file[" + path +
                                            "] cannot be locked: " + std::strerror(error) +
                                            "; updating without the lock."));
        break;
      case Outcome::kWriteError:
        EXPECT_EQ(result, TUNE_ERR_FILE);
        EXPECT_EQ(vemra_test::ReadFile(path), kOld);
        EXPECT_THAT(Messages(), ElementsAre("[Write][File]write file[" + path + "] fail: " +
                                            std::strerror(error) + ", file unchanged."));
        break;
      case Outcome::kReadError:
        EXPECT_EQ(result, TUNE_ERR_FILE);
        EXPECT_EQ(vemra_test::ReadFile(path), kOld);
        EXPECT_THAT(Messages(), ElementsAre("[Read][File]load file[" + path +
                                            "] to json fail. please check json file!"));
        break;
      case Outcome::kLockError:
        EXPECT_EQ(result, TUNE_ERR_FILE);
        EXPECT_EQ(vemra_test::ReadFile(path), kOld);
        EXPECT_THAT(Messages(),
                    ElementsAre("[Lock][File]cannot lock the directory of file[" + path +
                                "]: " + std::strerror(error) + ", file unchanged."));
        break;
    }
    EXPECT_THAT(vemra_test::DirectoryEntries(dir_.path()), ElementsAre(kFileName));
  }

  vemra_test::TempDir dir_;

 private:
  vemra::FileOps saved_;
};

TEST_F(FusionUpdateFaultsTest, EveryFailingStepOfTheReplacementIsReported) {
  struct Case {
    const char *name;
    std::vector<Fault> faults;
    Outcome outcome;
    int error;
  };
  const Case cases[] = {
      {"open for reading", {{Step::kOpenRead, EACCES}}, Outcome::kReadError, 0},
      {"read", {{Step::kRead, EIO}}, Outcome::kReadError, 0},
      // The lock goes to the directory of the real file, found before the read.
      {"realpath", {{Step::kRealpath, ELOOP}}, Outcome::kReadError, 0},
      {"fstat of the read", {{Step::kFstat, EIO, 0, 1}}, Outcome::kReadError, 0},
      {"open of the directory", {{Step::kOpenDirectory, EMFILE}}, Outcome::kLockError, EMFILE},
      {"flock", {{Step::kFlock, EIO}}, Outcome::kLockError, EIO},
      // A file system that cannot lock (NFS refuses a directory opened
      // read-only) does not stop the update.
      {"flock not supported", {{Step::kFlock, ENOLCK}}, Outcome::kWrittenUnlocked, ENOLCK},
      {"flock on NFS", {{Step::kFlock, EBADF}}, Outcome::kWrittenUnlocked, EBADF},
      {"open for writing", {{Step::kOpenTarget, EACCES}}, Outcome::kWriteError, EACCES},
      {"fstat", {{Step::kFstat, EIO, 1}}, Outcome::kWriteError, EIO},
      {"write", {{Step::kPwrite, ENOSPC}}, Outcome::kWriteError, ENOSPC},
      {"write after a short one",
       {{Step::kPwrite, kShortWrite, 0, 1}, {Step::kPwrite, EDQUOT, 1}},
       Outcome::kWriteError,
       EDQUOT},
      {"fchown", {{Step::kFchown, EIO}}, Outcome::kWriteError, EIO},
      {"fchmod", {{Step::kFchmod, EROFS}}, Outcome::kWriteError, EROFS},
      {"fsync", {{Step::kFsync, EIO}}, Outcome::kWriteError, EIO},
      {"linkat", {{Step::kLinkat, EDQUOT}}, Outcome::kWriteError, EDQUOT},
      {"close", {{Step::kClose, EIO, 1, 1}}, Outcome::kWriteError, EIO},  // after the read's
      {"rename", {{Step::kRename, EIO}}, Outcome::kWriteError, EIO},
      {"fsync of a named temporary file",
       {{Step::kOpenTmpfile, EOPNOTSUPP}, {Step::kFsync, EIO}},
       Outcome::kWriteError,
       EIO},
      {"rename of a named temporary file",
       {{Step::kOpenTmpfile, EISDIR}, {Step::kRename, EIO}},
       Outcome::kWriteError,
       EIO},
      // Interrupted and short writes are carried on.
      {"interrupted writes", {{Step::kPwrite, EINTR, 0, 3}}, Outcome::kWritten, 0},
      {"short writes", {{Step::kPwrite, kShortWrite}}, Outcome::kWritten, 0},
      {"interrupted flock", {{Step::kFlock, EINTR, 0, 2}}, Outcome::kWritten, 0},
      // A process that may not give the file away keeps it as its own.
      {"fchown not permitted", {{Step::kFchown, EPERM}}, Outcome::kWritten, 0},
      // The rename is done; the directory sync only makes it durable.
      {"directory sync", {{Step::kFsync, EIO, 1}}, Outcome::kWritten, 0},
      // The clean-up of earlier updates' files does not stop this one.
      {"listing the directory", {{Step::kListdir, EIO}}, Outcome::kWritten, 0},
      // No unnamed file, or no /proc to name it through: a named one.
      {"no unnamed file", {{Step::kOpenTmpfile, EOPNOTSUPP}}, Outcome::kWritten, 0},
      {"no /proc", {{Step::kLinkat, ENOENT}}, Outcome::kWritten, 0},
      {"a name taken", {{Step::kLinkat, EEXIST, 0, 2}}, Outcome::kWritten, 0},
  };
  for (const Case &c : cases) Check(c.name, c.faults, c.outcome, c.error);
}

TEST_F(FusionUpdateFaultsTest, WhereNoReplacementCanBeMadeTheFileIsRewrittenInPlace) {
  Check("no temporary file", {{Step::kOpenTmpfile, EACCES}, {Step::kMkstemp, EACCES}},
        Outcome::kWritten);
  // A sticky directory lets another owner's file be written but not replaced.
  Check("rename refused", {{Step::kRename, EPERM}}, Outcome::kWritten);
  Check("rename of a named temporary file refused",
        {{Step::kOpenTmpfile, EOPNOTSUPP}, {Step::kRename, EACCES}}, Outcome::kWritten);
}

TEST_F(FusionUpdateFaultsTest, AFailedInPlaceRewritePutsTheOldBytesBack) {
  const Fault no_unnamed = {Step::kOpenTmpfile, EOPNOTSUPP};
  const Fault no_temp = {Step::kMkstemp, EACCES};
  // The new content is longer than the old and fully written when these
  // steps fail: the old bytes must be written back and the file cut to them.
  Check("truncate", {no_unnamed, no_temp, {Step::kFtruncate, EIO, 0, 1}}, Outcome::kWriteError,
        EIO);
  Check("fsync", {no_unnamed, no_temp, {Step::kFsync, EIO, 0, 1}}, Outcome::kWriteError, EIO);
}

// Without any replacement file the rewrite is made in place, and the report
// says so: the caller warns that such a write can tear.
TEST_F(FusionUpdateFaultsTest, AnInPlaceRewriteIsReported) {
  for (const bool replaceable : {true, false}) {
    const std::string path = dir_.Write(kFileName, kOld);
    g_faults.clear();
    if (!replaceable) g_faults = {{Step::kOpenTmpfile, EOPNOTSUPP}, {Step::kMkstemp, EACCES}};
    vemra::UpdateReport report;
    EXPECT_EQ(vemra::UpdateFusionLibrary(path, {1}, {2}, vemra::UpdateRequest(), &report), TUNE_OK);
    EXPECT_TRUE(report.written);
    EXPECT_EQ(report.inPlace, !replaceable);
  }
}

TEST_F(FusionUpdateFaultsTest, AnInPlaceWriteCutShortByTheFileSizeLimitIsUndone) {
  const std::vector<uint64_t> many(4000, 1234567);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit lowered = saved;
  lowered.rlim_cur = 4096;  // above the old content, far below the new one
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  Log().Reset();
  const std::string path = dir_.Write(kFileName, kOld);
  g_faults = {{Step::kOpenTmpfile, EOPNOTSUPP}, {Step::kMkstemp, EACCES}};
  const int result = vemra::UpdateFusionLibrary(path, many, many);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(result, TUNE_ERR_FILE);
  EXPECT_EQ(vemra_test::ReadFile(path), kOld);
  EXPECT_THAT(Messages(), ElementsAre("[Write][File]write file[" + path +
                                      "] fail: " + std::strerror(EFBIG) + ", file unchanged."));
}

}  // namespace
