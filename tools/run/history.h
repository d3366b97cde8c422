// The history journal of a fusion library file: every write of the tool
// appends one record, so that a person can see what a tuning replaced and
// put it back.
//
// The journal is "<SOC>_gradient_fusion.history.jsonl" beside the fusion
// library file "<SOC>_gradient_fusion.json": one JSON object a line, ids 1,
// 2, ... in increasing order. A record is appended and synced while the
// update holds the directory's lock, before the fusion library file is
// replaced; once the file is replaced, a line {"commit": ID} confirms it. A
// last line without its line feed is an append that was cut off and is not
// a record. A record left unconfirmed (the process was killed between the
// append and the confirmation) is settled at the next write: dropped when
// its entries still hold its before arrays (the file was never replaced),
// else confirmed.
//
// A write costs one record: it reads the journal from its end back to the
// last record (to number its own) and appends; only once the journal holds
// twice --history-keep records is it cut to the last --history-keep, through
// a temporary file and a rename. Readers take the journal a line at a time.
// A line that is not a record is damaged: it is named and passed over, the
// records around it stay readable and revertible, and a write appends after
// it, keeping its bytes.
#ifndef VEMRA_TOOLS_RUN_HISTORY_H_
#define VEMRA_TOOLS_RUN_HISTORY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/fusion_update.h"

namespace vemra {
namespace tools {

constexpr size_t kDefaultHistoryKeep = 100;

// The journal of the fusion library file at `bankPath`, in the directory of
// the file itself (links followed), where the update takes its lock.
std::string JournalPath(const std::string &bankPath);

// A file the tuning read.
struct HistoryInput {
  std::string role;  // "profile" or "summary"
  std::string path;
  std::optional<uint64_t> size;  // none for standard input
  std::string sha256;            // 64 hex digits; empty when not hashed
  uint64_t pieceBytes = 0;       // 0: the file's SHA-256; else its pieces' (FileDigest)
};

// The two arrays of an entry's "modelvalue" as compact JSON; an empty text
// stands for a member that is absent.
struct EntryArrays {
  std::string time;  // "gradientTime"
  std::string size;  // "gradientSize"
  bool operator==(const EntryArrays &other) const {
    return time == other.time && size == other.size;
  }
  bool operator!=(const EntryArrays &other) const { return !(*this == other); }
};

// One entry a write changed.
struct HistoryChange {
  size_t position = 0;    // in the file's top-level array
  std::string modelName;  // its "modelname"; empty when it has none
  EntryArrays before;
  EntryArrays after;
};

struct HistoryRecord {
  uint64_t id = 0;
  std::string time;  // UTC, as "2026-12-25T20:24:35Z"
  std::string toolVersion;
  std::string action = "tune";  // "tune" or "revert"
  uint64_t reverts = 0;         // a revert: the id of the record it undid
  std::vector<HistoryInput> inputs;
  std::vector<uint64_t> loops;  // the loop numbers the estimates came from
  std::optional<size_t> tunedRank;
  std::string tunedRankLabel;
  std::vector<HistoryChange> changes;
  bool committed = false;  // a {"commit": id} line confirms it
};

// A file the tuning read, with its size and digest (FileDigest, hashed on
// up to `threads` threads, 0: every core) when it can be read again;
// standard input ("-") has neither.
HistoryInput DescribeInput(const std::string &role, const std::string &path, unsigned threads);

// The current time as a record's time.
std::string HistoryTime();

// A record as its line holds it (without the line feed).
nlohmann::ordered_json RecordJson(const HistoryRecord &record);

// A line of the journal that is neither a record nor a confirmation.
struct DamagedLine {
  uint64_t number = 0;  // counted from 1
  uint64_t offset = 0;  // of its first byte
  bool torn = false;    // the last line, without its line feed: an append cut off
  std::string problem;  // why it is not a record, such as "it holds a zero byte"
};

// "line 4 (byte 1234) is not a record: it holds a zero byte", or for a torn
// last line what a crash leaves.
std::string DamagedLineText(const DamagedLine &line);

// What one pass over the journal found besides its records.
struct JournalScan {
  bool absent = false;   // there is no journal
  uint64_t records = 0;  // intact records
  uint64_t lines = 0;
  std::vector<DamagedLine> damaged;  // the first kDamagedLinesKept
  uint64_t damagedCount = 0;
};

constexpr size_t kDamagedLinesKept = 100;

// Reads the journal at `path` one line at a time and hands each intact
// record to `visit`, in file order, once the lines after it said whether it
// is confirmed. Damaged lines are counted and the first of them kept in
// *scan. A missing file is an empty journal (scan->absent). False with
// *error (the system's reason) when the file cannot be read; the records
// handed over until then stand.
bool ScanJournal(const std::string &path, const std::function<void(HistoryRecord &)> &visit,
                 JournalScan *scan, std::string *error);

// The changes of a tuning that wrote `time` and `size`: every entry the
// update patched whose arrays differ from them. Empty when nothing changed.
std::vector<HistoryChange> ChangesOf(const UpdateReport &update, const std::vector<uint64_t> &time,
                                     const std::vector<uint64_t> &size);

// One write's journal work, done while the update holds the lock of the
// fusion library file's directory.
class JournalWrite {
 public:
  JournalWrite(std::string path, size_t keep) : path_(std::move(path)), keep_(keep) {}

