#include "tools/report/json.h"

#include <cstdio>
#include <string>
#include <vector>

#include "tools/report/changes.h"
#include "tools/report/comm_report.h"
#include "tools/report/diagnosis.h"
#include "tools/report/plan_report.h"
#include "tools/report/pytorch_report.h"
#include "tools/report/stats_report.h"
#include "tools/report/words.h"

namespace vemra {
namespace tools {
namespace {

// The array as the file held it; null when it had none.
Json ArrayBefore(const std::string &text) {
  if (text.empty()) return nullptr;
  // With exceptions turned off, text that does not parse yields a discarded value instead of a
  // throw. The null argument is the parser callback, not used here.
  return Json::parse(text, nullptr, false);
}

// The caller passes `patched` according to the list the change came from. It decides whether the
// after arrays appear and whether the remark is called "note" or "reason". The entry pointer must
// not be null.
Json EntryJson(const EntryChange &change, bool patched, const Changes &changes) {
  const EntryReport &entry = *change.entry;
  Json item;
  item["position"] = entry.position;
  item["model_name"] = entry.modelName;
  item["patched"] = patched;
  item["time_was_placeholder"] = entry.timeWasPlaceholder;
  item["size_was_placeholder"] = entry.sizeWasPlaceholder;
  item["gradient_time_before"] = ArrayBefore(entry.timeBefore);
  item["gradient_size_before"] = ArrayBefore(entry.sizeBefore);
  if (patched) {
    item["gradient_time_after"] = changes.timeAfter;
    item["gradient_size_after"] = changes.sizeAfter;
  }
  item[patched ? "note" : "reason"] = change.note.empty() ? Json(nullptr) : Json(change.note);
  return item;
}

}  // namespace

Json JsonReport(const RunReport &report) {
  const Changes changes = DescribeChanges(report);
  const bool estimate_only = report.mode == RunMode::kEstimateOnly;
  Json document;
  document["schema"] = kReportSchema;
  document["ok"] = true;
  // What to set, first: the rest is how the tool came to it.
  document["recommendation"] = report.learned ? RecommendationJson(*report.learned) : Json(nullptr);
  document["exit_status"] = report.ExitStatus();
  document["tool_version"] = report.toolVersion;
  document["mode"] = WordsOf(report.mode).key;
  document["dry_run"] = report.mode == RunMode::kDryRun;
  document["model_name"] = report.modelName;
  document["soc_version"] = report.socVersion;
  document["time_unit"] = UnitJson(report.timeUnit);
  document["stamp_unit"] = UnitJson(report.stampUnit);
  document["loop_numbers"] = report.loopNumbers;
  document["notes"] = report.notes;
  document["skipped_events"] = Json::object();
  for (const SkippedEvents::Reason &reason : report.skippedEvents.Reasons()) {
    document["skipped_events"][reason.key] = reason.count;
  }
  document["join_skipped"] = report.joinSkipped;
  document["fusion_library"] = estimate_only ? Json(nullptr) : Json(report.outcome.fusionPath);
  document["retune"] = report.retune;
  document["entry_names"] = report.entryNames;
  document["patched_entries"] = changes.patched.size();
  document["html_page"] = report.page.empty() ? Json(nullptr) : Json(report.page);
  document["html_page_error"] = report.pageError.empty() ? Json(nullptr) : Json(report.pageError);
  document["summary"] = SummaryJson(report);
  document["gradients"] = Json::array();
  for (const GradientInfo &info : report.outcome.gradients) {
    document["gradients"].push_back({{"index", info.index},
                                     {"op_name", info.opName},
                                     {"group_name", info.groupName},
                                     {"data_type", info.dataType},
                                     {"time", info.time},
                                     {"gradient_size", info.gradientSize},
                                     {"graph_id", info.graphId}});
    Json &gradient = document["gradients"].back();
    if (report.joinSkipped) {
      for (const char *key : {"group_name", "data_type", "gradient_size", "graph_id"}) {
        gradient[key] = nullptr;
      }
    }
    const size_t position = document["gradients"].size() - 1;
    gradient["stats"] =
        position < report.stats.size() ? StatsJson(report.stats[position]) : Json(nullptr);
    gradient["spread"] = SpreadJson(report, position);
  }
  document["ranks"] = RanksJson(report);
  for (size_t r = 0; r < report.ranks.size(); ++r) {
    const std::optional<MeasuredComm> &measured = report.ranks[r].measured;
    document["ranks"][r]["measured"] =
        measured && !measured->empty() ? MeasuredJson(*measured, std::nullopt) : Json(nullptr);
  }
  document["tuned_profile"] =
      report.ranks.empty() ? Json(nullptr) : Json(report.ranks[report.tunedRank].file);
  document["tuned_rank"] = report.ranks.empty() ? Json(nullptr) : Json(report.tunedRank);
  document["tune_from"] = report.ranks.empty() ? Json(nullptr) : Json(WordsOf(report.tuneRule).key);
  document["median_total"] = report.ranks.empty() ? Json(nullptr) : Json(report.medianTotal);
  document["straggler_threshold_percent"] = report.stragglerThresholdPercent;
  document["pytorch"] = PytorchJson(report);
  document["measured"] = report.measured && !report.measured->empty()
                             ? MeasuredJson(*report.measured, PredictedOwnExposed(report))
                             : Json(nullptr);
  document["plan"] = report.plan ? PlanJson(*report.plan) : Json(nullptr);
  if (report.plan) {
    document["plan"]["comm_from_trace"] =
        report.learned ? LearnedCommJson(*report.learned) : Json(nullptr);
  }
  document["plan_trace"] = report.planTrace.empty() ? Json(nullptr) : Json(report.planTrace);
  document["plan_trace_error"] =
      report.planTraceError.empty() ? Json(nullptr) : Json(report.planTraceError);
  // In file order.
  std::vector<Json> entries(changes.patched.size() + changes.unchanged.size());
  for (const EntryChange &change : changes.patched) {
    entries[change.entry->position] = EntryJson(change, true, changes);
  }
  for (const EntryChange &change : changes.unchanged) {
    entries[change.entry->position] = EntryJson(change, false, changes);
  }
  document["entries"] = entries;
  document["bank_written"] = report.outcome.update.written;
  if (report.mode == RunMode::kTuned) {
    document["history"] = {
        {"journal", report.journal},
        {"record", report.historyRecord == 0 ? Json(nullptr) : Json(report.historyRecord)},
        {"problem", report.historyProblem.empty() ? Json(nullptr) : Json(report.historyProblem)},
        {"notes", report.historyNotes},
        {"revert_command",
         report.revertCommand.empty() ? Json(nullptr) : Json(report.revertCommand)}};
  } else {
    document["history"] = nullptr;
  }
  document["no_change_reason"] = estimate_only || !changes.patched.empty()
                                     ? Json(nullptr)
                                     : Json(NoChangeSummary(changes, report));
  return document;
}

void PrintJson(const RunReport &report, const JsonSink &sink) {
  PrintJsonDocument(JsonReport(report), sink);
}

void PrintJsonDocument(const Json &document, const JsonSink &sink) {
  if (sink) {
    sink(document);
    return;
  }
  std::printf("%s\n", document.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

void PrintJsonDiagnosis(const Diagnosis &diagnosis, const JsonSink &sink) {
  Json document;
  document["schema"] = kReportSchema;
  document["ok"] = false;
  document["exit_status"] = diagnosis.status;
  document["error"] = diagnosis.error;
  document["file"] = diagnosis.file.empty() ? Json(nullptr) : Json(diagnosis.file);
  document["message"] = diagnosis.message;
  document["details"] = diagnosis.details;
  PrintJsonDocument(document, sink);
}

}  // namespace tools
}  // namespace vemra
