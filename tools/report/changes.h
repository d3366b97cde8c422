// What a run changed (or, in a dry run, would change) in the fusion library
// file, entry by entry, with the reason for every entry it left alone. The
// decisions are the update's own (UpdateReport); this only words them.
#ifndef VEMRA_TOOLS_REPORT_CHANGES_H_
#define VEMRA_TOOLS_REPORT_CHANGES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/report/model.h"

namespace vemra {
namespace tools {

struct EntryChange {
  const EntryReport *entry = nullptr;
  // For a patched entry, what else the reader should know (a measured array
  // replaced beside a placeholder, a retuned entry); empty when both arrays
  // were placeholders. For an entry left alone, why.
  std::string note;
};

struct Changes {
  std::vector<EntryChange> patched;
  std::vector<EntryChange> unchanged;
  // The arrays the patched entries receive, in gradient order.
  std::vector<uint64_t> timeAfter;
  std::vector<uint64_t> sizeAfter;
};

Changes DescribeChanges(const RunReport &report);

// How a patched entry's gradientTime and gradientSize change, one line
// each: a placeholder or an array of another length with both arrays; an
// array of the same length (a retuned entry) with the positions that change
// and the largest change.
std::vector<std::string> ArrayChangeLines(const EntryReport &entry, const Changes &changes);

// Why no entry was patched: one sentence over the reasons of the entries.
std::string NoChangeSummary(const Changes &changes, const RunReport &report);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_REPORT_CHANGES_H_
