#include "report/table.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace vemra {
namespace tools {

void PrintTable(const RunReport &report) {
  std::vector<std::vector<std::string>> rows = {
      {"index", "op name", "group", "data type", "time", "size"}};
  for (const GradientInfo &info : report.outcome.gradients) {
    rows.push_back({std::to_string(info.index), info.opName, info.groupName, info.dataType,
                    std::to_string(info.time), std::to_string(info.gradientSize)});
  }
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto &row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  for (const auto &row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(widths[c] - row[c].size() + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
  size_t n = 0;
  for (const EntryReport &entry : report.outcome.update.entries) n += entry.patched ? 1 : 0;
  std::printf("fusion library %s: %zu %s %s\n", report.outcome.fusionPath.c_str(), n,
              n == 1 ? "entry" : "entries",
              report.mode == RunMode::kDryRun ? "would be patched (dry run)" : "patched");
}

}  // namespace tools
}  // namespace vemra
