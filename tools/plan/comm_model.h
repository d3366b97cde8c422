// A communication cost model learned from a run's own all-reduces, and the
// run's step simulated under another bucket layout with it.
//
// What the run shows, and the model keeps:
//   - an all-reduce that runs while the backward pass computes costs more
//     than one sent after it, as both share the cores (or the memory and the
//     links' engines): two lines, a + b * bytes, one fitted to the
//     all-reduces that overlap the backward pass ("overlap"), one to those
//     sent after it ("after");
//   - several all-reduces are in flight at once (gloo's worker threads):
//     `channels`; buckets are launched in order, each once its gradients are
//     ready, and each runs on the first channel that is free;
//   - the backward pass itself slows while communication runs beside it: it
//     grows by `slowdown` ns per ns that an all-reduce runs during it (summed
//     over the channels), fitted over the loops of every profile given
//     (those at other layouts, and a profile without communication, whose
//     loops have none).
// An all-reduce that starts during the backward pass and is still running at
// its end proceeds at the overlap line's pace until then and at the after
// line's pace for the rest of its work.
//
// Ranks are not in step: in a loop one rank often finishes its backward pass
// well after the others, and an all-reduce cannot finish before the last rank
// has taken it up. When the other ranks' profiles are read, their timelines
// are set on this rank's clock by the ends of the all-reduces they share
// (every rank leaves an all-reduce at nearly the same moment), and:
//   - an all-reduce's cost is measured from the latest rank's start, so the
//     lines hold the work and not the wait for a late rank;
//   - each loop keeps how much later than this rank the latest other rank had
//     each gradient ready, and a simulated bucket leaves once its gradients
//     are ready on every rank: the loop's lateness, replayed under another
//     layout. The backward pass ends, for the pace of the all-reduces, when
//     the last rank's ends; the exposed time is this rank's;
//   - the lateness grows while all-reduces run beside the backward pass (they
//     take the ranks' cores unevenly): by `lagGrowth` ns per ns of all-reduce
//     before a gradient, fitted to how each loop's lateness grew from its
//     first gradient to its later ones. A layout with more communication
//     beside the backward pass leaves the ranks further apart.
//
// Times are nanoseconds from the loop's first gradient-ready event.
#ifndef VEMRA_TOOLS_PLAN_COMM_MODEL_H_
#define VEMRA_TOOLS_PLAN_COMM_MODEL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/plan/plan.h"

namespace vemra {
namespace tools {

// One all-reduce as a loop of the run recorded it.
struct ObservedAllReduce {
  uint64_t bytes = 0;
  uint64_t start = 0;  // ns from the loop's backward start
  uint64_t end = 0;
  // The latest start of the same all-reduce among the other ranks, on this
  // loop's clock (before its backward start: negative); unset when no other
  // rank was read.
  std::optional<long double> peerStart;

  // When its work began: once this rank and every other had taken it up.
  long double WorkStart() const {
    return peerStart ? std::max<long double>(start, *peerStart) : start;
  }
};

// One loop of a profile.
struct ObservedLoop {
  // Each position's ready time (its ready event's end), ns from the
  // loop's backward start; the last one is the backward pass's end.
  std::vector<uint64_t> ready;
  std::vector<ObservedAllReduce> allReduces;
  uint64_t step = 0;     // the loop's span, ns; 0 when unknown
  uint64_t exposed = 0;  // as measured: the last all-reduce's end past ready.back()
  // For each position, how much later than this rank the latest other rank
  // had it ready, ns (negative: every other rank was earlier); empty when no
  // other rank was read.
  std::vector<long double> peerLag;

