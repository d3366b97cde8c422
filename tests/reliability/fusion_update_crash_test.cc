// The update against a file system that acts out a power cut before every
// one of its operations: whatever survives, the fusion library file is the
// old document or the new one, and the next update finishes the job. The
// in-place rewrite, the last resort where no replacement can be made, is
// shown to tear at the crash points where its writes are not yet synced.
#include <gmock/gmock.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "src/fusion_update.h"
#include "tests/reliability/crash_file_system.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "vemra/gradient_split_tune.h"

namespace {

using ::testing::ElementsAre;
using vemra_test::CrashFileSystem;

constexpr const char *kFileName = "S1_gradient_fusion.json";
// Pretty-printed and longer than its rewrite, so that a rewrite in place
// that is not cut to length leaves old bytes behind.
const std::string kOld =
    "[\n  {\n    \"modelname\": \"resnet\",\n    \"modelvalue\": {\n"
    "      \"gradientTime\": [0, 0, 0, 0, 0],\n      \"gradientSize\": [0, 0, 0, 0, 0]\n"
    "    }\n  },\n  {\n    \"modelname\": \"bert\",\n    \"modelvalue\": {\n"
    "      \"gradientTime\": [7, 8],\n      \"gradientSize\": [9, 10]\n    }\n  }\n]\n";
const std::string kNew =
    R"([{"modelname":"resnet","modelvalue":{"gradientSize":[4096,1024,512],)"
    R"("gradientTime":[120,45,30]}},)"
    R"({"modelname":"bert","modelvalue":{"gradientSize":[9,10],"gradientTime":[7,8]}}])";
const std::vector<uint64_t> kTime = {120, 45, 30};
const std::vector<uint64_t> kSize = {4096, 1024, 512};

// What the crashes of one update left.
struct Crashes {
  int points = 0;
  int states = 0;
  std::vector<std::string> tearing;        // the operations before which a crash can tear the file
  std::set<CrashFileSystem::Files> whole;  // the states with the old or the new document
  bool durable = true;  // every state after the update returned holds the new document
};

class FusionUpdateCrashTest : public vemra_test::LogCaptureTest {
 protected:
  // Runs one update under the crash file system and sorts what every crash
  // point can leave.
  Crashes Run(CrashFileSystem::Refusals refusals) {
    CrashFileSystem fs({{kFileName, kOld}}, refusals);
    fs.Install();
    const int code = vemra::UpdateFusionLibrary(
        std::string(CrashFileSystem::kDirectory) + "/" + kFileName, kTime, kSize);
    fs.Point("end");
    fs.Uninstall();
    EXPECT_EQ(code, TUNE_OK);
    EXPECT_EQ(fs.Current(), (CrashFileSystem::Files{{kFileName, kNew}}));

    Crashes crashes;
    for (const CrashFileSystem::CrashPoint &point : fs.points()) {
      ++crashes.points;
      bool tears = false;
      for (const CrashFileSystem::Files &state : point.states) {
        ++crashes.states;
        const auto file = state.find(kFileName);
        if (file != state.end() && (file->second == kOld || file->second == kNew)) {
          crashes.whole.insert(state);
        } else {
          tears = true;
        }
      }
      if (tears) crashes.tearing.push_back(point.before);
    }
    for (const CrashFileSystem::Files &state : fs.points().back().states) {
      const auto file = state.find(kFileName);
      crashes.durable &= file != state.end() && file->second == kNew;
    }
    return crashes;
  }

  // Puts a state that survived a crash on a real disk and runs the next
  // update on it: the file gets the new document and nothing else is left.
  void ExpectTheNextUpdateFinishes(const std::set<CrashFileSystem::Files> &states) {
    for (const CrashFileSystem::Files &state : states) {
      vemra_test::TempDir dir;
      std::string names;
      for (const auto &[name, content] : state) {
        dir.Write(name, content);
        names += name + " ";
      }
      SCOPED_TRACE(names);
      EXPECT_EQ(vemra::UpdateFusionLibrary(dir.Path(kFileName), kTime, kSize), TUNE_OK);
      EXPECT_EQ(vemra_test::ReadFile(dir.Path(kFileName)), kNew);
      EXPECT_EQ(vemra_test::DirectoryEntries(dir.path()), std::set<std::string>{kFileName});
    }
  }

  static void Print(const char *path, const Crashes &crashes) {
    std::printf("%s: %d crash points, %d states checked, %zu distinct whole states, %zu tearing\n",
                path, crashes.points, crashes.states, crashes.whole.size(), crashes.tearing.size());
  }
};

TEST_F(FusionUpdateCrashTest, AnUnnamedReplacementLeavesTheOldOrTheNewDocument) {
  const Crashes crashes = Run({});
  Print("unnamed temporary file", crashes);
  EXPECT_THAT(crashes.tearing, ::testing::IsEmpty());
  EXPECT_TRUE(crashes.durable) << "a crash after the update returned can lose its result";
  // The crashes fall on both sides of the replacement, and one between the
  // naming and the rename leaves that name beside the file.
  bool old_seen = false, new_seen = false, name_left = false;
  for (const CrashFileSystem::Files &state : crashes.whole) {
    old_seen |= state.at(kFileName) == kOld;
    new_seen |= state.at(kFileName) == kNew;
    name_left |= state.size() > 1;
  }
  EXPECT_TRUE(old_seen && new_seen && name_left);
  ExpectTheNextUpdateFinishes(crashes.whole);
}

TEST_F(FusionUpdateCrashTest, ANamedReplacementLeavesTheOldOrTheNewDocument) {
  CrashFileSystem::Refusals refusals;
  refusals.unnamed_files = true;
  const Crashes crashes = Run(refusals);
  Print("named temporary file", crashes);
  EXPECT_THAT(crashes.tearing, ::testing::IsEmpty());
  EXPECT_TRUE(crashes.durable) << "a crash after the update returned can lose its result";
  ExpectTheNextUpdateFinishes(crashes.whole);
}

TEST_F(FusionUpdateCrashTest, TheInPlaceRewriteTearsUntilItsWritesAreSynced) {
  CrashFileSystem::Refusals refusals;
  refusals.unnamed_files = true;
  refusals.named_files = true;
  const Crashes crashes = Run(refusals);
  Print("in place", crashes);
  // A crash after the new bytes went out and before they were synced and
  // the file cut to their length: part of the write, or the whole write
  // over a longer old file, may be what the disk keeps.
  EXPECT_THAT(crashes.tearing, ElementsAre("ftruncate", "fsync"));
  EXPECT_TRUE(crashes.durable);
}

}  // namespace
