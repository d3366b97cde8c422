// The fusion library update on real files: which entries change, the exact
// bytes written, and the files that are refused.
#include "src/fusion_update.h"

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "vemra/gradient_split_tune.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vemra_test::kError;

const std::vector<uint64_t> kTime = {120, 45, 30};
const std::vector<uint64_t> kSize = {4096, 1024, 512};
constexpr const char *kFileName = "S1_gradient_fusion.json";
// One bare entry without the outer brackets, so that tests can join several with commas and wrap
// them. Keys are sorted and both arrays are there, even when the entry had only one of them.
constexpr const char *kPatched =
    R"({"modelvalue":{"gradientSize":[4096,1024,512],"gradientTime":[120,45,30]}})";

class FusionUpdateTest : public vemra_test::LogCaptureTest {
 protected:
  std::string WriteLibrary(const std::string &text) { return dir_.Write(kFileName, text); }
  // Uses the form without a request or report, which rewrites an accepted file compact even when
  // no entry waits.
  int Update(const std::string &path, const std::vector<uint64_t> &time = kTime,
             const std::vector<uint64_t> &size = kSize) {
    return vemra::UpdateFusionLibrary(path, time, size);
  }
  // The messages of the captured lines, each checked to be an error line of
  // the entry point.
  std::vector<std::string> ErrorMessages() {
    for (const vemra_test::LogLine &line : Lines()) {
      EXPECT_EQ(line.level, kError) << line.text;
      EXPECT_EQ(line.Function(), "VemraGradientFusionTune") << line.text;
    }
    return Messages();
  }
  std::string WriteFailure(const std::string &path, int error) {
    return "[Write][File]write file[" + path + "] fail: " + std::strerror(error) +
           ", file unchanged.";
  }
  // True when the directory holds the library file and nothing else.
  bool OnlyTheLibraryIn(const std::string &directory) {
    return vemra_test::DirectoryEntries(directory) == std::set<std::string>{kFileName};
  }

  vemra_test::TempDir dir_;
};

TEST_F(FusionUpdateTest, PatchesWaitingEntriesAndWritesCompactSortedJson) {
  const std::string path = WriteLibrary(R"([
  {
    "name": "resnet",
    "modelvalue": {"gradientTime": [0, 0, 0, 0, 0], "mode": "auto",
                   "gradientSize": [0, 0, 0, 0, 0], "Zeta": 1.5}
  },
  {"name": "b\u00e9rt", "modelvalue": {"gradientTime": [7, 8], "gradientSize": [9, 10]}}
]
)");
  EXPECT_EQ(Update(path), TUNE_OK);
  EXPECT_EQ(vemra_test::ReadFile(path),
            R"([{"modelvalue":{"Zeta":1.5,"gradientSize":[4096,1024,512],)"
            R"("gradientTime":[120,45,30],"mode":"auto"},"name":"resnet"},)"
            "{\"modelvalue\":{\"gradientSize\":[9,10],\"gradientTime\":[7,8]},"
            "\"name\":\"b\xc3\xa9rt\"}]");
  EXPECT_THAT(Lines(), IsEmpty());
  EXPECT_TRUE(OnlyTheLibraryIn(dir_.path()));
}

TEST_F(FusionUpdateTest, AnEntryWaitsWhileEitherArrayHoldsFiveZeros) {
  // An array counts only when it has exactly five elements and each is a number equal to zero: -0,
  // 0.0 and 0e3 do, the string "0" does not. Four or six zeros fail on length, and [[0,0,0,0,0]]
  // is one element, not five.
  struct Case {
    const char *time;
    const char *size;
    bool waiting;
  };
  const Case cases[] = {
      {"[0,0,0,0,0]", "[1,2]", true},      {"[0.0,-0,0,-0.0,0e3]", "[1]", true},
      {"[3,4]", "[0,0,0,0,0]", true},      {"[0,0,0,0]", "[0,0,0,0,0,0]", false},
      {R"([0,0,"0",0,0])", "null", false}, {"[0,0,0,0,1]", "[[0,0,0,0,0]]", false},
  };
  for (const Case &c : cases) {
    // The entry is built compact with gradientSize first, as the writer would put it, so one that
    // does not wait must come back byte for byte.
    const std::string entry = std::string(R"({"modelvalue":{"gradientSize":)") + c.size +
                              R"(,"gradientTime":)" + c.time + "}}";
    const std::string path = WriteLibrary("[" + entry + "]");
    EXPECT_EQ(Update(path), TUNE_OK) << entry;
    const std::string expected = c.waiting ? kPatched : entry;
    EXPECT_EQ(vemra_test::ReadFile(path), "[" + expected + "]") << entry;
  }
}

