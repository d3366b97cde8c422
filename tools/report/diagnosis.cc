#include "tools/report/diagnosis.h"

#include <cstdio>

#include "tools/report/terminal.h"

namespace vemra {
namespace tools {

const char kMemoryAdvice[] = "Raise the limit (ulimit -v), or profile fewer loops.";

// The details stay an empty object for the caller to fill.
Diagnosis MakeDiagnosis(int status, const std::string &error, const std::string &file,
                        const std::string &message) {
  Diagnosis diagnosis;
  diagnosis.status = status;
  diagnosis.error = error;
  diagnosis.file = file;
  diagnosis.message = message;
  return diagnosis;
}

Diagnosis UsageDiagnosis(const std::string &what) {
  return MakeDiagnosis(kExitUsage, "usage", "", what + "\nRun vemra-tune --help for the options.");
}

void PrintDiagnosis(const Diagnosis &diagnosis) {
  std::string text = "vemra-tune: ";
  // Every later line of the message is indented under the first.
  for (const char c : diagnosis.message) {
    text += c;
    if (c == '\n') text += "  ";
  }
  PrintFitted(stderr, text, StandardErrorWidth());
}

}  // namespace tools
}  // namespace vemra
