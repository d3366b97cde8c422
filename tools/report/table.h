// The report as a table for a person, on standard output.
#ifndef VEMRA_TOOLS_REPORT_TABLE_H_
#define VEMRA_TOOLS_REPORT_TABLE_H_

#include "tools/report/model.h"

namespace vemra {
namespace tools {

void PrintTable(const RunReport &report);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_TABLE_H_
