#include "tools/report/table.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tools/report/changes.h"
#include "tools/report/plan_report.h"
#include "tools/report/stats_report.h"

namespace vemra {
namespace tools {
namespace {

std::string ArrayText(const std::vector<uint64_t> &values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(values[i]);
  }
  return text + "]";
}

void PrintGradients(const RunReport &report) {
  for (const std::string &line : SummaryLines(report)) std::printf("%s\n", line.c_str());
  const std::vector<size_t> positions = TablePositions(report);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(positions.size() + 1);
  rows.push_back({"index", "op name", "group", "data type", "time", "size"});
  for (const std::string &title : StatsHeader(report)) rows[0].push_back(title);
  for (const size_t position : positions) {
    const GradientInfo &info = report.outcome.gradients[position];
    rows.push_back({std::to_string(info.index), info.opName, info.groupName, info.dataType,
                    std::to_string(info.time), std::to_string(info.gradientSize)});
    for (std::string &cell : StatsCells(report, position)) rows.back().push_back(std::move(cell));
  }
  std::vector<size_t> widths;
  for (const auto &row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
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
}

std::string EntryTitle(const EntryReport &entry) {
  std::string title = "entry " + std::to_string(entry.position);
  if (!entry.modelName.empty()) title += " (" + entry.modelName + ")";
  return title;
}

void PrintChanges(const RunReport &report) {
  const Changes changes = DescribeChanges(report);
  const bool dry_run = report.mode == RunMode::kDryRun;
  const size_t n = changes.patched.size();
  if (n == 0) {
    std::printf("fusion library %s: no entry %s: %s\n", report.outcome.fusionPath.c_str(),
                dry_run ? "would be patched (dry run)" : "patched",
                NoChangeSummary(changes, report).c_str());
  } else {
    std::printf("fusion library %s: %zu %s %s\n", report.outcome.fusionPath.c_str(), n,
                n == 1 ? "entry" : "entries", dry_run ? "would be patched (dry run)" : "patched");
  }
  const std::string time_after = ArrayText(changes.timeAfter);
  const std::string size_after = ArrayText(changes.sizeAfter);
  for (const EntryChange &change : changes.patched) {
    const EntryReport &entry = *change.entry;
    std::printf("  %s%s%s\n", EntryTitle(entry).c_str(), change.note.empty() ? "" : ": ",
                change.note.c_str());
    std::printf("    gradientTime %s -> %s\n",
                entry.timeBefore.empty() ? "(none)" : entry.timeBefore.c_str(), time_after.c_str());
    std::printf("    gradientSize %s -> %s\n",
                entry.sizeBefore.empty() ? "(none)" : entry.sizeBefore.c_str(), size_after.c_str());
  }
  for (const EntryChange &change : changes.unchanged) {
    std::printf("  %s left as it is: %s\n", EntryTitle(*change.entry).c_str(), change.note.c_str());
  }
}

}  // namespace

void PrintTable(const RunReport &report) {
  PrintGradients(report);
  if (report.mode == RunMode::kEstimateOnly) {
    std::printf("estimate only: no fusion library file was read or written\n");
  } else {
    PrintChanges(report);
  }
  for (const std::string &line : PlanLines(report)) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace tools
}  // namespace vemra
