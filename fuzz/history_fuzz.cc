// The history journal on arbitrary bytes: its reader, the reverts planned
// from what it reads, and a write appended to it. Beyond not crashing:
// - the reader hands over records of increasing ids and names every other
//   line with its number, in order, a torn one only last;
// - a record whose entries hold its after arrays is revertible into its
//   before arrays, and one whose entries moved on is refused naming them;
// - a write, which reads the journal from its end only, keeps every complete
//   line byte for byte (dropping only a torn last line) and appends a
//   record that the reader then finds, confirmed, after the same records,
//   with an id above each of them whenever the ids the lines start with
//   rise from line to line (a hand-lowered id is trusted by the write: see
//   DamagedLinesAreNamedAndKeptAndHideNothing).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/run/history.h"

namespace {

using vemra::EntryReport;
using vemra::tools::HistoryChange;
using vemra::tools::HistoryRecord;
using vemra::tools::JournalScan;

// The entries of a file that holds, for each change of the record, its
// before or after arrays; false when the positions are too far apart to
// build one.
bool EntriesHolding(const HistoryRecord &record, bool after, std::vector<EntryReport> *entries) {
  constexpr size_t kMostEntries = 4096;
  entries->clear();
  for (const HistoryChange &change : record.changes) {
    if (change.position >= kMostEntries) return false;
    if (entries->size() <= change.position) entries->resize(change.position + 1);
  }
  for (size_t i = 0; i < entries->size(); ++i) {
    (*entries)[i].position = i;
    (*entries)[i].modelName = "\x01unnamed";
  }
  for (const HistoryChange &change : record.changes) {
    EntryReport &entry = (*entries)[change.position];
    entry.modelName = change.modelName;
    const vemra::tools::EntryArrays &arrays = after ? change.after : change.before;
    entry.timeBefore = arrays.time;
    entry.sizeBefore = arrays.size;
  }
  return true;
}

void CheckRevert(const HistoryRecord &record) {
  std::vector<EntryReport> entries;
  if (!EntriesHolding(record, true, &entries)) return;
  // Two changes of one position: the later one's arrays are what the file
  // holds, which the earlier one may not match.
  for (size_t i = 0; i < record.changes.size(); ++i) {
    for (size_t k = i + 1; k < record.changes.size(); ++k) {
      if (record.changes[i].position == record.changes[k].position) return;
    }
  }
  const vemra::tools::RevertPlan plan = vemra::tools::PlanRevert(record, entries);
  if (!plan.changedSince.empty() || plan.changes.size() != record.changes.size()) {
    vemra_fuzz::Fail("a record whose entries hold its arrays is not revertible");
  }
  bool moves = false;
  for (size_t i = 0; i < plan.changes.size(); ++i) {
    const HistoryChange &undo = plan.changes[i];
    const HistoryChange &change = record.changes[i];
    if (undo.position != change.position || undo.before != change.after ||
        undo.after != change.before) {
      vemra_fuzz::Fail("the revert of change %zu does not swap its arrays", i);
    }
    moves |= change.before != change.after;
  }
  if (!moves) return;
  EntriesHolding(record, false, &entries);
  const vemra::tools::RevertPlan refused = vemra::tools::PlanRevert(record, entries);
  if (refused.changedSince.empty() || !refused.changes.empty() || !refused.undone) {
    vemra_fuzz::Fail("a record whose entries moved back is revertible");
  }
}

struct Read {
  std::vector<HistoryRecord> records;
  JournalScan scan;
};

Read ReadAll(const std::string &path) {
  Read read;
  std::string error;
  if (!vemra::tools::ScanJournal(
          path, [&read](HistoryRecord &record) { read.records.push_back(record); }, &read.scan,
          &error)) {
    vemra_fuzz::Fail("the journal cannot be read: %s", error.c_str());
  }
  return read;
}

void CheckRead(const Read &read, size_t size) {
  if (read.scan.records != read.records.size()) vemra_fuzz::Fail("records miscounted");
  if (read.scan.damagedCount < read.scan.damaged.size()) vemra_fuzz::Fail("damage miscounted");
  if (read.scan.records + read.scan.damagedCount > read.scan.lines) {
    vemra_fuzz::Fail("more records and damaged lines than lines");
  }
  for (size_t i = 1; i < read.records.size(); ++i) {
    if (read.records[i - 1].id >= read.records[i].id) vemra_fuzz::Fail("records out of order");
  }
  const auto &damaged = read.scan.damaged;
  for (size_t i = 0; i < damaged.size(); ++i) {
    if (damaged[i].number == 0 || damaged[i].number > read.scan.lines ||
        damaged[i].offset >= size || damaged[i].problem.empty() != damaged[i].torn) {
      vemra_fuzz::Fail("a damaged line named out of place or without a reason");
    }
    if (i > 0 && (damaged[i - 1].number >= damaged[i].number ||
                  damaged[i - 1].offset >= damaged[i].offset || damaged[i - 1].torn)) {
      vemra_fuzz::Fail("damaged lines out of order");
    }
  }
}

// Whether the ids the complete lines name at their start, as the tool
// writes them ("{"id":N," or "{"id":N}"), rise from line to line and name
// every record read: the journal a write numbers from its end.
bool ToolsOwnIds(const std::string &text, const Read &read) {
  std::vector<uint64_t> ids;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string head = "{\"id\":";
    if (text.compare(start, head.size(), head) != 0) continue;
    size_t at = start + head.size();
    uint64_t id = 0;
    bool digits = false, overflow = false;
    for (; at < end && text[at] >= '0' && text[at] <= '9'; ++at) {
      digits = true;
      overflow |= __builtin_mul_overflow(id, uint64_t{10}, &id);
      overflow |= __builtin_add_overflow(id, static_cast<uint64_t>(text[at] - '0'), &id);
    }
    if (!digits || overflow || at == end || (text[at] != ',' && text[at] != '}')) continue;
    if (!ids.empty() && ids.back() >= id) return false;
    ids.push_back(id);
  }
  for (const HistoryRecord &record : read.records) {
    if (std::find(ids.begin(), ids.end(), record.id) == ids.end()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const vemra_fuzz::ScratchFile file("SOC_gradient_fusion.history.jsonl");
  file.Write(data, size);
  const Read read = ReadAll(file.path());
  CheckRead(read, size);
  for (const HistoryRecord &record : read.records) CheckRevert(record);

  // A write onto it: an empty bank, so a last unconfirmed record is
  // confirmed, not dropped.
  const std::string before(reinterpret_cast<const char *>(data), size);
  const size_t complete = before.rfind('\n') == std::string::npos ? 0 : before.rfind('\n') + 1;
  HistoryRecord record;
  record.time = "2027-01-01T00:00:00Z";
  record.toolVersion = "fuzz";
  record.changes.push_back({3, "m", {"[0,0,0,0,0]", "[0,0,0,0,0]"}, {"[1,2]", "[3,4]"}});
  vemra::tools::JournalWrite write(file.path(), 1u << 20);
  if (!write.Append(&record, {}) || !write.Finish(true)) {
    vemra_fuzz::Fail("a write could not be recorded: %s", write.problem().c_str());
  }
  const std::string after = file.Read();
  if (after.compare(0, complete, before, 0, complete) != 0) {
    vemra_fuzz::Fail("the write changed the journal's complete lines");
  }
  const Read again = ReadAll(file.path());
  CheckRead(again, after.size());
  if (!read.records.empty() && record.id <= read.records.back().id && ToolsOwnIds(before, read)) {
    vemra_fuzz::Fail("record %llu does not follow the last one",
                     static_cast<unsigned long long>(record.id));
  }
  if (ToolsOwnIds(before, read)) {
    if (again.records.size() != read.records.size() + 1 || again.records.back().id != record.id ||
        !again.records.back().committed) {
      vemra_fuzz::Fail("the appended record %llu is not read back last and confirmed",
                       static_cast<unsigned long long>(record.id));
    }
    for (size_t i = 0; i < read.records.size(); ++i) {
      if (again.records[i].id != read.records[i].id) vemra_fuzz::Fail("a record went missing");
    }
  }
  if (!file.Strays().empty()) vemra_fuzz::Fail("the write left a file beside the journal");
  return 0;
}
