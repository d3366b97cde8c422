#include "tools/report/changes.h"

#include <nlohmann/json.hpp>

namespace vemra {
namespace tools {
namespace {

constexpr size_t kPlaceholderLength = 5;

// The number of elements of a compact JSON array that holds only zeros, or
// -1 when the text is something else.
long ZeroArrayLength(const std::string &text) {
  if (text.empty()) return -1;
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_array()) return -1;
  for (const nlohmann::json &element : value) {
    if (!element.is_number() || element.get<double>() != 0) return -1;
  }
  return static_cast<long>(value.size());
}

std::string PatchedNote(const EntryReport &entry, const RunReport &report) {
  if (entry.timeWasPlaceholder && entry.sizeWasPlaceholder) return "";
  if (entry.timeWasPlaceholder) {
    return "only gradientTime held the placeholder: its measured gradientSize is replaced too";
  }
  if (entry.sizeWasPlaceholder) {
    return "only gradientSize held the placeholder: its measured gradientTime is replaced too";
  }
  return report.retune ? "measured before, tuned again (--retune)" : "";
}

std::string UnchangedReason(const EntryReport &entry) {
  if (!entry.selected) return "not chosen by --entry";
  if (entry.timeBefore.empty() && entry.sizeBefore.empty()) {
    return "has no modelvalue with gradientTime or gradientSize arrays";
  }
  for (const auto &[name, text] :
       {std::pair<const char *, const std::string &>{"gradientTime", entry.timeBefore},
        std::pair<const char *, const std::string &>{"gradientSize", entry.sizeBefore}}) {
    const long zeros = ZeroArrayLength(text);
    if (zeros >= 0 && zeros != static_cast<long>(kPlaceholderLength)) {
      return std::string(name) + " holds " + std::to_string(zeros) +
             " zeros, not the placeholder of five zeros, so it is not waiting";
    }
  }
  return "already measured (--retune tunes it again)";
}

}  // namespace

Changes DescribeChanges(const RunReport &report) {
  Changes changes;
  for (const GradientInfo &info : report.outcome.gradients) {
    changes.timeAfter.push_back(info.time);
    changes.sizeAfter.push_back(info.gradientSize);
  }
  for (const EntryReport &entry : report.outcome.update.entries) {
    if (entry.patched) {
      changes.patched.push_back({&entry, PatchedNote(entry, report)});
    } else {
      changes.unchanged.push_back({&entry, UnchangedReason(entry)});
    }
  }
  return changes;
}

std::string NoChangeSummary(const Changes &changes, const RunReport &report) {
  if (changes.unchanged.empty()) return "the fusion library file holds no entry";
  bool all_measured = true;
  for (const EntryChange &change : changes.unchanged) {
    if (!change.entry->selected) continue;
    all_measured = all_measured && change.note.rfind("already measured", 0) == 0;
  }
  const char *which = report.entryNames.empty() ? "every entry" : "every chosen entry";
  if (all_measured && !report.retune) {
    return std::string(which) + " is already measured; --retune tunes them again";
  }
  return "no entry is waiting for data (a waiting entry holds the placeholder of five zeros "
         "in gradientTime or gradientSize); each entry's reason follows";
}

}  // namespace tools
}  // namespace vemra
