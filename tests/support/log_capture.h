// Captures the library's log lines in a test executable. Linking this file
// defines CheckLogLevel and DlogRecord, so the library writes here instead of
// to a log component.
#ifndef VEMRA_TESTS_SUPPORT_LOG_CAPTURE_H_
#define VEMRA_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace vemra_test {

enum Level : int { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

struct LogLine {
  int module;
  int level;
  std::string format;  // the format text as the library passed it
  std::string text;    // the formatted line

  // The part after the "[file:line]function(line) : " prefix.
  std::string Message() const;
  // The function name field of the prefix.
  std::string Function() const;
};

class LogCapture {
 public:
  static LogCapture &Get();

  // Forgets every line and question and enables every level.
  void Reset();
  // Enables exactly the given levels; CheckLogLevel answers 1 for them, 0 otherwise.
  void EnableOnly(std::initializer_list<int> levels);
  // CheckLogLevel answers `answer` for `level` (1 enables; anything else disables).
  void SetAnswer(int level, int answer) { answers_[level] = answer; }

  const std::vector<LogLine> &lines() const { return lines_; }
  int questions(int level) const { return questions_[level]; }

  int Answer(int module, int level);
  void Record(int module, int level, const char *format, std::string text);

 private:
  std::vector<LogLine> lines_;
  int answers_[4] = {1, 1, 1, 1};
  int questions_[4] = {0, 0, 0, 0};
};

// Fixture: every test starts with no captured line and every level enabled.
class LogCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Get().Reset(); }

  static LogCapture &Log() { return LogCapture::Get(); }
  static const std::vector<LogLine> &Lines() { return LogCapture::Get().lines(); }
  // The format texts of all captured lines, in order.
  static std::vector<std::string> Formats();
  // The messages (formatted, prefix removed) of all captured lines, in order.
  static std::vector<std::string> Messages();
  // The levels of all captured lines, in order.
  static std::vector<int> Levels();
};

}  // namespace vemra_test

#endif  // VEMRA_TESTS_SUPPORT_LOG_CAPTURE_H_