  uint64_t BackwardEnd() const { return ready.empty() ? 0 : ready.back(); }
  // When the last rank's backward pass ended, on this loop's clock.
  long double JobBackwardEnd() const {
    const long double own = BackwardEnd();
    return peerLag.size() == ready.size() && !ready.empty() ? std::max(own, own + peerLag.back())
                                                            : own;
  }
};

// One profile of the job: its loops and its bucket layout. A profile
// without communication (`baseline`) has loops without all-reduces.
struct ObservedRun {
  std::string name;  // its file, for the report
  std::vector<std::vector<size_t>> buckets;
  std::vector<ObservedLoop> loops;
  size_t peerRanks = 0;  // the other ranks set beside it (in one loop at least)
  bool baseline = false;
};

// A fitted line and how well it describes its samples.
struct LineFit {
  CommModel model;
  size_t samples = 0;
  size_t sizes = 0;              // distinct sizes among the samples
  long double minBytes = 0;      // the smallest of them
  bool proportional = false;     // one size only: the line through the origin
  bool latencyBorrowed = false;  // one size only: the other line's a, and b through the median
  double r2 = 0;                 // over every sample (the line goes through the sizes' medians)
  long double rmsResidual = 0;   // ns
  long double maxResidual = 0;   // ns, the largest miss in either direction
};

struct SlowdownFit {
  long double slowdown = 0;      // backward ns per ns of overlapping all-reduce
  long double baseBackward = 0;  // the backward pass with no overlap, ns
  size_t points = 0;             // loops fitted
  double r2 = 0;
  long double rmsResidual = 0;  // ns
  bool fitted = false;          // false: the loops' overlap did not vary
  bool fromBaseline = false;    // a profile without communication took part
};

struct LagGrowthFit {
  long double growth = 0;  // ns of lateness per ns of all-reduce before a gradient
  size_t points = 0;       // loop positions fitted
  bool fitted = false;     // false: no loop with other ranks and overlap
};

struct CommCostModel {
  LineFit overlap;
  LineFit after;
  bool overlapMeasured = false;  // false: no all-reduce overlapped; after's line stands in
  bool afterMeasured = false;    // false: none was sent after; overlap's line stands in
  uint32_t channels = 1;
  SlowdownFit slowdown;
  LagGrowthFit lagGrowth;
};

// The median of the values (of an even count, the mean of the middle two);
// 0 of none.
long double Median(std::vector<long double> values);

// Fits the model to the runs' loops. `channels` is the number of
// all-reduces in flight at once (at least 1). False, with *error, when no
// loop holds an all-reduce with a size.
bool FitCommCostModel(const std::vector<ObservedRun> &runs, uint32_t channels, CommCostModel *model,
                      std::string *error);

// One bucket as simulated.
struct SimulatedBucket {
  std::vector<size_t> positions;
  uint64_t bytes = 0;
  long double launch = 0;  // its last gradient ready and the bucket before it launched
  long double start = 0;   // a channel took it
  long double end = 0;
  uint32_t channel = 0;
};

struct SimulatedLoop {
  std::vector<SimulatedBucket> buckets;
  long double backwardEnd = 0;
  long double commEnd = 0;
  long double exposed = 0;  // commEnd past backwardEnd, at least 0
  long double overlap = 0;  // ns of all-reduces running during the backward pass, summed
};

// Simulates one loop under `buckets`: `baseReady` are the positions' ready
// times with no communication beside them, `sizes` their bytes, `baseLag`
// the other ranks' lateness with no communication beside them (BaseLag;
// empty: this rank alone). The ready times grow by the model's slowdown and
// the lateness by its lag growth with the overlap before them, which in turn
// depends on them: they are iterated to their fixed point.
SimulatedLoop SimulateLoop(const CommCostModel &model, const std::vector<long double> &baseReady,
                           const std::vector<uint64_t> &sizes,
                           const std::vector<std::vector<size_t>> &buckets,
                           const std::vector<long double> &baseLag = {});

// A loop's other ranks' lateness with what the model says its own
// communication added taken out: peerLag[k] - lagGrowth * (the loop's
// all-reduce work before ready[k]); empty without other ranks.
std::vector<long double> BaseLag(const CommCostModel &model, const ObservedLoop &loop);

// A loop's ready times with what the model says its own communication added
// taken out: ready[k] - slowdown * (the loop's all-reduce work before it).
std::vector<long double> BaseReadyTimes(const CommCostModel &model, const ObservedLoop &loop);

// A layout's predicted figures: medians over the loops of a run, each loop
// simulated from its own base ready times.
struct LayoutPrediction {
  long double exposed = 0;   // ns
  long double backward = 0;  // ns
  long double step = 0;      // ns; the run's own step with backward and exposed replaced
  std::vector<SimulatedBucket> buckets;  // of the median loop, for the report
};

LayoutPrediction PredictLayout(const CommCostModel &model, const ObservedRun &run,
                               const std::vector<uint64_t> &sizes,
                               const std::vector<std::vector<size_t>> &buckets);

// The run's measured medians over its loops (of an even count, the mean of
// the middle two).
struct MeasuredMedians {
  long double exposed = 0;
  long double backward = 0;
  long double step = 0;
};
MeasuredMedians Medians(const ObservedRun &run);

// How far a prediction's backward pass plus exposed time is from what was
// measured, ns (at least 0).
long double Miss(const LayoutPrediction &predicted, const MeasuredMedians &measured);

// How a run's own layout, predicted, compares with what it measured.
struct Reproduction {
  std::string name;
  size_t peerRanks = 0;  // the other ranks of its run set beside it
  MeasuredMedians measured;
  LayoutPrediction predicted;
  // Predicted by the model fitted without this profile, where another one
  // with communication took part: how the model does on a layout it has
  // not seen.
  std::optional<LayoutPrediction> heldOut;
};

// DDP's knob: a cap and a first bucket limit, in bytes, and the layout
// they give.
struct KnobSetting {
  uint64_t cap = 0;
  uint64_t firstBucket = 0;
  std::vector<std::vector<size_t>> buckets;
  LayoutPrediction predicted;
};

using LayoutRule = std::function<std::vector<std::vector<size_t>>(uint64_t cap, uint64_t first)>;

// What bounds the recommendation's error, ns of step; the error is the
// largest of them.
struct RecommendationError {
  long double spread = 0;      // the error of the median of the run's loops
  long double reproduced = 0;  // the largest miss on the profiles' own layouts
  long double heldOut = 0;     // the largest miss on a profile left out of the fit
  // A line seen at one size fits any latency from none of its cost to all
  // of it: the saving lost at the least favourable end.
  long double latencyOpen = 0;
  // A slowdown fitted to two points goes through both, whatever part of
  // their difference the jobs' own luck made: the saving lost without it.
  long double slowdownOpen = 0;
};

struct Recommendation {
  KnobSetting best;
  KnobSetting byDefault;
  long double stepSaving = 0;  // byDefault's predicted step less best's, ns
  long double error = 0;       // the largest of errorParts, ns of step
  RecommendationError errorParts;
  bool withinError = false;           // the saving is within the error: keep the default
  std::vector<KnobSetting> searched;  // every setting priced, in search order
};

// The whole-MiB caps from 1 MiB to the gradients' total (at least
// `defaultCap`'s MiB), and with `searchFirst` also the first bucket limits
// of 0 .. 8 MiB in whole MiB, priced on `run` under `rule`; the least
// predicted step wins (of equal ones the first found, the default first of
// all). The error is the largest of: `spread` (the run's LoopSpread when
// not given: its loops may be of several layouts) over the square root of
// the run's loop count (the error of its median); the largest miss of the
// reproductions' backward pass plus exposed time, as fitted and as held
// out; for a measured line of one size, how much of the saving is lost
// when that line's cost is all latency or none; and for a slowdown fitted to
// two points, how much is lost without it.
Recommendation Recommend(const CommCostModel &model, const ObservedRun &run,
                         const std::vector<uint64_t> &sizes, const LayoutRule &rule,
                         uint64_t defaultCap, uint64_t defaultFirst, bool searchFirst,
                         const std::vector<Reproduction> &reproductions,
                         std::optional<long double> spread = {});

// One DDP layout planned with the learned model.
struct LearnedLayout {
  std::string name;  // the plan's name, "ddp_<cap bytes>"
  uint64_t cap = 0;
  uint64_t firstBucket = 0;
  size_t buckets = 0;
  LayoutPrediction predicted;
};

// Everything the report shows of the learned model.
struct LearnedCommReport {
  CommCostModel model;
  bool channelsGiven = false;  // --comm-channels; else those of the trace's that reproduce best
  uint32_t traceChannels = 1;  // the most channels a trace showed
  std::string baseline;        // the --baseline-profile file; empty without one
  // The run's own layout first, then each --calibrate profile's.
  std::vector<Reproduction> reproductions;
  std::vector<LearnedLayout> layouts;
  Recommendation recommendation;
  bool firstBucketSearched = false;
  uint64_t gradientBytes = 0;
  // The other ranks read beside the tuned one; of the tuned profile's loops
  // those set beside them, and the median over those loops of how much later
  // the last rank's backward pass ended than the tuned rank's (at least 0).
  size_t peerRanks = 0;
  size_t peerLoops = 0;
  long double peerLagMedian = 0;
};

// The half-width of the middle half (the interquartile range over 2) of
// the run's loops' backward + exposed, ns.
long double LoopSpread(const ObservedRun &run);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_PLAN_COMM_MODEL_H_
