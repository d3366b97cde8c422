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

// Whether two ranks' profiles are of one run, for --calibrate profiles given
// without saying which run each is of: in the loops both hold with as many
// all-reduces, the ends of their all-reduces differ by one shift (the
// clocks' offset), up to a median absolute deviation of kSameRunNs or
// kSameRunStepShare of the median step of `a`, whichever is larger. Ranks of
// one run on pinned cores leave each all-reduce within 0.2 ms of each other;
// two runs' steps drift apart by 3 to 12 % of a step. Ranks on shared cores
// can differ by 2.5 % of a step, and are then not taken for one run: each
// learns alone, as a profile read alone does.
constexpr uint64_t kSameRunNs = 1000000;
constexpr long double kSameRunStepShare = 0.02L;
bool SameRun(const RankTimeline &a, const RankTimeline &b);

// Profiles grouped by run, in the order given: each joins the first group
// whose first profile is of its run (SameRun), or starts one.
std::vector<std::vector<size_t>> GroupByRun(const std::vector<const RankTimeline *> &profiles);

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
