// Fitting the text report's lines to a width, and its times with their unit.
#include "tools/report/terminal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/report/stats_report.h"

namespace {

using ::testing::ElementsAre;
using vemra::tools::DisplayWidth;
using vemra::tools::FitLine;
using vemra::tools::ShortenMiddle;

// Width is counted in terminal columns. Paint's last argument turns colour on, and whatever it
// then adds around the text must count for nothing, so "yes" stays 3 wide. With colour off the
// text comes back unchanged.
TEST(TerminalTest, WidthCountsCharactersNotBytesOrColour) {
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("gr\xC3\xBC\xC3\x9F"), 4u);  // two letters of two bytes
  EXPECT_EQ(DisplayWidth(vemra::tools::Paint("yes", vemra::tools::Tint::kAlarm, true)), 3u);
  EXPECT_EQ(vemra::tools::Paint("yes", vemra::tools::Tint::kAlarm, false), "yes");
}

TEST(TerminalTest, ShortenMiddleKeepsBothEnds) {
  // The three dots take 3 of the 20 columns. Of the 17 left, the head gets 8 ("TensorRe") and the
  // tail 9 ("v2.weight"), so an odd column goes to the end.
  EXPECT_EQ(ShortenMiddle("TensorRedirect_layer4.conv2.weight", 20), "TensorRe...v2.weight");
  EXPECT_EQ(ShortenMiddle("short", 20), "short");
  // Two columns have no room for the dots, so the last characters are kept bare.
  EXPECT_EQ(ShortenMiddle("abcdef", 2), "ef");
  // A character is never cut apart.
  const std::string cut = ShortenMiddle("\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC", 5);
  EXPECT_EQ(DisplayWidth(cut), 5u);
  // Two columns remain beside the dots, one whole two-byte letter for each end.
  EXPECT_EQ(cut, "\xC3\xBC...\xC3\xBC");
}

TEST(TerminalTest, FitLineBreaksProseArraysAndPaths) {
  struct Case {
    std::string line;
    size_t width;
    std::vector<std::string> lines;
  };
  // Width 0 means no limit. At width 9, "one two three" would need 13 columns, so the line breaks
  // after "two". An array breaks after a comma. A path too long for its own line is shortened:
  // indent 2 and width 24 leave 22 columns, filled by 9 characters, the dots and 10 characters.
  const Case cases[] = {
      {"as it is", 0, {"as it is"}},
      {"one two three four", 9, {"one two", "  three", "  four"}},
      // Leading spaces stay, continuations go further in.
      {"  gradientTime [1,22,333,4444]", 16, {"  gradientTime", "    [1,22,333,", "    4444]"}},
      {"file /a/very/long/directory/name/bank.json: patched",
       24,
       {"file", "  /a/very/l...bank.json:", "  patched"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(FitLine(c.line, c.width), c.lines) << c.line;
    for (const std::string &line : FitLine(c.line, c.width)) {
      // Without a limit the line's own byte count serves as a bound that holds.
      EXPECT_LE(DisplayWidth(line), c.width == 0 ? line.size() : c.width) << line;
    }
  }
}

TEST(TerminalTest, TimesWithTheirUnit) {
  vemra::tools::RunReport report;
  EXPECT_EQ(vemra::tools::TimeText(report, 1204), "1204");  // stamp units: as it is
  report.timeUnit = vemra::tools::TimeUnit::kNanosecond;
  const std::pair<double, const char *> cases[] = {
      {803, "803 ns"},     {1.69, "1.69 ns"},    {1204, "1.20 us"},      {12345, "12.3 us"},
      {999600, "1.00 ms"}, {1200000, "1.20 ms"}, {3600918251, "3.60 s"}, {0, "0 ns"},
  };
  for (const auto &[value, text] : cases) EXPECT_EQ(vemra::tools::TimeText(report, value), text);
}

}  // namespace
