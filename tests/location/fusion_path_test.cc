// SoC version query and fusion library path in a process without the
// environment service: every lookup goes to getenv.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/location/location_fixture.h"
#include "vemra/gradient_split_tune.h"

// As a weak reference this links without a definition, and its address is then null. That lets a
// test below check that the process has no such service.
extern "C" const char *mmSysGetEnv(int envId) __attribute__((weak));

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vemra_test::kError;
using vemra_test::kInfo;
using vemra_test::kWarning;

const char kDefaultDir[] = "/Talvon/latest/data/zuq/custom/graph/";
const char kBankPathUnset[] = "TUNE ENV:TUNE_BANK_PATH is not set, use Default Path.";

// Builds the error text for a path that was composed but does not resolve. The tests compare it
// with the whole captured line, so the path has to match to the letter.
std::string NotRealPath(const std::string &path) {
  return "[GradientFusionTune][fusionPath]path " + path + " is not a valid real path";
}

class GetSocVersionTest : public vemra_test::LocationTest {};

TEST_F(GetSocVersionTest, SuccessReplacesTheOutput) {
  struct Case {
    const char *version;
    const char *message;
  };
  // An empty version with status 0 still counts as success and replaces the earlier content.
  for (const Case &c : {Case{"S1", "[GradientFusionTune]get soc version success, [S1], return [0]"},
                        Case{"", "[GradientFusionTune]get soc version success, [], return [0]"}}) {
    // ElementsAre compares the complete list of captured lines, so lines from the round before
    // have to go first.
    Log().Reset();
    Platform().soc_version = c.version;
    std::string soc = "earlier content";
    EXPECT_EQ(GetSocVersion(soc), TUNE_OK) << c.version;
    EXPECT_EQ(soc, c.version);
    // The query gets a fresh record, not the caller's string.
    EXPECT_EQ(Platform().received_soc_version, "");
    EXPECT_THAT(Messages(), ElementsAre(c.message));
    EXPECT_THAT(Levels(), ElementsAre(kInfo));
    EXPECT_EQ(Lines()[0].Function(), "GetSocVersion");
  }
}

// The fake writes "partial" into the record when its status is not 0. That the output still holds
// its earlier content shows that the record is copied out only on success. The status comes back
// unchanged, -1 included.
TEST_F(GetSocVersionTest, FailureReturnsThePlatformStatusAndKeepsTheOutput) {
  for (int status : {5, 1, -1}) {
    Log().Reset();
    Platform().status = status;
    std::string soc = "earlier content";
    EXPECT_EQ(GetSocVersion(soc), status);
    EXPECT_EQ(soc, "earlier content") << status;
    EXPECT_THAT(Messages(), ElementsAre("[GradientFusionTune]get soc version failed."));
    EXPECT_THAT(Levels(), ElementsAre(kError));
  }
}

// Info lines off, so that only the path's own lines are captured.
class GetTuneFusionPathTest : public vemra_test::LocationTest {
 protected:
  // With info off, the success line of the inner SoC query does not appear in the lists compared
  // below, while error lines are still captured.
  void SetUp() override {
    LocationTest::SetUp();
    Log().EnableOnly({kWarning});
  }
};

// The other path tests rely on this: with a service in the process, a value set by setenv would
// not have to be the one used.
TEST_F(GetTuneFusionPathTest, ProcessHasNoEnvironmentService) {
  ASSERT_TRUE(mmSysGetEnv == nullptr);
}

