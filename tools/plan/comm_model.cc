#include "tools/plan/comm_model.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "tools/plan/ddp_buckets.h"

namespace vemra {
namespace tools {
namespace {

struct Sample {
  long double bytes = 0;
  long double ns = 0;
};

// An all-reduce straddling the backward pass's end counts for the overlap
// line only when most of its work was done before that end.
constexpr long double kStraddleShare = 0.5L;
// The fixed point of ready times and overlap is met within this (ns).
constexpr long double kFixedPointNs = 0.5L;
constexpr int kFixedPointRounds = 64;
// The first bucket limits searched beside the default, in MiB.
constexpr uint64_t kFirstBucketSearchMiB = 8;

long double Cost(const CommModel &model, long double bytes) { return model.a + model.b * bytes; }

// The line through each size's median time: a loop whose all-reduces waited
// for a late rank moves one size's median little, a least-squares line over
// every sample much. One size cannot part latency from bandwidth: it takes
// `latency` where one is given (and below its median time), else it is
// carried in proportion to the size.
LineFit FitLine(const std::vector<Sample> &samples, std::optional<long double> latency = {}) {
  LineFit fit;
  fit.samples = samples.size();
  if (samples.empty()) return fit;
  std::map<long double, std::vector<long double>> by_size;
  for (const Sample &s : samples) by_size[s.bytes].push_back(s.ns);
  fit.sizes = by_size.size();
  fit.minBytes = by_size.begin()->first;
  if (fit.sizes >= 2) {
    std::vector<CommSample> table;
    for (const auto &[bytes, times] : by_size) {
      table.push_back({static_cast<uint64_t>(bytes), RoundNs(Median(times))});
    }
    CommFit line;
    std::string unused;
    FitCommModel(table, &line, &unused);
    fit.model = line.model;
  } else {
    const auto &[bytes, times] = *by_size.begin();
    const long double median = Median(times);
    if (bytes > 0 && latency && *latency > 0 && *latency < median) {
      fit.latencyBorrowed = true;
      fit.model.a = *latency;
      fit.model.b = (median - *latency) / bytes;
    } else if (bytes > 0) {
      fit.proportional = true;
      fit.model.b = median / bytes;
    } else {
      fit.proportional = true;
      fit.model.a = median;
    }
  }
  long double mean = 0;
  for (const Sample &s : samples) mean += s.ns;
  mean /= samples.size();
  long double squares = 0, total = 0;
  for (const Sample &s : samples) {
    const long double miss = s.ns - Cost(fit.model, s.bytes);
    squares += miss * miss;
    total += (s.ns - mean) * (s.ns - mean);
    fit.maxResidual = std::max(fit.maxResidual, std::fabs(miss));
  }
  fit.rmsResidual = std::sqrt(squares / samples.size());
  fit.r2 = total > 0 ? static_cast<double>(1 - squares / total) : (squares == 0 ? 1.0 : 0.0);
  return fit;
}

// ns of [start, end) before t.
long double Before(long double start, long double end, long double t) {
  return std::max(0.0L, std::min(end, t) - start);
}

long double OverlapBefore(const std::vector<ObservedAllReduce> &reduces, long double t) {
  long double sum = 0;
  for (const ObservedAllReduce &r : reduces) sum += Before(r.WorkStart(), r.end, t);
  return sum;
}

// OverlapBefore at every one of `times`, for spans [start, end): a sweep
// over the sorted starts and ends, O((spans + times) log) where the sums one
// time at a time would take spans x times. Before t, a span that started
// gives t - start, less t - end once it has ended too.
std::vector<long double> OverlapsBefore(std::vector<long double> starts,
                                        std::vector<long double> ends,
                                        const std::vector<long double> &times) {
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  std::vector<size_t> order(times.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&times](size_t x, size_t y) { return times[x] < times[y]; });
  std::vector<long double> sums(times.size(), 0);
  size_t started = 0, ended = 0;
  long double start_sum = 0, end_sum = 0;
  for (const size_t i : order) {
    const long double t = times[i];
    for (; started < starts.size() && starts[started] < t; ++started) start_sum += starts[started];
    for (; ended < ends.size() && ends[ended] < t; ++ended) end_sum += ends[ended];
    sums[i] = std::max(0.0L, (started * t - start_sum) - (ended * t - end_sum));
  }
  return sums;
}

// The loop's all-reduce work before each of its ready times.
std::vector<long double> WorkBeforeReady(const ObservedLoop &loop) {
  std::vector<long double> starts, ends, times(loop.ready.begin(), loop.ready.end());
  for (const ObservedAllReduce &r : loop.allReduces) {
    if (r.end <= r.WorkStart()) continue;
    starts.push_back(r.WorkStart());
    ends.push_back(r.end);
  }
  return OverlapsBefore(starts, ends, times);
}

long double OverlapBefore(const std::vector<SimulatedBucket> &buckets, long double t) {
  long double sum = 0;
  for (const SimulatedBucket &b : buckets) sum += Before(b.start, b.end, t);
  return sum;
}

// A quantile by linear interpolation between the order statistics.
long double Quantile(std::vector<long double> values, long double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const long double at = q * (values.size() - 1);
  const size_t low = static_cast<size_t>(at);
  const size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - low);
}

// When an all-reduce of `bytes` that a channel took at `start` ends, the
// backward pass ending at `backward_end`.
long double Finish(const CommCostModel &model, long double start, long double bytes,
                   long double backward_end) {
  const long double after = Cost(model.after.model, bytes);
  if (start >= backward_end) return start + after;
  const long double overlap = Cost(model.overlap.model, bytes);
  if (start + overlap <= backward_end || overlap <= 0) return start + overlap;
  const long double done = (backward_end - start) / overlap;
  return backward_end + after * (1 - done);
}

// When each position is ready on every rank: this rank's ready times, later
// where another rank lagged behind it.
std::vector<long double> JobReady(const std::vector<long double> &ready,
                                  const std::vector<long double> &peerLag) {
  if (peerLag.size() != ready.size()) return ready;
  std::vector<long double> job(ready.size());
  for (size_t k = 0; k < ready.size(); ++k) job[k] = ready[k] + std::max(0.0L, peerLag[k]);
  return job;
}

// The buckets launched in order over the channels, for fixed ready times.
std::vector<SimulatedBucket> SendBuckets(const CommCostModel &model,
                                         const std::vector<long double> &ready,
                                         const std::vector<long double> &peerLag,
                                         const std::vector<uint64_t> &sizes,
                                         const std::vector<std::vector<size_t>> &buckets) {
  const std::vector<long double> job = JobReady(ready, peerLag);
  const long double backward_end = job.empty() ? 0 : *std::max_element(job.begin(), job.end());
  std::vector<long double> free_at(std::max<uint32_t>(model.channels, 1), 0);
  std::vector<SimulatedBucket> sent;
  long double launched = 0;
  for (const std::vector<size_t> &positions : buckets) {
    SimulatedBucket bucket;
    bucket.positions = positions;
    for (const size_t k : positions) {
      if (k < job.size()) launched = std::max(launched, job[k]);
      if (k < sizes.size()) bucket.bytes += sizes[k];
    }
    bucket.launch = launched;
    const size_t channel =
        static_cast<size_t>(std::min_element(free_at.begin(), free_at.end()) - free_at.begin());
    bucket.channel = static_cast<uint32_t>(channel);
    bucket.start = std::max(launched, free_at[channel]);
    bucket.end = Finish(model, bucket.start, static_cast<long double>(bucket.bytes), backward_end);
    free_at[channel] = bucket.end;
    sent.push_back(std::move(bucket));
  }
  return sent;
}

}  // namespace

