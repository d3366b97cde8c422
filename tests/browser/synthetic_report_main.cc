// Writes the report page of a synthetic run, for a look at a large page:
//   vemra_synthetic_report OUT.html [GRADIENTS [LOOPS [RANKS]]]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/browser/synthetic_report.h"
#include "tools/report/html.h"

int main(int argc, char **argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: %s OUT.html [GRADIENTS [LOOPS [RANKS]]]\n", argv[0]);
    return 2;
  }
  const size_t gradients = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5000;
  const size_t loops = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10;
  const size_t ranks = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 3;
  if (gradients < 3 || loops < 4) {
    std::fprintf(stderr, "%s: at least 3 gradients and 4 loops\n", argv[0]);
    return 2;
  }
  std::string error;
  if (!vemra::tools::WriteHtmlReport(vemra_test::SyntheticReport(gradients, loops, ranks), argv[1],
                                     &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 3;
  }
  std::printf("%s\n", argv[1]);
  return 0;
}
