#include "report/json.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace vemra {
namespace tools {

void PrintJson(const RunReport &report) {
  size_t patched = 0;
  for (const EntryReport &entry : report.outcome.update.entries) patched += entry.patched ? 1 : 0;
  nlohmann::ordered_json document;
  document["soc_version"] = report.socVersion;
  document["fusion_library"] = report.outcome.fusionPath;
  document["patched_entries"] = patched;
  document["dry_run"] = report.mode == RunMode::kDryRun;
  document["gradients"] = nlohmann::ordered_json::array();
  for (const GradientInfo &info : report.outcome.gradients) {
    document["gradients"].push_back({{"opName", info.opName},
                                     {"groupName", info.groupName},
                                     {"dataType", info.dataType},
                                     {"time", info.time},
                                     {"gradientSize", info.gradientSize},
                                     {"graphId", info.graphId},
                                     {"index", info.index}});
  }
  // Op names are bytes without an encoding: invalid UTF-8 is replaced.
  std::printf(
      "%s\n",
      document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

}  // namespace tools
}  // namespace vemra
