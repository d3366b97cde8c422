// The work directory's gradient summary, checked as the library will read it
// (LF line ends, comma cells, no quoting, columns by exact header text, rows
// chosen by graph_id = the profile's model_name, joined by trace_node_name).
#ifndef VEMRA_TOOLS_CHECKS_SUMMARY_CHECK_H_
#define VEMRA_TOOLS_CHECKS_SUMMARY_CHECK_H_

#include <string>
#include <vector>

#include "tools/report/diagnosis.h"
#include "tools/base/process.h"

namespace vemra {
namespace tools {

struct SummaryInput {
  std::string workPath;            // the directory to hand to the library
  std::vector<std::string> notes;  // how the summary was taken, one line each
};

// Checks workDir/gradient_summary.csv against the profile's model and
// gradients. A summary with CRLF line ends or a byte order mark is written
// with LF ends and without the mark into `copy`, whose directory becomes
// input->workPath.
bool CheckSummary(const std::string &workDir, const std::string &modelName,
                  const std::vector<std::string> &gradients, TempFile *copy, SummaryInput *input,
                  Diagnosis *diagnosis);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_CHECKS_SUMMARY_CHECK_H_
