// The report as one JSON document, on standard output.
#ifndef VEMRA_TOOLS_REPORT_JSON_H_
#define VEMRA_TOOLS_REPORT_JSON_H_

#include "report/model.h"

namespace vemra {
namespace tools {

void PrintJson(const RunReport &report);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_JSON_H_
