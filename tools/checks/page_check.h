// The files the tool writes besides the bank (the --html page, the plan
// trace), checked before anything is written: one that cannot be written is
// said at once, not after the bank was patched.
#ifndef VEMRA_TOOLS_CHECKS_PAGE_CHECK_H_
#define VEMRA_TOOLS_CHECKS_PAGE_CHECK_H_

#include <string>

#include "tools/report/diagnosis.h"

namespace vemra {
namespace tools {

// True when a file can be written to `path`: its directory exists, is a
// directory and can be written into, and `path` is not a directory. Else a
// diagnosis ("page_not_writable", exit 3) that names `what` ("the report
// page") and gives the system's reason.
bool CheckOutputPath(const std::string &path, const char *what, Diagnosis *diagnosis);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_CHECKS_PAGE_CHECK_H_
