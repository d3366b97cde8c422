// The loops a run keeps by their numbers (--loops): warm-up and cut-off
// loops left out of a profile of any format.
#ifndef VEMRA_TOOLS_INPUTS_LOOP_SELECTION_H_
#define VEMRA_TOOLS_INPUTS_LOOP_SELECTION_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vemra {
namespace tools {

struct Profile;

// Closed ranges of loop numbers; empty keeps every loop.
struct LoopSelection {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::string text;  // as the user wrote it

  bool empty() const { return ranges.empty(); }
  bool Contains(uint64_t loop) const;
};

// "3-" (3 and later), "2-9", "1,3,5", or a list of these. False with *why.
bool ParseLoopSelection(const std::string &text, LoopSelection *selection, std::string *why);

// Drops the loops the selection leaves out; a note says which.
void KeepLoops(const LoopSelection &selection, Profile *profile);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_LOOP_SELECTION_H_
