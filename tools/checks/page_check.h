// The --html page's file, checked before anything is written: a page that
// cannot be written is said at once, not after the bank was patched.
#ifndef VEMRA_TOOLS_CHECKS_PAGE_CHECK_H_
#define VEMRA_TOOLS_CHECKS_PAGE_CHECK_H_

#include <string>

#include "tools/report/diagnosis.h"

namespace vemra {
namespace tools {

// True when a page can be written to `path`: its directory exists, is a
// directory and can be written into, and `path` is not a directory. Else a
// diagnosis ("page_not_writable", exit 3) with the system's reason.
bool CheckPagePath(const std::string &path, Diagnosis *diagnosis);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_CHECKS_PAGE_CHECK_H_
