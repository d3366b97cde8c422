#include "tools/report/html.h"

#include <string>

#include "tools/base/files.h"
#include "tools/report/html_page.h"

namespace vemra {
namespace tools {

std::string RenderHtmlReport(const RunReport &report) { return html::Page(report).Render(); }

bool WriteHtmlReport(const RunReport &report, const std::string &path, std::string *error) {
  return WriteOutputFile(path, RenderHtmlReport(report), "report page", error);
}

}  // namespace tools
}  // namespace vemra
