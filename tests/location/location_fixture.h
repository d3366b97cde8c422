// A platform-info service under the test's control, and the fixture the
// location tests share.
#ifndef VEMRA_TESTS_LOCATION_LOCATION_FIXTURE_H_
#define VEMRA_TESTS_LOCATION_LOCATION_FIXTURE_H_

#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vemra_test {

// What fe::PlatformInfoManager answers in this executable.
struct FakePlatformInfo {
  int status = 0;
  std::string soc_version = "S1";
  int queries = 0;
  // The SoC version field as the record arrived in the last query.
  std::string received_soc_version;

  static FakePlatformInfo &Get();
};

// Clean log capture, the service answering status 0 with "S1", neither
// TUNE_BANK_PATH nor HOME in the process environment, and a temporary
// directory.
class LocationTest : public LogCaptureTest {
 protected:
  void SetUp() override;

  static FakePlatformInfo &Platform() { return FakePlatformInfo::Get(); }
  // Creates the file (and its directories) below the temporary directory and
  // returns its path.
  std::string MakeFile(const std::string &relative) const;

  TempDir dir_;
};

}  // namespace vemra_test

#endif  // VEMRA_TESTS_LOCATION_LOCATION_FIXTURE_H_