// The bank and the file name are joined by a slash without tidying, so "bank/" gives
// "bank//S1_gradient_fusion.json". An empty version leaves just "_gradient_fusion.json" as the
// name. Without a bank the path goes through HOME and the default directory, with a further
// directory named after the version: "S1/S1_gradient_fusion.json".
TEST_F(GetTuneFusionPathTest, ComposesThePathFromTheEnvironment) {
  struct Case {
    const char *bank;  // below the temporary directory; nullptr leaves TUNE_BANK_PATH unset
    const char *soc;
    std::string expected;  // below the temporary directory
  };
  const std::string default_s1 = std::string("home") + kDefaultDir + "S1/S1_gradient_fusion.json";
  const Case cases[] = {
      {"bank", "S1", "bank/S1_gradient_fusion.json"},
      {"bank/", "S1", "bank//S1_gradient_fusion.json"},
      {"bank", "", "bank/_gradient_fusion.json"},
      {nullptr, "S1", default_s1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    Log().Reset();
    Log().EnableOnly({kWarning});
    Platform().soc_version = c.soc;
    if (c.bank != nullptr) {
      setenv("TUNE_BANK_PATH", dir_.Path(c.bank).c_str(), 1);
    } else {
      unsetenv("TUNE_BANK_PATH");
    }
    // HOME is set in the bank rows too, so they also show that the bank comes before it.
    setenv("HOME", dir_.Path("home").c_str(), 1);
    // The composed path must exist for TUNE_OK, so each row creates its own file before the call.
    const std::string file = MakeFile(c.expected);

    std::string fusion_path = "earlier content";
    EXPECT_EQ(GetTuneFusionPath(fusion_path), TUNE_OK);
    EXPECT_EQ(fusion_path, file);
    if (c.bank != nullptr) {
      EXPECT_THAT(Messages(), IsEmpty());
    } else {
      EXPECT_THAT(Messages(), ElementsAre(kBankPathUnset));
      EXPECT_THAT(Levels(), ElementsAre(kWarning));
    }
  }
}

TEST_F(GetTuneFusionPathTest, EmptyBankPathIsASettingAndPointsAtTheRoot) {
  const std::string soc = "vemra-absent-soc-" + std::to_string(getpid());
  Platform().soc_version = soc;
  setenv("TUNE_BANK_PATH", "", 1);
  setenv("HOME", dir_.Path("home").c_str(), 1);
  // A usable file waits at the default path. If the bank setting were passed over in favour of
  // HOME, the call would return TUNE_OK and this test would fail.
  MakeFile("home" + std::string(kDefaultDir) + soc + "/" + soc + "_gradient_fusion.json");

  std::string fusion_path;
  EXPECT_EQ(GetTuneFusionPath(fusion_path), TUNE_ERR_INVALID);
  const std::string expected = "/" + soc + "_gradient_fusion.json";
  EXPECT_EQ(fusion_path, expected);
  EXPECT_THAT(Messages(), ElementsAre(NotRealPath(expected)));
}

// The output is assigned before the path is checked, so after this failure it holds the path that
// was tried. Failures that come before a path is composed leave the output alone, as the next two
// tests show.
TEST_F(GetTuneFusionPathTest, MissingFileFailsAndLeavesTheTriedPath) {
  setenv("TUNE_BANK_PATH", dir_.MakeDir("bank").c_str(), 1);
  std::string fusion_path = "earlier content";
  EXPECT_EQ(GetTuneFusionPath(fusion_path), TUNE_ERR_INVALID);
  EXPECT_EQ(fusion_path, dir_.Path("bank/S1_gradient_fusion.json"));
  EXPECT_THAT(Messages(), ElementsAre(NotRealPath(fusion_path)));
  EXPECT_THAT(Levels(), ElementsAre(kError));
  EXPECT_EQ(Lines()[0].Function(), "GetTuneFusionPath");
}

// The fixture has unset both variables. The missing bank gives only a warning, since HOME may
// still answer; the missing HOME then ends the search with an error.
TEST_F(GetTuneFusionPathTest, NeitherVariableSetFailsWithCode3) {
  std::string fusion_path = "earlier content";
  EXPECT_EQ(GetTuneFusionPath(fusion_path), TUNE_ERR_FILE);
  EXPECT_EQ(fusion_path, "earlier content");
  EXPECT_THAT(Messages(),
              ElementsAre(kBankPathUnset, "[GradientFusionTune]find fusion library path failed."));
  EXPECT_THAT(Levels(), ElementsAre(kWarning, kError));

  Log().Reset();
  // With no level enabled the warning disappears but the error is still written, so error lines do
  // not depend on the level check.
  Log().EnableOnly({});
  EXPECT_EQ(GetTuneFusionPath(fusion_path), TUNE_ERR_FILE);
  EXPECT_THAT(Messages(), ElementsAre("[GradientFusionTune]find fusion library path failed."));
}

TEST_F(GetTuneFusionPathTest, FailedSocQueryBecomesCode1AndKeepsThePath) {
  // The 7 reaches the caller only through the log. Unlike GetSocVersion, which hands the platform
  // status on, GetTuneFusionPath turns it into TUNE_ERR_INVALID.
  Platform().status = 7;
  // The bank is set so that the SoC query is the only thing that can fail here.
  setenv("TUNE_BANK_PATH", dir_.path().c_str(), 1);
  std::string fusion_path = "earlier content";
  EXPECT_EQ(GetTuneFusionPath(fusion_path), TUNE_ERR_INVALID);
  EXPECT_EQ(fusion_path, "earlier content");
  EXPECT_THAT(Messages(), ElementsAre("[GradientFusionTune]get soc version failed.",
                                      "[GradientFusionTune]GetSocVersion failed, ret 7"));
  ASSERT_EQ(Lines().size(), 2u);
  // The inner function logs first and its caller second, so one failure leaves two error lines in
  // that order.
  EXPECT_EQ(Lines()[0].Function(), "GetSocVersion");
  EXPECT_EQ(Lines()[1].Function(), "GetTuneFusionPath");
}

// The path is checked by following the link, but the string returned is the one composed from the
// variable: it names "bank", not the "real" directory behind it.
TEST_F(GetTuneFusionPathTest, SymbolicLinkIsKeptAsGiven) {
  MakeFile("real/S1_gradient_fusion.json");
  ASSERT_EQ(symlink(dir_.Path("real").c_str(), dir_.Path("bank").c_str()), 0);
  setenv("TUNE_BANK_PATH", dir_.Path("bank").c_str(), 1);
  std::string fusion_path;
  EXPECT_EQ(GetTuneFusionPath(fusion_path), TUNE_OK);
  EXPECT_EQ(fusion_path, dir_.Path("bank/S1_gradient_fusion.json"));
}

// The check asks whether the path resolves, not what kind of entry it is, so a directory with the
// right name also gives TUNE_OK.
TEST_F(GetTuneFusionPathTest, DirectoryCarryingTheFileNameResolves) {
  const std::string directory = dir_.MakeDir("bank/S1_gradient_fusion.json");
  setenv("TUNE_BANK_PATH", dir_.Path("bank").c_str(), 1);
  std::string fusion_path;
  EXPECT_EQ(GetTuneFusionPath(fusion_path), TUNE_OK);
  EXPECT_EQ(fusion_path, directory);
  EXPECT_THAT(Messages(), IsEmpty());
}

}  // namespace