long double Median(std::vector<long double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

bool FitCommCostModel(const std::vector<ObservedRun> &runs, uint32_t channels, CommCostModel *model,
                      std::string *error) {
  std::vector<Sample> overlap, after;
  struct Straddler {
    Sample sample;
    long double during = 0;
    long double past = 0;
  };
  std::vector<Straddler> straddlers;
  for (const ObservedRun &run : runs) {
    if (run.baseline) continue;
    for (const ObservedLoop &loop : run.loops) {
      // Measured from when the last rank took it up, against the last rank's
      // backward pass: the time a late rank kept the others waiting is not
      // the all-reduce's.
      const long double backward_end = loop.JobBackwardEnd();
      for (const ObservedAllReduce &r : loop.allReduces) {
        const long double work_start = r.WorkStart();
        if (r.end <= work_start) continue;
        const Sample sample{static_cast<long double>(r.bytes), r.end - work_start};
        const long double during = Before(work_start, r.end, backward_end);
        if (during <= 0) {
          after.push_back(sample);
        } else if (r.end <= backward_end) {
          overlap.push_back(sample);
        } else {
          straddlers.push_back({sample, during, r.end - backward_end});
        }
      }
    }
  }
  CommCostModel fitted;
  fitted.channels = std::max<uint32_t>(channels, 1);
  fitted.after = FitLine(after);
  fitted.afterMeasured = !after.empty();
  // A straddler's time before the backward pass's end, scaled up to the
  // whole of its work: what it would have cost had it all overlapped.
  for (const Straddler &s : straddlers) {
    if (!fitted.afterMeasured) {
      overlap.push_back(s.sample);
      continue;
    }
    const long double work = Cost(fitted.after.model, s.sample.bytes);
    const long double share = work > 0 ? 1 - s.past / work : 0;
    if (share >= kStraddleShare) overlap.push_back({s.sample.bytes, s.during / share});
  }
  fitted.overlap = FitLine(overlap);
  fitted.overlapMeasured = !overlap.empty();
  if (!fitted.afterMeasured && !fitted.overlapMeasured) {
    *error = "no all-reduce in the profiles' loops to learn communication from";
    return false;
  }
  if (!fitted.afterMeasured) fitted.after = fitted.overlap;
  if (!fitted.overlapMeasured) fitted.overlap = fitted.after;
  // A line of one size takes the other line's latency, where that one has
  // two sizes or more: the start of an all-reduce costs alike beside the
  // compute or after it, its bytes do not.
  if (fitted.afterMeasured && fitted.overlapMeasured) {
    if (fitted.after.sizes == 1 && fitted.overlap.sizes >= 2) {
      fitted.after = FitLine(after, fitted.overlap.model.a);
    } else if (fitted.overlap.sizes == 1 && fitted.after.sizes >= 2) {
      fitted.overlap = FitLine(overlap, fitted.after.model.a);
    }
  }

  // The backward pass against the all-reduce time inside it: per profile
  // (its loops' means) when several profiles take part, else per loop.
  std::vector<std::pair<long double, long double>> points;  // overlap, backward
  size_t profiles = 0;
  for (const ObservedRun &run : runs) profiles += run.loops.empty() ? 0 : 1;
  for (const ObservedRun &run : runs) {
    long double sum_x = 0, sum_y = 0;
    for (const ObservedLoop &loop : run.loops) {
      const long double x = OverlapBefore(loop.allReduces, loop.BackwardEnd());
      const long double y = loop.BackwardEnd();
      if (profiles >= 2) {
        sum_x += x;
        sum_y += y;
      } else {
        points.emplace_back(x, y);
      }
    }
    if (profiles >= 2 && !run.loops.empty()) {
      points.emplace_back(sum_x / run.loops.size(), sum_y / run.loops.size());
    }
    fitted.slowdown.fromBaseline |= run.baseline && !run.loops.empty();
  }
  SlowdownFit &slow = fitted.slowdown;
  slow.points = points.size();
  long double mean_x = 0, mean_y = 0;
  for (const auto &[x, y] : points) {
    mean_x += x;
    mean_y += y;
  }
  if (!points.empty()) {
    mean_x /= points.size();
    mean_y /= points.size();
  }
  long double sxx = 0, sxy = 0, syy = 0;
  for (const auto &[x, y] : points) {
    sxx += (x - mean_x) * (x - mean_x);
    sxy += (x - mean_x) * (y - mean_y);
    syy += (y - mean_y) * (y - mean_y);
  }
  slow.baseBackward = mean_y;
  if (sxx > 0 && sxy > 0) {
    slow.fitted = true;
    slow.slowdown = sxy / sxx;
    slow.baseBackward = mean_y - slow.slowdown * mean_x;
  } else {
    slow.fitted = sxx > 0;  // fitted, and found no slowdown
  }
  long double squares = 0;
  for (const auto &[x, y] : points) {
    const long double miss = y - (slow.baseBackward + slow.slowdown * x);
    squares += miss * miss;
  }
  slow.rmsResidual = points.empty() ? 0 : std::sqrt(squares / points.size());
  slow.r2 = syy > 0 ? static_cast<double>(1 - squares / syy) : 1.0;

  // How each loop's lateness grew from its first gradient on, against the
  // all-reduce work before each gradient: the line through the origin.
  LagGrowthFit &growth = fitted.lagGrowth;
  long double sum_xy = 0, sum_xx = 0;
  for (const ObservedRun &run : runs) {
    for (const ObservedLoop &loop : run.loops) {
      if (loop.peerLag.size() != loop.ready.size() || loop.ready.empty()) continue;
      const std::vector<long double> work = WorkBeforeReady(loop);
      for (size_t k = 1; k < loop.ready.size(); ++k) {
        sum_xy += work[k] * (loop.peerLag[k] - loop.peerLag[0]);
        sum_xx += work[k] * work[k];
        ++growth.points;
      }
    }
  }
  if (sum_xx > 0) {
    growth.fitted = true;
    growth.growth = std::max(0.0L, sum_xy / sum_xx);
  }
  *model = fitted;
  return true;
}

std::vector<long double> BaseReadyTimes(const CommCostModel &model, const ObservedLoop &loop) {
  const std::vector<long double> overlap = WorkBeforeReady(loop);
  std::vector<long double> base(loop.ready.size(), 0);
  long double floor = 0;
  for (size_t k = 0; k < loop.ready.size(); ++k) {
    base[k] = std::max(floor, loop.ready[k] - model.slowdown.slowdown * overlap[k]);
    floor = base[k];
  }
  return base;
}

std::vector<long double> BaseLag(const CommCostModel &model, const ObservedLoop &loop) {
  if (loop.peerLag.size() != loop.ready.size()) return {};
  std::vector<long double> base = loop.peerLag;
  if (model.lagGrowth.growth <= 0) return base;
  const std::vector<long double> overlap = WorkBeforeReady(loop);
  for (size_t k = 0; k < base.size(); ++k) base[k] -= model.lagGrowth.growth * overlap[k];
  return base;
}

SimulatedLoop SimulateLoop(const CommCostModel &model, const std::vector<long double> &baseReady,
                           const std::vector<uint64_t> &sizes,
                           const std::vector<std::vector<size_t>> &buckets,
                           const std::vector<long double> &baseLag) {
  const long double slowdown = model.slowdown.slowdown;
  const bool lagged = baseLag.size() == baseReady.size();
  const long double growth = lagged ? model.lagGrowth.growth : 0;
  std::vector<long double> ready = baseReady;
  std::vector<long double> lag = lagged ? baseLag : std::vector<long double>();
  std::vector<SimulatedBucket> sent = SendBuckets(model, ready, lag, sizes, buckets);
  for (int round = 0; (slowdown > 0 || growth > 0) && round < kFixedPointRounds; ++round) {
    long double moved = 0;
    std::vector<long double> starts, ends;
    for (const SimulatedBucket &b : sent) {
      starts.push_back(b.start);
      ends.push_back(b.end);
    }
    const std::vector<long double> overlap = OverlapsBefore(starts, ends, ready);
    std::vector<long double> next(ready.size());
    for (size_t k = 0; k < ready.size(); ++k) {
      next[k] = baseReady[k] + slowdown * overlap[k];
      if (k > 0) next[k] = std::max(next[k], next[k - 1]);
      moved = std::max(moved, std::fabs(next[k] - ready[k]));
      if (growth > 0) {
        const long double grown = baseLag[k] + growth * overlap[k];
        moved = std::max(moved, std::fabs(grown - lag[k]));
        lag[k] = grown;
      }
    }
    ready = std::move(next);
    sent = SendBuckets(model, ready, lag, sizes, buckets);
    if (moved < kFixedPointNs) break;
  }
  SimulatedLoop loop;
  loop.backwardEnd = ready.empty() ? 0 : ready.back();
  for (const SimulatedBucket &b : sent) loop.commEnd = std::max(loop.commEnd, b.end);
  loop.exposed = std::max(0.0L, loop.commEnd - loop.backwardEnd);
  loop.overlap = OverlapBefore(sent, loop.backwardEnd);
  loop.buckets = std::move(sent);
  return loop;
}

namespace {

// A loop with its own communication taken out: its base ready times and
// its other ranks' base lateness.
struct LoopBase {
  std::vector<long double> ready;
  std::vector<long double> lag;
};

// PredictLayout with each loop's bases given.
LayoutPrediction PredictFromBases(const CommCostModel &model, const ObservedRun &run,
                                  const std::vector<LoopBase> &bases,
                                  const std::vector<uint64_t> &sizes,
                                  const std::vector<std::vector<size_t>> &buckets) {
  std::vector<long double> exposed, backward, step;
  std::vector<SimulatedLoop> simulated;
  for (size_t l = 0; l < run.loops.size(); ++l) {
    const ObservedLoop &loop = run.loops[l];
    SimulatedLoop sim = SimulateLoop(model, bases[l].ready, sizes, buckets, bases[l].lag);
    exposed.push_back(sim.exposed);
    backward.push_back(sim.backwardEnd);
    if (loop.step > 0) {
      // The loop's own step, its backward pass and exposed time replaced.
      step.push_back(static_cast<long double>(loop.step) -
                     (static_cast<long double>(loop.BackwardEnd()) + loop.exposed) +
                     sim.backwardEnd + sim.exposed);
    }
    simulated.push_back(std::move(sim));
  }
  LayoutPrediction prediction;
  prediction.exposed = Median(exposed);
  prediction.backward = Median(backward);
  prediction.step = step.size() == run.loops.size() ? Median(step) : 0;
  if (!simulated.empty()) {
    std::vector<size_t> order(simulated.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t x, size_t y) { return simulated[x].exposed < simulated[y].exposed; });
    prediction.buckets = simulated[order[order.size() / 2]].buckets;
  }
  return prediction;
}

// The model with each measured line of one size replaced by the two ends
// of what that size allows: all of its cost as latency, and none.
std::vector<CommCostModel> OpenLatencyVariants(const CommCostModel &model) {
  std::vector<CommCostModel> variants;
  const auto vary = [&](LineFit CommCostModel::*line, bool measured) {
    const LineFit &fit = model.*line;
    if (!measured || fit.sizes != 1 || fit.minBytes <= 0) return;
    const long double cost = Cost(fit.model, fit.minBytes);
    for (const CommModel end : {CommModel{cost, 0}, CommModel{0, cost / fit.minBytes}}) {
      CommCostModel variant = model;
      (variant.*line).model = end;
      variants.push_back(std::move(variant));
    }
  };
  vary(&CommCostModel::overlap, model.overlapMeasured);
  vary(&CommCostModel::after, model.afterMeasured);
  return variants;
}

std::vector<LoopBase> BasesOf(const CommCostModel &model, const ObservedRun &run) {
  std::vector<LoopBase> bases;
  for (const ObservedLoop &loop : run.loops) {
    bases.push_back({BaseReadyTimes(model, loop), BaseLag(model, loop)});
  }
  return bases;
}

}  // namespace

