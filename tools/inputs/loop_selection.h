// The loops a run keeps by their numbers (--loops) and by their place
// (--skip-loops): warm-up and cut-off loops left out of a profile of any
// format.
#ifndef VEMRA_TOOLS_INPUTS_LOOP_SELECTION_H_
#define VEMRA_TOOLS_INPUTS_LOOP_SELECTION_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vemra {
namespace tools {

struct Profile;

// Closed ranges of loop numbers (none keeps every loop), then how many of
// the loops they keep are left out from the front.
struct LoopSelection {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::string text;  // as the user wrote it
  size_t skip = 0;

  bool empty() const { return ranges.empty() && skip == 0; }
  bool Contains(uint64_t loop) const;
};

// "3-" (3 and later), "2-9", "1,3,5", or a list of these. False with *why.
bool ParseLoopSelection(const std::string &text, LoopSelection *selection, std::string *why);

// Drops the loops the selection leaves out: those outside its ranges, then
// the first `skip` of the others in profile order. A note says which, or
// that the ranges left out none.
void KeepLoops(const LoopSelection &selection, Profile *profile);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_LOOP_SELECTION_H_