TEST_F(FusionUpdateTest, OnlyWaitingEntriesChangeAndAllGetTheSameArrays) {
  const std::string waiting = R"({"modelvalue":{"gradientTime":[0,0,0,0,0]}})";
  // Shapes with missing or null members are no error and must not gain any. Looking up a key with
  // operator[] on a non-const nlohmann::json inserts it, which would turn {} into
  // {"modelvalue":null}.
  const std::string untouched = R"(null,{},{"name":"x"},{"modelvalue":null},{"modelvalue":{}},)"
                                R"({"modelvalue":{"gradientSize":null,"gradientTime":[1]}})";
  const std::string path =
      WriteLibrary("[" + waiting + "," + untouched + "," + waiting + "," + waiting + "]");
  EXPECT_EQ(Update(path), TUNE_OK);
  EXPECT_EQ(vemra_test::ReadFile(path),
            std::string("[") + kPatched + "," + untouched + "," + kPatched + "," + kPatched + "]");
}

TEST_F(FusionUpdateTest, EmptyArraysAreWrittenAsEmptyArrays) {
  // The entry has no gradientTime at all; the five zeros in gradientSize are enough to make it
  // wait, and it then receives both arrays, as [] rather than null.
  const std::string path = WriteLibrary(R"([{"modelvalue":{"gradientSize":[0,0,0,0,0]}}])");
  EXPECT_EQ(Update(path, {}, {}), TUNE_OK);
  EXPECT_EQ(vemra_test::ReadFile(path),
            R"([{"modelvalue":{"gradientSize":[],"gradientTime":[]}}])");
}

