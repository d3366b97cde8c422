// A synthetic run for the report page: a model of any size, its estimates
// made by the library's own analysis from generated per-loop tasks.
#ifndef VEMRA_TESTS_BROWSER_SYNTHETIC_REPORT_H_
#define VEMRA_TESTS_BROWSER_SYNTHETIC_REPORT_H_

#include <cstddef>
#include <string>

#include "tools/report/model.h"

namespace vemra_test {

// Op names that the page must escape: markup, quotes and invalid UTF-8.
extern const char *const kHostileOpName;
extern const char *const kInvalidUtf8OpName;
// kInvalidUtf8OpName as a browser shows it, each bad byte a U+FFFD.
extern const char *const kInvalidUtf8OpNameShown;

// `gradients` positions (at least 3; positions 1 and 2 carry the two names
// above), `loops` loops (at least 4), every 97th gap jittery enough to be
// unsteady, and `ranks` rank profiles of which the last is a straggler (none
// when ranks < 2). Two bank entries are patched from placeholders.
vemra::tools::RunReport SyntheticReport(size_t gradients, size_t loops, size_t ranks);

}  // namespace vemra_test

#endif  // VEMRA_TESTS_BROWSER_SYNTHETIC_REPORT_H_
