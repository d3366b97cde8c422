// The log facility: prefix, level questions and gating.
#include "src/log.h"

#include <gmock/gmock.h>

#include "tests/support/log_capture.h"

namespace {

using ::testing::ElementsAre;
using vemra_test::kDebug;
using vemra_test::kError;
using vemra_test::kInfo;
using vemra_test::kWarning;

class LogTest : public vemra_test::LogCaptureTest {};

// The macros sit in a named function of their own so that tests can check the function field and
// make each occurrence run twice.
void WriteEachLevel(const char *what) {
  VEMRA_LOGD("debug %s", what);
  VEMRA_LOGI("info %s", what);
  VEMRA_LOGW("warning %s", what);
  VEMRA_LOGE("error %s", what);
}

TEST_F(LogTest, PrefixCarriesFileLineFunctionAndLineAgain) {
  // The macro call must stay on the very next line, or the expected number is wrong. The "%s"
  // inside the argument must come out unchanged, which shows that arguments are not read as a
  // format.
  const int line = __LINE__ + 1;
  VEMRA_LOGE("value %d of %s", 7, "x%sy");
  ASSERT_EQ(Lines().size(), 1u);
  const vemra_test::LogLine &written = Lines()[0];
  EXPECT_EQ(written.module, 3);
  EXPECT_EQ(written.level, kError);
  EXPECT_EQ(written.format, "[%s:%d]%s(%d) : value %d of %s");
  const std::string l = std::to_string(line);
  EXPECT_EQ(written.text, "[log_test.cc:" + l + "]TestBody(" + l + ") : value 7 of x%sy");
}

TEST_F(LogTest, FunctionFieldIsThePlainName) {
  WriteEachLevel("a");
  for (const vemra_test::LogLine &line : Lines()) EXPECT_EQ(line.Function(), "WriteEachLevel");
}

// Two runs give two questions per level, so the answer is not cached between runs.
TEST_F(LogTest, EveryLevelAskedOnceAtEachOccurrenceAndErrorNever) {
  WriteEachLevel("a");
  WriteEachLevel("b");
  EXPECT_EQ(Log().questions(kDebug), 2);
  EXPECT_EQ(Log().questions(kInfo), 2);
  EXPECT_EQ(Log().questions(kWarning), 2);
  EXPECT_EQ(Log().questions(kError), 0);
  EXPECT_THAT(Messages(), ElementsAre("debug a", "info a", "warning a", "error a", "debug b",
                                      "info b", "warning b", "error b"));
  EXPECT_THAT(Levels(),
              ElementsAre(kDebug, kInfo, kWarning, kError, kDebug, kInfo, kWarning, kError));
}

TEST_F(LogTest, OnlyTheAnswerOneEnablesALevel) {
  // The answers 2 and -1 would count as true in a plain condition; the levels stay off because
  // only 1 enables them.
  Log().SetAnswer(kDebug, 2);
  Log().SetAnswer(kInfo, -1);
  Log().SetAnswer(kWarning, 1);
  Log().SetAnswer(kError, 0);  // never asked: errors are written regardless
  WriteEachLevel("a");
  EXPECT_THAT(Messages(), ElementsAre("warning a", "error a"));
}

TEST_F(LogTest, LongArgumentsAreWrittenWhole) {
  // Ten thousand characters show that the message is not cut to a small fixed size.
  const std::string name(10000, 'n');
  VEMRA_LOGE("opName[%s]", name.c_str());
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].Message(), "opName[" + name + "]");
}

}  // namespace
