#include "tools/report/changes.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "src/input_rules.h"

namespace vemra {
namespace tools {
namespace {

using rules::kPlaceholderLength;

// The number of elements of a compact JSON array that holds only zeros, or
// -1 when the text is something else.
long ZeroArrayLength(const std::string &text) {
  if (text.empty()) return -1;
  // With exceptions off, malformed text gives a discarded value, which is not an array and so ends
  // as -1. An empty array passes and counts as 0 zeros.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_array()) return -1;
  for (const nlohmann::json &element : value) {
    if (!element.is_number() || element.get<double>() != 0) return -1;
  }
  return static_cast<long>(value.size());
}

std::string PatchedNote(const EntryReport &entry, const RunReport &report) {
  // No note is needed when both arrays held the placeholder, since no measured value is replaced
  // then.
  if (entry.timeWasPlaceholder && entry.sizeWasPlaceholder) return "";
  if (entry.timeWasPlaceholder) {
    return "only gradientTime held the placeholder: its measured gradientSize is replaced too";
  }
  if (entry.sizeWasPlaceholder) {
    return "only gradientSize held the placeholder: its measured gradientTime is replaced too";
  }
  return report.retune ? "measured before, tuned again (--retune)" : "";
}

// The number of values of a compact JSON array, or -1.
long ArrayLength(const std::string &text) {
  if (text.empty()) return -1;
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  return value.is_array() ? static_cast<long>(value.size()) : -1;
}

// A retune without --entry leaves an entry of another length alone: it is
// another model's.
std::string OtherLengthReason(const EntryReport &entry, size_t gradients) {
  std::string held;
  for (const auto &[name, text] :
       {std::pair<const char *, const std::string &>{"gradientTime", entry.timeBefore},
        std::pair<const char *, const std::string &>{"gradientSize", entry.sizeBefore}}) {
    const long length = ArrayLength(text);
    if (length == static_cast<long>(gradients)) continue;
    held += std::string(held.empty() ? "" : ", ") + name +
            (length < 0 ? (text.empty() ? " is missing" : " is no array")
                        : " holds " + std::to_string(length) + " values");
  }
  const std::string name = entry.modelName.empty() ? "NAME" : entry.modelName;
  return held + " where this run measured " + std::to_string(gradients) +
         " gradients, so --retune leaves it (another model?); --retune --entry " + name +
         " tunes it anyway";
}

std::string UnchangedReason(const EntryReport &entry, size_t gradients) {
  if (!entry.selected) return "not chosen by --entry";
  if (entry.otherLength) return OtherLengthReason(entry, gradients);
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

std::string ArrayText(const std::vector<uint64_t> &values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(values[i]);
  }
  return text + "]";
}

// The values of a compact JSON array of unsigned integers; false when the
// text is something else.
bool UnsignedArray(const std::string &text, std::vector<uint64_t> *values) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_array()) return false;
  for (const nlohmann::json &element : value) {
    if (!element.is_number_unsigned()) return false;
    values->push_back(element.get<uint64_t>());
  }
  return true;
}

std::string ArrayChangeLine(const char *name, const std::string &before, bool placeholder,
                            const std::vector<uint64_t> &after) {
  std::vector<uint64_t> old;
  // Position by position comparison needs two unsigned arrays of equal length; otherwise the old
  // text and the new array are shown whole. The size test also keeps the indexing below in bounds.
  if (placeholder || before.empty() || !UnsignedArray(before, &old) || old.size() != after.size()) {
    return std::string(name) + " " + (before.empty() ? "(none)" : before) + " -> " +
           ArrayText(after);
  }
  std::vector<size_t> changed;
  size_t largest = 0;
  uint64_t largest_change = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    if (old[i] == after[i]) continue;
    changed.push_back(i);
    // Subtracts the smaller from the larger, because the values are unsigned and a drop would
    // wrap.
    const uint64_t change = old[i] > after[i] ? old[i] - after[i] : after[i] - old[i];
    // The strict comparison keeps the first position when several changes are equally large.
    if (change > largest_change) {
      largest_change = change;
      largest = i;
    }
  }
  if (changed.empty()) {
    return std::string(name) + ": the same " + std::to_string(after.size()) + " values";
  }
  std::string positions;
  for (size_t k = 0; k < changed.size(); ++k) {
    positions += (k == 0 ? "" : ",") + std::to_string(changed[k]);
  }
  // The size of the change carries no sign, so the direction is taken from the values. For
  // 10,20,30 becoming 10,25,22 the line names positions 1,2 and ends with "the largest at position
  // 2: 30 -> 22 (-8)".
  const bool up = after[largest] > old[largest];
  return std::string(name) + ": " + std::to_string(changed.size()) + " of " +
         std::to_string(after.size()) + " values change (positions " + positions +
         "); the largest at position " + std::to_string(largest) + ": " +
         std::to_string(old[largest]) + " -> " + std::to_string(after[largest]) + " (" +
         (up ? "+" : "-") + std::to_string(largest_change) + ")";
}

}  // namespace

std::vector<std::string> ArrayChangeLines(const EntryReport &entry, const Changes &changes) {
  return {ArrayChangeLine("gradientTime", entry.timeBefore, entry.timeWasPlaceholder,
                          changes.timeAfter),
          ArrayChangeLine("gradientSize", entry.sizeBefore, entry.sizeWasPlaceholder,
                          changes.sizeAfter)};
}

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
      changes.unchanged.push_back({&entry, UnchangedReason(entry, changes.timeAfter.size())});
    }
  }
  return changes;
}

std::string NoChangeSummary(const Changes &changes, const RunReport &report) {
  if (changes.unchanged.empty()) return "the fusion library file holds no entry";
  bool all_measured = true;
  bool all_other_length = true;
  size_t other_length = 0;
  for (const EntryChange &change : changes.unchanged) {
    if (!change.entry->selected) continue;
    all_measured = all_measured && change.note.rfind("already measured", 0) == 0;
    all_other_length = all_other_length && change.entry->otherLength;
    other_length += change.entry->otherLength;
  }
  const char *which = report.entryNames.empty() ? "every entry" : "every chosen entry";
  if (all_measured && !report.retune) {
    return std::string(which) + " is already measured; --retune tunes them again";
  }
  if (all_other_length && other_length > 0) {
    return "no measured entry holds arrays of this run's " +
           std::to_string(changes.timeAfter.size()) +
           " values, so --retune tunes none (they belong to other models?); --retune --entry "
           "NAME tunes one anyway; each entry's reason follows";
  }
  return "no entry is waiting for data (a waiting entry holds the placeholder of five zeros "
         "in gradientTime or gradientSize); each entry's reason follows";
}

}  // namespace tools
}  // namespace vemra
