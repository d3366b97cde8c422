// The runs of the tool that work on the history journal instead of tuning:
// the listing of the recorded writes, and the revert of one of them.
#ifndef VEMRA_TOOLS_RUN_HISTORY_RUN_H_
#define VEMRA_TOOLS_RUN_HISTORY_RUN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/run/run.h"

namespace vemra {
namespace tools {

// --history: the records of the fusion library file's journal, oldest
// first, as lines or (--json) as {"records": [...]}. Returns the exit status.
int ListHistory(const RunOptions &options);

// --revert ID: puts back the before arrays of record ID, itself recorded,
// or refuses naming the entries changed since. Returns the exit status.
int RevertRecord(const RunOptions &options);

// The warning of a write the journal could not record.
void WarnUnrecorded(const std::string &problem);

// The warnings of what a write found in the journal (JournalWrite::notes).
void WarnJournalNotes(const std::vector<std::string> &notes);

// The command that reverts record `id`, with the tune bank and SoC version
// of this run when the options or the environment gave them, quoted for a
// POSIX shell.
std::string RevertCommand(uint64_t id);

// The warning of a fusion library file rewritten in place.
void WarnInPlace(const std::string &bankPath);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_RUN_HISTORY_RUN_H_
