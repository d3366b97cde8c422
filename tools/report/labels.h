// The names the reports give the ranks of a run: the label the user gave a
// rank, else the shortest tail of its file's path that no other rank's path
// ends with ("node-3/profile.csv" of many paths that share their
// beginnings and their base names).
#ifndef VEMRA_TOOLS_REPORT_LABELS_H_
#define VEMRA_TOOLS_REPORT_LABELS_H_

#include <string>
#include <vector>

#include "tools/report/model.h"

namespace vemra {
namespace tools {

// One label per rank, in the ranks' order. A path that another rank has
// too keeps its whole text and gets " (rank N)".
std::vector<std::string> RankLabels(const std::vector<RankReport> &ranks);

// The same for bare paths.
std::vector<std::string> ShortestUniqueTails(const std::vector<std::string> &paths);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_LABELS_H_
