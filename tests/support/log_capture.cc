/*
 * Receives the library's log calls and keeps them in one process-wide capture. CheckLogLevel
 * answers from a table with one entry per level, while DlogRecord formats its arguments and
 * appends a line. The fixture helpers read those lines back in arrival order, so state carries
 * over until Reset is called.
 */
#include "tests/support/log_capture.h"

#include <cstdarg>
#include <cstdio>

namespace vemra_test {

std::string LogLine::Message() const {
  // The first " : " ends the prefix, so later ones stay in the message; text without one comes
  // back whole.
  const size_t separator = text.find(" : ");
  return separator == std::string::npos ? text : text.substr(separator + 3);
}

std::string LogLine::Function() const {
  const size_t close = text.find(']');
  // For "[a.cc:12]Load(12) : hi", close is 8 and open is 13, so the 4 characters from index 9 give
  // "Load".
  const size_t open = text.find('(', close);
  if (close == std::string::npos || open == std::string::npos) return "";
  return text.substr(close + 1, open - close - 1);
}

LogCapture &LogCapture::Get() {
  static LogCapture capture;
  return capture;
}

void LogCapture::Reset() {
  lines_.clear();
  for (int level = 0; level < 4; ++level) {
    answers_[level] = 1;
    questions_[level] = 0;
  }
}

void LogCapture::EnableOnly(std::initializer_list<int> levels) {
  for (int &answer : answers_) answer = 0;
  for (int level : levels) answers_[level] = 1;
}

int LogCapture::Answer(int /*module*/, int level) {
  // Other levels would index outside the arrays; they get 0 and are not counted.
  if (level < 0 || level > 3) return 0;
  ++questions_[level];
  return answers_[level];
}

void LogCapture::Record(int module, int level, const char *format, std::string text) {
  lines_.push_back({module, level, format, std::move(text)});
}

std::vector<std::string> LogCaptureTest::Formats() {
  std::vector<std::string> formats;
  for (const LogLine &line : Lines()) formats.push_back(line.format);
  return formats;
}

std::vector<std::string> LogCaptureTest::Messages() {
  std::vector<std::string> messages;
  for (const LogLine &line : Lines()) messages.push_back(line.Message());
  return messages;
}

std::vector<int> LogCaptureTest::Levels() {
  std::vector<int> levels;
  for (const LogLine &line : Lines()) levels.push_back(line.level);
  return levels;
}

}  // namespace vemra_test

extern "C" int CheckLogLevel(int moduleId, int logLevel) {
  return vemra_test::LogCapture::Get().Answer(moduleId, logLevel);
}

extern "C" void DlogRecord(int moduleId, int level, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  // This measuring pass uses up args, so the formatting pass below reads the copy.
  const int length = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text(length > 0 ? length : 0, '\0');
  if (length > 0) std::vsnprintf(&text[0], length + 1, fmt, again);
  va_end(again);
  vemra_test::LogCapture::Get().Record(moduleId, level, fmt, std::move(text));
}
