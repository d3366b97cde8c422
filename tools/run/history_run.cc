#include "tools/run/history_run.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "src/fusion_update.h"
#include "tools/base/process.h"
#include "tools/checks/bank.h"
#include "tools/checks/checks.h"
#include "tools/report/diagnosis.h"
#include "tools/report/json.h"
#include "tools/report/terminal.h"
#include "tools/run/history.h"
#include "tools/run/log_relay.h"

namespace vemra {
namespace tools {
namespace {

// A line of the listing or the revert on standard output, fitted to it.
void Out(const std::string &line, size_t indent = 2) {
  PrintFitted(stdout, line, DetectTerminal(ColorChoice::kNever).width, indent);
}

int Fail(const RunOptions &options, const Diagnosis &diagnosis) {
  PrintDiagnosis(diagnosis);
  if (options.json) PrintJsonDiagnosis(diagnosis, options.json_sink);
  return diagnosis.status;
}

// The fusion library file of the SoC version and tune bank, as a tuning
// finds it.
bool FindBank(BankLocation *bank, Diagnosis *diagnosis, const RunOptions &options) {
  std::string soc;
  LogMute mute;
  return CheckSocVersion(&soc, diagnosis) && LocateBank(options.tune_bank_given, bank, diagnosis);
}

// The journal, or a diagnosis when it cannot be read.
bool LoadJournal(const std::string &path, Journal *journal, Diagnosis *diagnosis) {
  *journal = ReadJournal(path);
  if (journal->state != Journal::State::kUnreadable) return true;
  *diagnosis = MakeDiagnosis(kExitMissing, "history_unreadable", path,
                             "the history journal " + path + " " + journal->problem +
                                 ".\nIt is left as it is; move it away to start a new one.");
  diagnosis->details["reason"] = journal->problem;
  return false;
}

std::string EntryList(const std::vector<HistoryChange> &changes) {
  std::vector<std::string> names;
  for (const HistoryChange &change : changes) {
    names.push_back(EntryLabel(change.position, change.modelName));
  }
  return ListText(names);
}

std::string RecordLine(const HistoryRecord &record) {
  std::string line = "#" + std::to_string(record.id) + "  " + record.time + "  ";
  line += record.action == "revert" ? "revert of #" + std::to_string(record.reverts) : "tune";
  line += "  " + std::to_string(record.changes.size()) +
          (record.changes.size() == 1 ? " entry: " : " entries: ") + EntryList(record.changes);
  if (record.tunedRank) {
    line += "  from rank " + std::to_string(*record.tunedRank) + " (" + record.tunedRankLabel + ")";
  }
  if (!record.loops.empty()) line += ", " + std::to_string(record.loops.size()) + " loops";
  if (!record.committed) line += "  (not confirmed: the write may not have happened)";
  return line;
}

void PrintArrays(const HistoryChange &change) {
  const auto shown = [](const std::string &text) { return text.empty() ? "(none)" : text; };
  Out("  " + EntryLabel(change.position, change.modelName));
  Out("    gradientTime " + shown(change.before.time) + " -> " + shown(change.after.time), 4);
  Out("    gradientSize " + shown(change.before.size) + " -> " + shown(change.after.size), 4);
}

}  // namespace

void WarnUnrecorded(const std::string &problem) {
  PrintWarning(problem + "; it is left as it is and this write is not recorded.");
}

void WarnInPlace(const std::string &bankPath) {
  PrintWarning("the directory of " + bankPath +
               " cannot be written by this process, so the file was rewritten in place: a crash "
               "during such a write can leave it torn.\n  Let the process write the directory "
               "(or keep the tune bank in one it can write) to have the file replaced whole.");
}

int ListHistory(const RunOptions &options) {
  BankLocation bank;
  Diagnosis diagnosis;
  if (!FindBank(&bank, &diagnosis, options)) return Fail(options, diagnosis);
  const std::string path = JournalPath(bank.path);
  Journal journal;
  if (!LoadJournal(path, &journal, &diagnosis)) return Fail(options, diagnosis);
  if (options.json) {
    nlohmann::ordered_json document;
    document["schema"] = kReportSchema;
    document["ok"] = true;
    document["journal"] = path;
    document["fusion_library"] = bank.path;
    document["records"] = nlohmann::ordered_json::array();
    for (const HistoryRecord &record : journal.records) {
      document["records"].push_back(RecordJson(record));
      document["records"].back()["committed"] = record.committed;
    }
    PrintJsonDocument(document, options.json_sink);
    return kExitOk;
  }
  if (journal.records.empty()) {
    Out("history of " + bank.path + ": no recorded write (" + path + " " +
        (journal.state == Journal::State::kAbsent ? "does not exist" : "is empty") + ")");
  } else {
    Out("history of " + bank.path + " (" + path + "): " + std::to_string(journal.records.size()) +
        (journal.records.size() == 1 ? " record" : " records"));
    for (const HistoryRecord &record : journal.records) Out(RecordLine(record), 4);
  }
  std::fflush(stdout);
  return kExitOk;
}

int RevertRecord(const RunOptions &options) {
  BankLocation bank;
  Diagnosis diagnosis;
  if (!FindBank(&bank, &diagnosis, options) || !CheckBank(bank, {}, &diagnosis)) {
    return Fail(options, diagnosis);
  }
  const std::string path = JournalPath(bank.path);
  Journal journal;
  if (!LoadJournal(path, &journal, &diagnosis)) return Fail(options, diagnosis);
  const uint64_t id = options.revert;
  const HistoryRecord *target = nullptr;
  for (const HistoryRecord &record : journal.records) {
    if (record.id == id) target = &record;
  }
  if (target == nullptr) {
    std::vector<std::string> ids;
    for (const HistoryRecord &record : journal.records) ids.push_back(std::to_string(record.id));
    Diagnosis missing = MakeDiagnosis(
        kExitMismatch, "history_record_missing", path,
        "the history journal " + path + " has no record " + std::to_string(id) +
            (ids.empty() ? std::string(": it holds none") : "; its records are " + ListText(ids)) +
            ".\nvemra-tune --history lists them.");
    missing.details["id"] = id;
    return Fail(options, missing);
  }

  UpdateRequest request;
  request.keepUnchanged = true;
  request.writeGuard = HoldSignals;
  for (const HistoryChange &change : target->changes) {
    request.restores.push_back({change.position, change.before.time, change.before.size});
  }
  HistoryRecord record;
  record.toolVersion = VEMRA_VERSION;
  record.action = "revert";
  record.reverts = id;
  WriteRecorder recorder(bank.path, options.history_keep, [&record] { return record; });
  RevertPlan plan;
  bool planned = false;
  recorder.Attach(&request, [&](const UpdateReport &report) {
    planned = true;
    plan = PlanRevert(journal.records, id, report.entries);
    return plan.changedSince.empty() ? std::optional(plan.changes) : std::nullopt;
  });
  UpdateReport report;
  int ret;
  try {
    ret = UpdateFusionLibrary(bank.path, {}, {}, request, &report);
  } catch (const std::exception &e) {
    ret = TUNE_ERR_FILE;
  }
  if (ret != TUNE_OK) {
    return Fail(options, MakeDiagnosis(kExitMissing, "bank_not_written", bank.path,
                                       "the fusion library file " + bank.path +
                                           " was not reverted; the library's lines above say "
                                           "why.\nThe file holds its previous content."));
  }
  // Without a change to make, the update asked nothing: the entries the
  // record names are gone or moved.
  if (!planned) plan = PlanRevert(journal.records, id, report.entries);
  if (!plan.changedSince.empty()) {
    Diagnosis refused = MakeDiagnosis(
        kExitMismatch, "revert_refused", bank.path,
        "record " + std::to_string(id) + " cannot be reverted: " + ListText(plan.changedSince) +
            (plan.changedSince.size() == 1 ? " has" : " have") +
            " changed since it was written.\nThe fusion library file is left as it is.");
    refused.details["id"] = id;
    refused.details["changed_since"] = plan.changedSince;
    return Fail(options, refused);
  }
  if (!recorder.problem().empty()) WarnUnrecorded(recorder.problem());
  if (report.inPlace) WarnInPlace(bank.path);
  if (options.json) {
    nlohmann::ordered_json document;
    document["schema"] = kReportSchema;
    document["ok"] = true;
    document["exit_status"] = kExitOk;
    document["fusion_library"] = bank.path;
    document["reverted"] = id;
    document["journal"] = path;
    document["record"] =
        recorder.id() == 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(recorder.id());
    document["history_problem"] = recorder.problem().empty()
                                      ? nlohmann::ordered_json()
                                      : nlohmann::ordered_json(recorder.problem());
    HistoryRecord shown;
    shown.changes = plan.changes;
    document["entries"] = RecordJson(shown)["entries"];
    PrintJsonDocument(document, options.json_sink);
    return kExitOk;
  }
  Out("fusion library " + bank.path + ": record #" + std::to_string(id) + " reverted, " +
      std::to_string(plan.changes.size()) + (plan.changes.size() == 1 ? " entry" : " entries") +
      " restored");
  for (const HistoryChange &change : plan.changes) PrintArrays(change);
  if (recorder.id() != 0) {
    Out("history: recorded as #" + std::to_string(recorder.id()) + " in " + path);
  }
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace tools
}  // namespace vemra
