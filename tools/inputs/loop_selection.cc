#include "tools/inputs/loop_selection.h"

#include <limits>

#include "tools/inputs/number.h"
#include "tools/inputs/profile_reader.h"

namespace vemra {
namespace tools {
namespace {

bool Number(const std::string &text, uint64_t *value) {
  return ParseUnsigned(text, value) == NumberStatus::kOk;
}

std::string Listed(const std::vector<uint64_t> &loops) {
  constexpr size_t kShown = 10;
  std::string text;
  for (size_t i = 0; i < loops.size() && i < kShown; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(loops[i]);
  }
  if (loops.size() > kShown) text += ", ...";
  return text;
}

}  // namespace

bool LoopSelection::Contains(uint64_t loop) const {
  if (ranges.empty()) return true;
  for (const auto &range : ranges) {
    if (loop >= range.first && loop <= range.second) return true;
  }
  return false;
}

bool ParseLoopSelection(const std::string &text, LoopSelection *selection, std::string *why) {
  LoopSelection parsed;
  parsed.text = text;
  size_t begin = 0;
  for (;;) {
    const size_t comma = text.find(',', begin);
    const std::string item = text.substr(begin, comma == std::string::npos ? comma : comma - begin);
    const size_t dash = item.find('-');
    uint64_t first = 0;
    // An open range such as 3- keeps this bound, since nothing is parsed after a trailing dash.
    uint64_t last = std::numeric_limits<uint64_t>::max();
    // Without a dash the item gives both bounds, so 5 becomes 5 to 5. An empty item, as in 1,,3,
    // is refused, and so is -5, whose lower bound is empty. In 2-3-4 the upper bound's text is
    // 3-4, which is not all digits.
    const bool ok = dash == std::string::npos
                        ? Number(item, &first) && Number(item, &last)
                        : Number(item.substr(0, dash), &first) &&
                              (dash + 1 == item.size() || Number(item.substr(dash + 1), &last));
    if (!ok || first > last) {
      *why = "\"" + text + "\" is not a list of loop numbers and ranges (such as 3-, 2-9 or 1,3,5)";
      return false;
    }
    parsed.ranges.emplace_back(first, last);
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  *selection = std::move(parsed);
  return true;
}

void KeepLoops(const LoopSelection &selection, Profile *profile) {
  if (selection.empty()) return;
  std::vector<uint64_t> dropped;
  size_t kept = 0;
  size_t skipped = 0;
  std::vector<uint64_t> skipped_loops;
  for (size_t i = 0; i < profile->loops.size(); ++i) {
    if (!selection.Contains(profile->loopNumbers[i])) {
      dropped.push_back(profile->loopNumbers[i]);
      continue;
    }
    if (skipped < selection.skip) {
      ++skipped;
      skipped_loops.push_back(profile->loopNumbers[i]);
      continue;
    }
    if (kept != i) {
      profile->loops[kept].swap(profile->loops[i]);
      profile->loopNumbers[kept] = profile->loopNumbers[i];
      if (i < profile->taskCounts.size()) profile->taskCounts[kept] = profile->taskCounts[i];
    }
    ++kept;
  }
  const size_t all = profile->loops.size();
  profile->loops.resize(kept);
  profile->loopNumbers.resize(kept);
  if (!profile->taskCounts.empty()) profile->taskCounts.resize(kept);
  if (!selection.ranges.empty()) {
    if (!dropped.empty()) {
      profile->notes.push_back("--loops " + selection.text + " keeps " +
                               std::to_string(all - dropped.size()) + " of " + std::to_string(all) +
                               " loops; left out: " + Listed(dropped));
    } else {
      // Loop numbers are the profile's own (steps 5-10, 101-105): a range
      // written for other numbers keeps them all.
      std::vector<uint64_t> numbers = skipped_loops;
      numbers.insert(numbers.end(), profile->loopNumbers.begin(), profile->loopNumbers.end());
      profile->notes.push_back(
          "--loops " + selection.text + " left out no loop: every loop number of the profile (" +
          Listed(numbers) + ") is in it; --skip-loops N leaves out the first N loops");
    }
  }
  if (selection.skip > 0) {
    const std::string left_out =
        skipped_loops.empty()
            ? std::string("no loop")
            : (skipped_loops.size() == 1 ? "loop " : "loops ") + Listed(skipped_loops);
    profile->notes.push_back("--skip-loops " + std::to_string(selection.skip) + " leaves out " +
                             left_out + "; " + std::to_string(kept) + " of " + std::to_string(all) +
                             " loops kept");
  }
}

}  // namespace tools
}  // namespace vemra
