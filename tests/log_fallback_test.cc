// A process without a log component: error lines go to standard error, the
// other levels are dropped and never crash.
#include <gtest/gtest.h>

#include <string>

#include "src/log.h"

namespace {

TEST(LogFallbackTest, ErrorsGoToStandardErrorOthersAreDropped) {
  ASSERT_TRUE(DlogRecord == nullptr) << "this test needs a process without a log component";
  ASSERT_TRUE(CheckLogLevel == nullptr);
  ::testing::internal::CaptureStderr();
  VEMRA_LOGD("debug %d", 1);
  VEMRA_LOGI("info %d", 2);
  VEMRA_LOGW("warning %d", 3);
  const int line = __LINE__ + 1;
  VEMRA_LOGE("error %s", "four");
  const std::string written = ::testing::internal::GetCapturedStderr();
  const std::string l = std::to_string(line);
  EXPECT_EQ(written, "[log_fallback_test.cc:" + l + "]TestBody(" + l + ") : error four\n");
}

TEST(LogFallbackTest, NoLevelIsEnabled) {
  for (int level = 0; level <= 3; ++level) {
    EXPECT_FALSE(vemra::platform::LogLevelEnabled(level)) << level;
  }
}

}  // namespace
