// Fusion library path in a process that provides the environment service:
// its value wins, and getenv answers only where it has none.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/location/location_fixture.h"
#include "vemra/gradient_split_tune.h"

namespace {

// Values the service hands out, by id. An id without an entry gets nullptr, which is different
// from an entry holding an empty string. The returned pointer goes into the map's own string, so
// it stays valid only until that entry changes or is cleared.
std::map<int, std::string> g_service_values;
// Ids in the order asked, repeats included, so a test can check which lookups happened as well as
// their result.
std::vector<int> g_service_questions;

constexpr int kTuneBankPathId = 12000;
constexpr int kHomeId = 8000;

}  // namespace

extern "C" const char *mmSysGetEnv(int envId);
extern "C" const char *mmSysGetEnv(int envId) {
  g_service_questions.push_back(envId);
  const auto found = g_service_values.find(envId);
  return found == g_service_values.end() ? nullptr : found->second.c_str();
}

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using vemra_test::kWarning;

const char kDefaultDir[] = "/Talvon/latest/data/zuq/custom/graph/";

class EnvServiceTest : public vemra_test::LocationTest {
 protected:
  // The base set-up comes first, so the level choice in StartOver is the last one made before the
  // test body.
  void SetUp() override {
    LocationTest::SetUp();
    StartOver();
  }

  // Forgets the lines and the service's values and questions.
  static void StartOver() {
    Log().Reset();
    Log().EnableOnly({kWarning});
    g_service_values.clear();
    g_service_questions.clear();
  }

  // Gives the variable to the service (`service`) and to the process
  // environment (`process`) as directories below the temporary directory;
  // nullptr leaves it out there.
  void Provide(int id, const char *name, const char *service, const char *process) {
    if (service != nullptr) g_service_values[id] = dir_.Path(service);
    if (process != nullptr) {
      // The rows of a table share one process, so a variable that a row leaves out has to be
      // removed, or the value of the row before would still answer.
      setenv(name, dir_.Path(process).c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
};

// Takes the sources away one by one: service bank, process bank, service home, process home. HOME
// is asked for only when neither source has a bank, so the first two rows expect one question and
// the last two expect both, bank first.
TEST_F(EnvServiceTest, ServiceValueWinsAndProcessEnvironmentFillsIn) {
  struct Case {
    const char *service_bank;
    const char *process_bank;
    const char *service_home;
    const char *process_home;
    const char *expected_dir;  // the bank, or the home below which the default path lies
    bool is_bank;
    std::vector<int> questions;
  };
  const Case cases[] = {
      {"svc_bank", "env_bank", "svc_home", "env_home", "svc_bank", true, {kTuneBankPathId}},
      {nullptr, "env_bank", "svc_home", "env_home", "env_bank", true, {kTuneBankPathId}},
      {nullptr, nullptr, "svc_home", "env_home", "svc_home", false, {kTuneBankPathId, kHomeId}},
      {nullptr, nullptr, nullptr, "env_home", "env_home", false, {kTuneBankPathId, kHomeId}},
  };
  // The library file exists below all four directories, so TUNE_OK alone does not tell which
  // source won; the returned path does.
  for (const char *bank : {"svc_bank", "env_bank"}) {
    MakeFile(std::string(bank) + "/S1_gradient_fusion.json");
  }
  for (const char *home : {"svc_home", "env_home"}) {
    MakeFile(std::string(home) + kDefaultDir + "S1/S1_gradient_fusion.json");
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected_dir);
    StartOver();
    Provide(kTuneBankPathId, "TUNE_BANK_PATH", c.service_bank, c.process_bank);
    Provide(kHomeId, "HOME", c.service_home, c.process_home);

    std::string fusion_path;
    EXPECT_EQ(GetTuneFusionPath(fusion_path), TUNE_OK);
    const std::string relative = c.is_bank
                                     ? "/S1_gradient_fusion.json"
                                     : std::string(kDefaultDir) + "S1/S1_gradient_fusion.json";
    EXPECT_EQ(fusion_path, dir_.Path(c.expected_dir) + relative);
    EXPECT_THAT(g_service_questions, ElementsAreArray(c.questions));
    // Falling back to the home directory logs one warning; a bank from either source logs nothing.
    EXPECT_EQ(Lines().size(), c.is_bank ? 0u : 1u);
  }
}

TEST_F(EnvServiceTest, EmptyServiceValueIsASetting) {
  // The process id keeps the name from matching a file that happens to lie in the root directory,
  // where this path points.
  const std::string soc = "vemra-absent-soc-" + std::to_string(getpid());
  Platform().soc_version = soc;
  g_service_values[kTuneBankPathId] = "";
  Provide(kTuneBankPathId, "TUNE_BANK_PATH", nullptr, "env_bank");
  // This file would make a fallback to the process environment succeed. The failure and the path
  // in the root show that the service's answer was final.
  MakeFile("env_bank/" + soc + "_gradient_fusion.json");

  std::string fusion_path;
  EXPECT_EQ(GetTuneFusionPath(fusion_path), TUNE_ERR_INVALID);
  EXPECT_EQ(fusion_path, "/" + soc + "_gradient_fusion.json");
  EXPECT_THAT(g_service_questions, ElementsAre(kTuneBankPathId));
}

// SetUp has cleared the service's values and both variables. Both ids are still asked, in order,
// before the call gives up, and the output string stays untouched.
TEST_F(EnvServiceTest, NoValueAnywhereFailsWithCode3) {
  std::string fusion_path = "earlier content";
  EXPECT_EQ(GetTuneFusionPath(fusion_path), TUNE_ERR_FILE);
  EXPECT_EQ(fusion_path, "earlier content");
  EXPECT_THAT(g_service_questions, ElementsAre(kTuneBankPathId, kHomeId));
}

}  // namespace