LayoutPrediction PredictLayout(const CommCostModel &model, const ObservedRun &run,
                               const std::vector<uint64_t> &sizes,
                               const std::vector<std::vector<size_t>> &buckets) {
  return PredictFromBases(model, run, BasesOf(model, run), sizes, buckets);
}

MeasuredMedians Medians(const ObservedRun &run) {
  std::vector<long double> exposed, backward, step;
  for (const ObservedLoop &loop : run.loops) {
    exposed.push_back(loop.exposed);
    backward.push_back(loop.BackwardEnd());
    if (loop.step > 0) step.push_back(loop.step);
  }
  MeasuredMedians medians;
  medians.exposed = Median(exposed);
  medians.backward = Median(backward);
  medians.step = step.size() == run.loops.size() ? Median(step) : 0;
  return medians;
}

long double Miss(const LayoutPrediction &predicted, const MeasuredMedians &measured) {
  return std::fabs((predicted.backward + predicted.exposed) -
                   (measured.backward + measured.exposed));
}

long double LoopSpread(const ObservedRun &run) {
  std::vector<long double> totals;
  for (const ObservedLoop &loop : run.loops) {
    totals.push_back(static_cast<long double>(loop.BackwardEnd()) + loop.exposed);
  }
  return (Quantile(totals, 0.75L) - Quantile(totals, 0.25L)) / 2;
}

