// The work directory's gradient summary, checked as the library will read it
// (LF line ends, comma cells, no quoting, columns by exact header text, rows
// chosen by graph_id = the profile's model_name, joined by trace_node_name).
#ifndef VEMRA_TOOLS_CHECKS_SUMMARY_CHECK_H_
#define VEMRA_TOOLS_CHECKS_SUMMARY_CHECK_H_

#include <optional>
#include <string>
#include <vector>

#include "tools/report/diagnosis.h"

namespace vemra {
namespace tools {

struct SummaryInput {
  std::string path;  // the summary checked
  // Set when the library would misread the file (CRLF line ends, a byte
  // order mark): the summary with LF ends and without the mark, for a copy
  // that the library reads in its place.
  std::optional<std::string> mended;
  std::vector<std::string> notes;  // how the summary was mended, one line each
};

// Checks workDir/gradient_summary.csv against the profile's model and
// gradients.
bool CheckSummary(const std::string &workDir, const std::string &modelName,
                  const std::vector<std::string> &gradients, SummaryInput *input,
                  Diagnosis *diagnosis);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_CHECKS_SUMMARY_CHECK_H_
