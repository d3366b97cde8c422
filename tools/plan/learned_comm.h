// The communication model learned from PyTorch profiles of one job: their
// measured all-reduces turned into the model's observations, the model
// fitted, DDP's caps planned with it and its knob searched.
#ifndef VEMRA_TOOLS_PLAN_LEARNED_COMM_H_
#define VEMRA_TOOLS_PLAN_LEARNED_COMM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/inputs/measured_comm.h"
#include "tools/plan/comm_model.h"

namespace vemra {
namespace tools {

// One rank's profile as the learning reads it: `comm` its measured
// all-reduces (empty for a profile without communication), `readyEnds[l]`
// loop l's ready events' ends from its first ready start (ReadyEnds), and
// `loopNumbers` the profile's loop numbers.
struct RankTimeline {
  MeasuredComm comm;
  std::vector<std::vector<uint64_t>> readyEnds;
  std::vector<uint64_t> loopNumbers;
};

// A profile's loops as the model observes them. An all-reduce whose bytes
// the trace does not give has its bucket's `sizes` summed. `peers` are the
// other ranks of the same run: a loop of theirs with the same number and as
// many all-reduces is set on this rank's clock by the median difference of
// the all-reduces' ends, and gives the loop its peerLag and its all-reduces
// their peerStart.
ObservedRun ObservedFromProfile(const std::string &name, const RankTimeline &rank,
                                const std::vector<uint64_t> &sizes, bool baseline,
                                const std::vector<const RankTimeline *> &peers = {});

// What the learning is given beside the profiles.
struct LearnSettings {
  std::optional<uint32_t> channels;  // --comm-channels; else the most the traces show
  uint32_t traceChannels = 1;        // the most channels a trace showed
  std::vector<uint64_t> caps;        // the ddp_ layouts to show
  uint64_t firstBucket = 0;
  bool searchFirstBucket = false;
  std::vector<std::string> kinds;  // each gradient's data type, as DdpBuckets takes them
  std::string baseline;            // the --baseline-profile file, for the report
  size_t peerRanks = 0;            // the other ranks given with the tuned profile
};

// Fits the model to `runs` (the tuned profile first, then the --calibrate
// profiles and the baseline), reproduces each profile's own layout, plans
// the caps and searches DDP's knob on the first run. False with *error when
// no all-reduce can be learned from.
bool LearnComm(const std::vector<ObservedRun> &runs, const std::vector<uint64_t> &sizes,
               const LearnSettings &settings, LearnedCommReport *report, std::string *error);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_PLAN_LEARNED_COMM_H_