Recommendation Recommend(const CommCostModel &model, const ObservedRun &run,
                         const std::vector<uint64_t> &sizes, const LayoutRule &rule,
                         uint64_t defaultCap, uint64_t defaultFirst, bool searchFirst,
                         const std::vector<Reproduction> &reproductions,
                         std::optional<long double> spread) {
  // Equal layouts are priced once, on base ready times taken out once.
  std::map<std::vector<std::vector<size_t>>, LayoutPrediction> priced;
  const std::vector<LoopBase> bases = BasesOf(model, run);
  auto setting = [&](uint64_t cap, uint64_t first) {
    KnobSetting s;
    s.cap = cap;
    s.firstBucket = first;
    s.buckets = rule(cap, first);
    auto found = priced.find(s.buckets);
    if (found == priced.end()) {
      found =
          priced.emplace(s.buckets, PredictFromBases(model, run, bases, sizes, s.buckets)).first;
    }
    s.predicted = found->second;
    return s;
  };
  auto key = [](const LayoutPrediction &p) { return p.step > 0 ? p.step : p.backward + p.exposed; };
  Recommendation rec;
  rec.byDefault = setting(defaultCap, defaultFirst);
  rec.best = rec.byDefault;
  rec.searched.push_back(rec.byDefault);
  unsigned __int128 total = 0;
  for (const uint64_t size : sizes) total += size;
  const uint64_t top_mib = std::max<uint64_t>(static_cast<uint64_t>((total + kMiB - 1) / kMiB),
                                              (defaultCap + kMiB - 1) / kMiB);
  std::vector<uint64_t> firsts = {defaultFirst};
  if (searchFirst) {
    for (uint64_t mib = 0; mib <= kFirstBucketSearchMiB; ++mib) {
      if (mib * kMiB != defaultFirst) firsts.push_back(mib * kMiB);
    }
  }
  for (const uint64_t first : firsts) {
    for (uint64_t mib = 1; mib <= top_mib; ++mib) {
      if (mib * kMiB == defaultCap && first == defaultFirst) continue;
      KnobSetting s = setting(mib * kMiB, first);
      // Strictly better by a nanosecond: of equal ones the first found.
      if (key(s.predicted) < key(rec.best.predicted) - 1) rec.best = s;
      rec.searched.push_back(std::move(s));
    }
  }
  rec.stepSaving = key(rec.byDefault.predicted) - key(rec.best.predicted);
  RecommendationError &parts = rec.errorParts;
  parts.spread =
      run.loops.empty() ? 0 : spread.value_or(LoopSpread(run)) / std::sqrt(run.loops.size());
  for (const Reproduction &r : reproductions) {
    parts.reproduced = std::max(parts.reproduced, Miss(r.predicted, r.measured));
    if (r.heldOut) parts.heldOut = std::max(parts.heldOut, Miss(*r.heldOut, r.measured));
  }
  // The saving as a variant of the model sees it. The lines' latency does
  // not enter the base ready times and lateness; the slowdown does.
  const auto lost = [&](const CommCostModel &variant, const std::vector<LoopBase> &at) {
    const long double saving =
        key(PredictFromBases(variant, run, at, sizes, rec.byDefault.buckets)) -
        key(PredictFromBases(variant, run, at, sizes, rec.best.buckets));
    return std::max(0.0L, rec.stepSaving - saving);
  };
  if (rec.stepSaving > 0) {
    for (const CommCostModel &variant : OpenLatencyVariants(model)) {
      parts.latencyOpen = std::max(parts.latencyOpen, lost(variant, bases));
    }
    if (model.slowdown.points == 2 && model.slowdown.slowdown > 0) {
      CommCostModel unslowed = model;
      unslowed.slowdown.slowdown = 0;
      parts.slowdownOpen = lost(unslowed, BasesOf(unslowed, run));
    }
  }
  rec.error = std::max(
      {parts.spread, parts.reproduced, parts.heldOut, parts.latencyOpen, parts.slowdownOpen});
  rec.withinError = rec.stepSaving <= rec.error;
  return rec;
}

}  // namespace tools
}  // namespace vemra
