// The rank summary as the run writes it for --rank-summary-out: the JSON
// document that ReadRankSummary() reads (see tools/inputs/rank_summary.h).
#ifndef VEMRA_TOOLS_REPORT_RANK_SUMMARY_OUT_H_
#define VEMRA_TOOLS_REPORT_RANK_SUMMARY_OUT_H_

#include <string>

#include "tools/inputs/rank_summary.h"

namespace vemra {
namespace tools {

// The document's text. False when a text of the summary is not UTF-8, which
// JSON cannot hold; *error names it.
bool RankSummaryText(const RankSummary &summary, std::string *text, std::string *error);

// The bytes of the summary file `path`: the document's text, gzip-compressed
// when the name ends in ".gz".
bool RankSummaryFile(const std::string &path, const RankSummary &summary, std::string *bytes,
                     std::string *error);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_RANK_SUMMARY_OUT_H_