  // Gives `record` an id above every one the journal's end holds and
  // appends it, synced. The journal is read from its end back to its last
  // record only. A torn last line is cut off first, and a last record that
  // never reached the file (every entry of it still holds its before arrays
  // in `current`) is dropped; damaged lines are kept and named in notes().
  // False with problem() when the journal cannot be read or written; it is
  // then left as it is.
  bool Append(HistoryRecord *record, const std::vector<EntryReport> &current);

  // After the write of the fusion library file. Once it is written, the
  // record is confirmed, and a journal of twice `keep` records or more is
  // cut to its last `keep` (rewritten through a temporary file and a
  // rename); when it was not, the appended record is taken back. False with
  // problem() when that fails.
  bool Finish(bool written);

  const std::string &path() const { return path_; }
  const std::string &problem() const { return problem_; }
  // What the write found in the journal and did about it, a sentence each.
  const std::vector<std::string> &notes() const { return notes_; }

 private:
  bool Trim();

  std::string path_;
  size_t keep_;
  std::string problem_;
  std::vector<std::string> notes_;
  bool appended_ = false;
  bool created_ = false;        // the append made the journal
  uint64_t id_ = 0;             // the appended record's
  uint64_t first_id_ = 0;       // the id of the journal's first record
  uint64_t length_before_ = 0;  // the journal's length before the append
};

// Records one write of an update in the journal: the hooks of an
// UpdateRequest append the record under the update's lock before the file is
// replaced, and trim or take it back afterwards. A journal that cannot be
// read or written is left as it is and the write goes on unrecorded;
// problem() says why.
class WriteRecorder {
 public:
  // The record's changes from what the update found; none refuses the
  // write (the file is left as it is and nothing is recorded).
  using ChangeList =
      std::function<std::optional<std::vector<HistoryChange>>(const UpdateReport &report)>;

  // The record of the write besides its changes and time, made once the
  // update is about to write (it may read the inputs again to hash them).
  using RecordMaker = std::function<HistoryRecord()>;

  WriteRecorder(const std::string &bankPath, size_t keep, RecordMaker record);
  void Attach(UpdateRequest *request, ChangeList changes);

  const std::string &journal() const { return write_.path(); }
  uint64_t id() const { return id_; }  // 0 when nothing was recorded
  const std::string &problem() const { return problem_; }
  const std::vector<std::string> &notes() const { return write_.notes(); }

 private:
  JournalWrite write_;
  RecordMaker make_record_;
  HistoryRecord record_;
  ChangeList changes_;
  uint64_t id_ = 0;
  std::string problem_;
};

// What a revert of one record would do.
struct RevertPlan {
  // The revert's own changes (before: the arrays the entries hold, after:
  // the record's before arrays); empty when the revert is refused.
  std::vector<HistoryChange> changes;
  // The record's entries that no longer hold its after arrays, as
  // "NAME (entry N)" or "entry N".
  std::vector<std::string> changedSince;
  // Every entry of the record holds its before arrays again.
  bool undone = false;
};

// Plans the revert of `record` against the entries the file holds now.
RevertPlan PlanRevert(const HistoryRecord &record, const std::vector<EntryReport> &current);

// An entry as messages name it.
std::string EntryLabel(size_t position, const std::string &modelName);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_RUN_HISTORY_H_
