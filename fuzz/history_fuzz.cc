// The history journal's reader on arbitrary bytes, and the reverts planned
// from what it reads. Beyond not crashing: the records it reads have
// increasing ids and start lines within the complete lines; a record whose
// entries hold its after arrays is revertible into its before arrays, and
// one whose entries moved on is refused naming them.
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

void CheckRevert(const std::vector<HistoryRecord> &records, const HistoryRecord &record) {
  std::vector<EntryReport> entries;
  if (!EntriesHolding(record, true, &entries)) return;
  // Two changes of one position: the later one's arrays are what the file
  // holds, which the earlier one may not match.
  for (size_t i = 0; i < record.changes.size(); ++i) {
    for (size_t k = i + 1; k < record.changes.size(); ++k) {
      if (record.changes[i].position == record.changes[k].position) return;
    }
  }
  const vemra::tools::RevertPlan plan = vemra::tools::PlanRevert(records, record.id, entries);
  if (!plan.found)
    vemra_fuzz::Fail("record %llu read but not found", (unsigned long long)record.id);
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
  const vemra::tools::RevertPlan refused = vemra::tools::PlanRevert(records, record.id, entries);
  if (refused.changedSince.empty() || !refused.changes.empty()) {
    vemra_fuzz::Fail("a record whose entries moved on is revertible");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const vemra_fuzz::ScratchFile file("SOC_gradient_fusion.history.jsonl");
  file.Write(data, size);
  const vemra::tools::Journal journal = vemra::tools::ReadJournal(file.path());
  if (journal.state == vemra::tools::Journal::State::kUnreadable) {
    if (journal.problem.empty()) vemra_fuzz::Fail("an unreadable journal without a reason");
    if (!journal.records.empty()) vemra_fuzz::Fail("records left behind by an unreadable journal");
    return 0;
  }
  if (journal.end > size) vemra_fuzz::Fail("the complete lines end beyond the file");
  if (journal.records.size() != journal.offsets.size()) vemra_fuzz::Fail("a record without a line");
  for (size_t i = 0; i < journal.records.size(); ++i) {
    if (journal.offsets[i] >= journal.end) vemra_fuzz::Fail("a record beyond the complete lines");
    if (i > 0 && (journal.records[i - 1].id >= journal.records[i].id ||
                  journal.offsets[i - 1] >= journal.offsets[i])) {
      vemra_fuzz::Fail("records out of order");
    }
  }
  for (const HistoryRecord &record : journal.records) CheckRevert(journal.records, record);
  return 0;
}
