#include "report/diagnosis.h"

#include <cstdio>

namespace vemra {
namespace tools {

void PrintDiagnosis(const Diagnosis &diagnosis) {
  std::string text = "vemra-tune: ";
  // Every later line of the message is indented under the first.
  for (const char c : diagnosis.message) {
    text += c;
    if (c == '\n') text += "  ";
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace tools
}  // namespace vemra
