#include "tools/run/history_run.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "src/fusion_update.h"
#include "src/input_rules.h"
#include "tools/base/process.h"
#include "tools/base/quote.h"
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

// A journal that cannot be read at all, as a diagnosis.
Diagnosis Unreadable(const std::string &path, const std::string &reason) {
  Diagnosis diagnosis = MakeDiagnosis(
      kExitMissing, "history_unreadable", path,
      "the history journal " + path + " cannot be read: " + reason + ".\nIt is left as it is.");
  diagnosis.details["reason"] = reason;
  return diagnosis;
}

nlohmann::ordered_json DamagedJson(const JournalScan &scan) {
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  for (const DamagedLine &line : scan.damaged) {
    lines.push_back({{"line", line.number},
                     {"offset", line.offset},
                     {"torn", line.torn},
                     {"problem", line.torn ? std::string("cut short") : line.problem}});
  }
  return lines;
}

// The members of --history --json before its records.
nlohmann::ordered_json ListingHead(const std::string &bank, const std::string &journal) {
  nlohmann::ordered_json head;
  head["schema"] = kReportSchema;
  head["ok"] = true;
  head["journal"] = journal;
  head["fusion_library"] = bank;
  return head;
}

// The damaged lines after a listing: each named, and how many more.
void PrintDamaged(const JournalScan &scan) {
  if (scan.damagedCount == 0) return;
  Out(std::to_string(scan.damagedCount) +
      (scan.damagedCount == 1 ? " damaged line" : " damaged lines") + " passed over:");
  for (const DamagedLine &line : scan.damaged) Out("  " + DamagedLineText(line), 4);
  if (scan.damagedCount > scan.damaged.size()) {
    Out("  and " + std::to_string(scan.damagedCount - scan.damaged.size()) + " more");
  }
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

void WarnJournalNotes(const std::vector<std::string> &notes) {
  for (const std::string &note : notes) PrintWarning(note + ".");
}

std::string RevertCommand(uint64_t id) {
  std::string command = "vemra-tune --revert " + std::to_string(id);
  const char *bank = std::getenv(rules::kTuneBankPathVariable);
  if (bank != nullptr && *bank != '\0') command += " --tune-bank " + ShellWord(bank);
  const char *soc = std::getenv("VEMRA_SOC_VERSION");
  if (soc != nullptr && *soc != '\0') command += " --soc-version " + ShellWord(soc);
  return command;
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
  // The records are printed as they are read: the journal is never held.
  JournalScan scan;
  std::string error;
  bool ok;
  if (options.json && options.json_sink) {
    // A caller that takes the document whole gets it whole.
    nlohmann::ordered_json document = ListingHead(bank.path, path);
    document["records"] = nlohmann::ordered_json::array();
    ok = ScanJournal(
        path,
        [&document](HistoryRecord &record) {
          document["records"].push_back(RecordJson(record));
          document["records"].back()["committed"] = record.committed;
        },
        &scan, &error);
    if (!ok) return Fail(options, Unreadable(path, error));
    document["damaged_lines"] = DamagedJson(scan);
    document["damaged_line_count"] = scan.damagedCount;
    document["read_error"] = nullptr;
    PrintJsonDocument(document, options.json_sink);
    return kExitOk;
  }
  if (options.json) {
    nlohmann::ordered_json head = ListingHead(bank.path, path);
    std::string text = head.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text.resize(text.size() - 2);  // the closing brace and its line feed
    std::printf("%s,\n  \"records\": [", text.c_str());
    bool first = true;
    ok = ScanJournal(
        path,
        [&first](HistoryRecord &record) {
          nlohmann::ordered_json item = RecordJson(record);
          item["committed"] = record.committed;
          std::string dumped =
              item.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
          std::string indented = "\n    ";
          for (const char c : dumped) {
            indented += c;
            if (c == '\n') indented += "    ";
          }
          std::printf("%s%s", first ? "" : ",", indented.c_str());
          first = false;
        },
        &scan, &error);
    nlohmann::ordered_json tail;
    tail["damaged_lines"] = DamagedJson(scan);
    tail["damaged_line_count"] = scan.damagedCount;
    tail["read_error"] = ok ? nlohmann::ordered_json() : nlohmann::ordered_json(error);
    std::string rest = tail.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::printf("%s],\n%s\n", first ? "" : "\n  ", rest.substr(2).c_str());
    std::fflush(stdout);
    return ok ? kExitOk : kExitMissing;
  }
  bool headed = false;
  ok = ScanJournal(
      path,
      [&](HistoryRecord &record) {
        if (!headed) Out("history of " + bank.path + " (" + path + "):");
        headed = true;
        Out(RecordLine(record), 4);
      },
      &scan, &error);
  if (!ok && !headed) return Fail(options, Unreadable(path, error));
  if (scan.records == 0) {
    Out("history of " + bank.path + ": no recorded write (" + path + " " +
        (scan.absent              ? "does not exist"
         : scan.damagedCount == 0 ? "is empty"
                                  : "holds no intact record") +
        ")");
  } else {
    Out(std::to_string(scan.records) + (scan.records == 1 ? " record" : " records"));
  }
  PrintDamaged(scan);
  std::fflush(stdout);
  if (!ok) {
    PrintDiagnosis(Unreadable(path, error));
    return kExitMissing;
  }
  return kExitOk;
}

int RevertRecord(const RunOptions &options) {
  BankLocation bank;
  Diagnosis diagnosis;
  if (!FindBank(&bank, &diagnosis, options) || !CheckBank(bank, {}, &diagnosis)) {
    return Fail(options, diagnosis);
  }
  const std::string path = JournalPath(bank.path);
  const uint64_t id = options.revert;
  // One pass over the journal keeps the record and what came of it later:
  // a confirmed revert of it.
  std::optional<HistoryRecord> found;
  std::optional<HistoryRecord> reverted_by;
  std::vector<std::string> ids;
  JournalScan scan;
  std::string error;
  const bool read = ScanJournal(
      path,
      [&](HistoryRecord &record) {
        ids.push_back(std::to_string(record.id));
        if (record.id == id) {
          found = std::move(record);
        } else if (found && record.action == "revert" && record.reverts == id && record.committed) {
          record.changes.clear();
          reverted_by = std::move(record);
        }
      },
      &scan, &error);
  if (!read) return Fail(options, Unreadable(path, error));
  const std::string damage =
      scan.damagedCount == 0 ? std::string()
                             : "\nIt holds " + std::to_string(scan.damagedCount) +
                                   (scan.damagedCount == 1 ? " damaged line" : " damaged lines") +
                                   ", passed over; vemra-tune --history names them.";
  if (!found) {
    Diagnosis missing = MakeDiagnosis(
        kExitMismatch, "history_record_missing", path,
        "the history journal " + path + " has no record " + std::to_string(id) +
            (ids.empty() ? std::string(": it holds none") : "; its records are " + ListText(ids)) +
            ".\nvemra-tune --history lists them." + damage);
    missing.details["id"] = id;
    return Fail(options, missing);
  }
  const HistoryRecord *target = &*found;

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
    plan = PlanRevert(*target, report.entries);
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
  if (!planned) plan = PlanRevert(*target, report.entries);
  if (!plan.changedSince.empty()) {
    const std::string by =
        reverted_by ? "record #" + std::to_string(reverted_by->id) + " (" + reverted_by->time + ")"
                    : std::string();
    std::string message = "record " + std::to_string(id) + " cannot be reverted: ";
    if (reverted_by && plan.undone) {
      message += "it was reverted by " + by + ", and its entries hold the arrays it replaced";
    } else {
      message += ListText(plan.changedSince) + (plan.changedSince.size() == 1 ? " has" : " have") +
                 " changed since it was written" +
                 (reverted_by ? " (it was reverted by " + by + ")" : std::string());
    }
    Diagnosis refused = MakeDiagnosis(kExitMismatch, "revert_refused", bank.path,
                                      message + ".\nThe fusion library file is left as it is.");
    refused.details["id"] = id;
    refused.details["changed_since"] = plan.changedSince;
    refused.details["reverted_by"] =
        reverted_by ? nlohmann::json(reverted_by->id) : nlohmann::json();
    return Fail(options, refused);
  }
  WarnJournalNotes(recorder.notes());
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
