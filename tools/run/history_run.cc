#include "tools/run/history_run.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "src/fusion_update.h"
#include "tools/checks/bank.h"
#include "tools/checks/checks.h"
#include "tools/report/diagnosis.h"
#include "tools/report/json.h"
#include "tools/base/process.h"
#include "tools/run/history.h"
#include "tools/run/log_relay.h"

namespace vemra {
namespace tools {
namespace {

int Fail(const RunOptions &options, const Diagnosis &diagnosis) {
  PrintDiagnosis(diagnosis);
  if (options.json) PrintJsonDiagnosis(diagnosis);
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
  std::printf("  %s\n", EntryLabel(change.position, change.modelName).c_str());
  std::printf("    gradientTime %s -> %s\n", shown(change.before.time).c_str(),
              shown(change.after.time).c_str());
  std::printf("    gradientSize %s -> %s\n", shown(change.before.size).c_str(),
              shown(change.after.size).c_str());
}

}  // namespace

void WarnUnrecorded(const std::string &problem) {
  std::fprintf(stderr,
               "vemra-tune: warning: %s; it is left as it is and this write is not recorded.\n",
               problem.c_str());
}

void WarnInPlace(const std::string &bankPath) {
  std::fprintf(stderr,
               "vemra-tune: warning: the directory of %s cannot be written by this process, so "
               "the file was rewritten in place: a crash during such a write can leave it "
               "torn.\n  Let the process write the directory (or keep the tune bank in one it "
               "can write) to have the file replaced whole.\n",
               bankPath.c_str());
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
    PrintJsonDocument(document);
    return kExitOk;
  }
  if (journal.records.empty()) {
    std::printf("history of %s: no recorded write (%s %s)\n", bank.path.c_str(), path.c_str(),
                journal.state == Journal::State::kAbsent ? "does not exist" : "is empty");
  } else {
    std::printf("history of %s (%s): %zu %s\n", bank.path.c_str(), path.c_str(),
                journal.records.size(), journal.records.size() == 1 ? "record" : "records");
    for (const HistoryRecord &record : journal.records) {
      std::printf("%s\n", RecordLine(record).c_str());
    }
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
    PrintJsonDocument(document);
    return kExitOk;
  }
  std::printf("fusion library %s: record #%llu reverted, %zu %s restored\n", bank.path.c_str(),
              static_cast<unsigned long long>(id), plan.changes.size(),
              plan.changes.size() == 1 ? "entry" : "entries");
  for (const HistoryChange &change : plan.changes) PrintArrays(change);
  if (recorder.id() != 0) {
    std::printf("history: recorded as #%llu in %s\n",
                static_cast<unsigned long long>(recorder.id()), path.c_str());
  }
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace tools
}  // namespace vemra