TEST_F(FusionUpdateTest, DocumentsWithoutEntriesAreRewrittenCompact) {
  // null and {} pass as documents without entries, although an object with a member is refused in
  // FilesOfAnotherShapeAreReportedAndLeftAlone.
  const std::pair<const char *, const char *> cases[] = {
      {" [ ]\n", "[]"}, {"{\n}", "{}"}, {"null \r\n\t", "null"}};
  for (const auto &[input, output] : cases) {
    const std::string path = WriteLibrary(input);
    EXPECT_EQ(Update(path), TUNE_OK) << input;
    EXPECT_EQ(vemra_test::ReadFile(path), output) << input;
  }
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(FusionUpdateTest, UnreadableFilesAreReportedAndLeftAlone) {
  const char *const inputs[] = {
      "",                             // empty
      "[{\"modelvalue\":",            // cut short
      "[] x",                         // text after the value
      "[{\"modelvalue\":{}}]\n[]\n",  // a second value
      "[\"\xff\"]",                   // not UTF-8
  };
  for (const char *input : inputs) {
    Log().Reset();
    const std::string path = WriteLibrary(input);
    EXPECT_EQ(Update(path), TUNE_ERR_FILE) << input;
    EXPECT_EQ(vemra_test::ReadFile(path), input);
    EXPECT_THAT(ErrorMessages(), ElementsAre("[Read][File]load file[" + path +
                                             "] to json fail. please check json file!"));
  }
  Log().Reset();
  const std::string missing = dir_.Path("missing.json");
  EXPECT_EQ(Update(missing), TUNE_ERR_FILE);
  EXPECT_THAT(ErrorMessages(), ElementsAre("[Read][File]load file[" + missing +
                                           "] to json fail. please check json file!"));
  EXPECT_THAT(vemra_test::DirectoryEntries(dir_.path()), ElementsAre(kFileName));
}

TEST_F(FusionUpdateTest, FilesOfAnotherShapeAreReportedAndLeftAlone) {
  // The text tells at which level the shape broke: a numeric argument means the document itself
  // was no array, a string argument that an entry or its modelvalue was no object. For [1], entry
  // 0 is the number 1, hence "a string argument with number".
  const std::pair<const char *, const char *> cases[] = {
      {R"({"modelvalue":{}})", "a numeric argument with object"},
      {"5", "a numeric argument with number"},
      {R"("text")", "a numeric argument with string"},
      {"true", "a numeric argument with boolean"},
      {"[1]", "a string argument with number"},
      {"[[]]", "a string argument with array"},
      {R"([{"modelvalue":[0,0,0,0,0]}])", "a string argument with array"},
      // Entries before the faulty one were already patched in memory.
      {R"([{"modelvalue":{"gradientTime":[0,0,0,0,0]}},{"modelvalue":"x"}])",
       "a string argument with string"},
  };
  for (const auto &[input, what] : cases) {
    Log().Reset();
    const std::string path = WriteLibrary(input);
    EXPECT_EQ(Update(path), TUNE_ERR_FILE) << input;
    // Equal bytes in the last case as well show that nothing is written until every entry has been
    // gone through.
    EXPECT_EQ(vemra_test::ReadFile(path), input);
    EXPECT_THAT(ErrorMessages(),
                ElementsAre("[Read][File]file[" + path +
                            "] is not a gradient fusion library: [json.exception.type_error.305] "
                            "cannot use operator[] with " +
                            what));
  }
  EXPECT_TRUE(OnlyTheLibraryIn(dir_.path()));
}

TEST_F(FusionUpdateTest, ALinkStaysALinkAndItsTargetIsReplaced) {
  const std::string bank = dir_.MakeDir("bank");
  // To keep the link, the update has to resolve it and put the new file in bank; a rename onto the
  // link's own name would replace the link by a regular file.
  const std::string target = bank + "/" + kFileName;
  vemra_test::WriteFile(target, R"([{"modelvalue":{"gradientTime":[0,0,0,0,0]}}])");
  const std::string link = dir_.Path("link.json");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  EXPECT_EQ(Update(link), TUNE_OK);
  struct stat status;
  ASSERT_EQ(lstat(link.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(vemra_test::ReadFile(target), std::string("[") + kPatched + "]");
  EXPECT_TRUE(OnlyTheLibraryIn(bank));
  EXPECT_THAT(vemra_test::DirectoryEntries(dir_.path()), ElementsAre("bank", "link.json"));
}

TEST_F(FusionUpdateTest, TheReplacementKeepsPermissionBitsAndOwner) {
  const std::string path = WriteLibrary(R"([{"modelvalue":{"gradientTime":[0,0,0,0,0]}}])");
  // 0640 differs from the 0600 of mkstemp() and from the 0644 usual under a umask of 022, so a
  // replacement that kept its creation mode would be noticed.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // Only root may give a file away; as another user the owner is already ours.
  if (vemra_test::RunningAsRoot()) {
    ASSERT_EQ(chown(path.c_str(), 4242, 4343), 0);
  }
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  EXPECT_EQ(Update(path), TUNE_OK);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The old file still exists while its replacement is made, so the two cannot share an inode
  // number.
  EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place instead of replaced";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST_F(FusionUpdateTest, AFileWithoutWritePermissionIsNotReplaced) {
  if (vemra_test::RunningAsRoot()) {
    GTEST_SKIP() << "permission bits do not stop root";
  }
  const std::string old = R"([{"modelvalue":{"gradientTime":[0,0,0,0,0]}}])";
  const std::string path = WriteLibrary(old);
  // A rename needs write permission on the directory only and would succeed here, so the update
  // has to check the file's own permission to end with EACCES.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  EXPECT_EQ(Update(path), TUNE_ERR_FILE);
  EXPECT_EQ(vemra_test::ReadFile(path), old);
  EXPECT_THAT(ErrorMessages(), ElementsAre(WriteFailure(path, EACCES)));
}

TEST_F(FusionUpdateTest, ADirectoryWithoutWritePermissionGetsAnInPlaceRewrite) {
  if (vemra_test::RunningAsRoot()) {
    GTEST_SKIP() << "permission bits do not stop root";
  }
  const std::string bank = dir_.MakeDir("bank");
  const std::string path = bank + "/" + kFileName;
  vemra_test::WriteFile(path, R"([{"modelvalue":{"gradientTime":[0,0,0,0,0]}}])");
  // Without write permission on the directory no temporary file can be created in it, while the
  // file itself stays writable; this leaves writing into the existing file as the way to go.
  ASSERT_EQ(chmod(bank.c_str(), 0555), 0);
  const int result = Update(path);
  // Restored before any expectation, so that the directory can be emptied again whatever the
  // result.
  chmod(bank.c_str(), 0755);
  EXPECT_EQ(result, TUNE_OK);
  EXPECT_EQ(vemra_test::ReadFile(path), std::string("[") + kPatched + "]");
  EXPECT_TRUE(OnlyTheLibraryIn(bank));
}

// The tool's request: a file with nothing to change keeps its bytes and
// inode, where the library's own update rewrites it compact.
TEST_F(FusionUpdateTest, KeepUnchangedLeavesAFileWithNothingToChangeAsItIs) {
  // Spaced out and with gradientTime first, so any pass through the writer would change the bytes.
  const std::string measured =
      "[\n  {\"modelvalue\": {\"gradientTime\": [120, 45, 30],\n"
      "   \"gradientSize\": [4096, 1024, 512]}}\n]\n";
  const std::string path = WriteLibrary(measured);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  for (const bool retune : {false, true}) {
    vemra::UpdateRequest request;
    request.keepUnchanged = true;
    request.retune = retune;  // the same arrays again change nothing either
    vemra::UpdateReport report;
    EXPECT_EQ(vemra::UpdateFusionLibrary(path, kTime, kSize, request, &report), TUNE_OK);
    EXPECT_FALSE(report.written);
    ASSERT_EQ(report.entries.size(), 1u);
    // With retune, an entry that does not wait is patched too; changed stays false because the new
    // arrays equal the old.
    EXPECT_EQ(report.entries[0].patched, retune);
    EXPECT_FALSE(report.entries[0].changed);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(vemra_test::ReadFile(path), measured);
  }
  EXPECT_EQ(Update(path), TUNE_OK);
  EXPECT_EQ(vemra_test::ReadFile(path), std::string("[") + kPatched + "]");
}

// A retune without chosen entries takes only the measured entries whose
// arrays hold the run's number of values: an entry of another length is
// another model's and is passed over, unless --entry names it.
TEST_F(FusionUpdateTest, ARetuneTakesOnlyEntriesOfTheRunsLengthUnlessChosen) {
  const std::string path = WriteLibrary(
      R"([{"modelname":"same","modelvalue":{"gradientTime":[1,2,3],"gradientSize":[4,5,6]}},)"
      R"({"modelname":"other","modelvalue":{"gradientTime":[1,2,3,4,5],"gradientSize":[1,2,3,4,5]}},)"
      R"({"modelname":"half","modelvalue":{"gradientTime":[1,2,3],"gradientSize":[1,2]}},)"
      R"({"modelname":"waiting","modelvalue":{"gradientTime":[0,0,0,0,0]}},)"
      R"({"modelname":"bare","modelvalue":{}}])");
  struct Case {
    std::vector<std::string> entries;
    std::vector<bool> patched;      // per entry, in file order
    std::vector<bool> otherLength;  // per entry
  };
  const Case cases[] = {
      {{}, {true, false, false, true, true}, {false, true, true, false, false}},
      {{"other", "half"}, {false, true, true, false, false}, {false, false, false, false, false}},
  };
  for (const Case &c : cases) {
    vemra::UpdateRequest request;
    request.retune = true;
    request.dryRun = true;
    request.entries = c.entries;
    vemra::UpdateReport report;
    ASSERT_EQ(vemra::UpdateFusionLibrary(path, kTime, kSize, request, &report), TUNE_OK);
    ASSERT_EQ(report.entries.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(report.entries[i].patched, c.patched[i]) << report.entries[i].modelName;
      EXPECT_EQ(report.entries[i].otherLength, c.otherLength[i]) << report.entries[i].modelName;
    }
  }
}

TEST_F(FusionUpdateTest, RestoresPutBackEachEntrysOwnArraysAfterTheHookAgrees) {
  const std::string path =
      WriteLibrary(R"([{"modelvalue":{"gradientTime":[1],"gradientSize":[2]}},)"
                   R"({"modelvalue":{"gradientTime":[0,0,0,0,0],"gradientSize":[0,0,0,0,0]}},)"
                   R"({"modelvalue":{"gradientTime":[3]}}])");
  vemra::UpdateRequest request;
  request.keepUnchanged = true;
  // Each restore names an entry by index, then its time and size text. An empty text removes the
  // member, so entry 2 ends up with only gradientSize, and index 7 is passed over because there
  // are three entries.
  request.restores = {{0, "[0,0,0,0,0]", "[0,0,0,0,0]"}, {2, "", "[9]"}, {7, "[1]", "[1]"}};
  std::vector<std::string> seen;
  bool agree = false;
  // The hook sees the report before anything is written. When it returns false the file stays as
  // it is, the call still returns TUNE_OK, and afterWrite is not called.
  request.beforeWrite = [&](const vemra::UpdateReport &report) {
    for (const vemra::EntryReport &entry : report.entries) {
      seen.push_back(entry.timeBefore + (entry.patched ? " patched" : ""));
    }
    return agree;
  };
  std::vector<bool> after;
  request.afterWrite = [&](bool written) { after.push_back(written); };
  const std::string old = vemra_test::ReadFile(path);
  vemra::UpdateReport report;
  EXPECT_EQ(vemra::UpdateFusionLibrary(path, {}, {}, request, &report), TUNE_OK);
  // Entry 1 has five zeros but is not patched: with restores given, only the named entries change.
  EXPECT_THAT(seen, ElementsAre("[1] patched", "[0,0,0,0,0]", "[3] patched"));
  EXPECT_FALSE(report.written);
  EXPECT_THAT(after, IsEmpty());
  EXPECT_EQ(vemra_test::ReadFile(path), old);

  agree = true;
  report = vemra::UpdateReport();
  EXPECT_EQ(vemra::UpdateFusionLibrary(path, {}, {}, request, &report), TUNE_OK);
  EXPECT_TRUE(report.written);
  EXPECT_THAT(after, ElementsAre(true));
  EXPECT_EQ(vemra_test::ReadFile(path),
            R"([{"modelvalue":{"gradientSize":[0,0,0,0,0],"gradientTime":[0,0,0,0,0]}},)"
            R"({"modelvalue":{"gradientSize":[0,0,0,0,0],"gradientTime":[0,0,0,0,0]}},)"
            R"({"modelvalue":{"gradientSize":[9]}}])");
}

// Lowers the file size limit of the process, with SIGXFSZ ignored so that a
// write past the limit fails with EFBIG instead of killing the process.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // Set before the limit is lowered: by default SIGXFSZ ends the process.
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit goes down; a process without privileges could not raise a lowered hard
    // limit again.
    lowered.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~ScopedFileSizeLimit() {
    // Undone in reverse, so the signal is still ignored while the lowered limit is in force.
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_;
  sighandler_t old_handler_;
};

TEST_F(FusionUpdateTest, AWriteCutShortByTheFileSizeLimitLeavesTheOldBytes) {
  const std::string old = R"([{"modelvalue":{"gradientTime":[0,0,0,0,0]}}])";
  const std::string path = WriteLibrary(old);
  // 4000 numbers of seven digits and a comma make about 32,000 bytes for each array, against a
  // limit of 4096.
  const std::vector<uint64_t> many(4000, 1234567);  // far more bytes than the limit
  int result;
  {
    // Ends before the checks, so that the test's own output is not held to the limit.
    ScopedFileSizeLimit limit(4096);
    result = Update(path, many, many);
  }
  EXPECT_EQ(result, TUNE_ERR_FILE);
  EXPECT_EQ(vemra_test::ReadFile(path), old);
  EXPECT_THAT(ErrorMessages(), ElementsAre(WriteFailure(path, EFBIG)));
  EXPECT_TRUE(OnlyTheLibraryIn(dir_.path()));
}

}  // namespace
