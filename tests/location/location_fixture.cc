/*
 * Implements fe::PlatformInfoManager for the test executable, so the library's SoC queries are
 * answered from one process-wide FakePlatformInfo that the tests change through Platform().
 * Because that object and the environment outlive a single test, SetUp puts both back to their
 * starting state before each one.
 */
#include "tests/location/location_fixture.h"

#include <cstdlib>

#include "platform/platform_info.h"

namespace vemra_test {

FakePlatformInfo &FakePlatformInfo::Get() {
  static FakePlatformInfo info;
  return info;
}

void LocationTest::SetUp() {
  LogCaptureTest::SetUp();
  Platform() = FakePlatformInfo();
  unsetenv("TUNE_BANK_PATH");
  unsetenv("HOME");
}

std::string LocationTest::MakeFile(const std::string &relative) const {
  const size_t slash = relative.rfind('/');
  // MakeFile("bank/S1.json") creates "bank" first; a name without a slash needs no directory.
  if (slash != std::string::npos) dir_.MakeDir(relative.substr(0, slash));
  return dir_.Write(relative, "{}");
}

}  // namespace vemra_test

namespace fe {

PlatformInfoManager &PlatformInfoManager::Instance() {
  static PlatformInfoManager manager;
  return manager;
}

int PlatformInfoManager::GetPlatformInfoWithOutSocVersion(tag_platform_info & /*platformInfo*/,
                                                          tag_optional_info &optionalInfo) {
  vemra_test::FakePlatformInfo &fake = vemra_test::FakePlatformInfo::Get();
  ++fake.queries;
  // Taken before the next assignment overwrites the field with the answer.
  fake.received_soc_version = optionalInfo.soc_version;
  // A failing service may still have filled part of the record.
  optionalInfo.soc_version = fake.status == 0 ? fake.soc_version : "partial";
  return fake.status;
}

}  // namespace fe
