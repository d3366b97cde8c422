#include "tools/plan/learned_comm.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "tools/plan/ddp_buckets.h"

namespace vemra {
namespace tools {

namespace {

// How much later each all-reduce of `a` ended than the same one of `b`, on
// their clocks (loops of as many all-reduces).
void AddEndDifferences(const MeasuredLoop &a, const MeasuredLoop &b,
                       std::vector<long double> *differences) {
  for (size_t i = 0; i < a.allReduces.size(); ++i) {
    differences->push_back(static_cast<long double>(a.allReduces[i].end) -
                           static_cast<long double>(b.allReduces[i].end));
  }
}

// Another rank's loop, set on the clock of `own` (a loop of the same number
// and as many all-reduces); its ready ends `ready` from its first ready start.
struct PeerLoop {
  const MeasuredLoop *loop = nullptr;
  const std::vector<uint64_t> *ready = nullptr;
  long double shift = 0;  // add to the peer's stamps for this rank's clock
};

std::optional<PeerLoop> PeerLoopOf(const MeasuredLoop &own, const RankTimeline &peer,
                                   size_t gradients) {
  PeerLoop found;
  for (const MeasuredLoop &loop : peer.comm.loops) {
    if (loop.loop == own.loop) found.loop = &loop;
  }
  if (found.loop == nullptr || found.loop->allReduces.size() != own.allReduces.size() ||
      own.allReduces.empty()) {
    return std::nullopt;
  }
  for (size_t l = 0; l < peer.loopNumbers.size() && l < peer.readyEnds.size(); ++l) {
    if (peer.loopNumbers[l] == own.loop && peer.readyEnds[l].size() == gradients) {
      found.ready = &peer.readyEnds[l];
    }
  }
  if (found.ready == nullptr) return std::nullopt;
  // Every rank leaves an all-reduce at nearly the same moment.
  std::vector<long double> differences;
  AddEndDifferences(own, *found.loop, &differences);
  found.shift = Median(std::move(differences));
  return found;
}

}  // namespace

bool SameRun(const RankTimeline &a, const RankTimeline &b) {
  std::map<uint64_t, const MeasuredLoop *> theirs;
  for (const MeasuredLoop &loop : b.comm.loops) theirs[loop.loop] = &loop;
  std::vector<long double> differences, steps;
  for (const MeasuredLoop &loop : a.comm.loops) {
    if (loop.step > 0) steps.push_back(static_cast<long double>(loop.step));
    const auto found = theirs.find(loop.loop);
    if (found == theirs.end() || found->second->allReduces.size() != loop.allReduces.size()) {
      continue;
    }
    AddEndDifferences(loop, *found->second, &differences);
  }
  if (differences.empty()) return false;
  const long double shift = Median(differences);
  for (long double &d : differences) d = std::fabs(d - shift);
  const long double allowed =
      std::max<long double>(kSameRunNs, kSameRunStepShare * Median(std::move(steps)));
  return Median(std::move(differences)) <= allowed;
}

std::vector<std::vector<size_t>> GroupByRun(const std::vector<const RankTimeline *> &profiles) {
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < profiles.size(); ++i) {
    auto joined = std::find_if(groups.begin(), groups.end(), [&](const std::vector<size_t> &g) {
      return SameRun(*profiles[g.front()], *profiles[i]);
    });
    if (joined == groups.end()) {
      groups.push_back({i});
    } else {
      joined->push_back(i);
    }
  }
  return groups;
}

ObservedRun ObservedFromProfile(const std::string &name, const RankTimeline &rank,
                                const std::vector<uint64_t> &sizes, bool baseline,
                                const std::vector<const RankTimeline *> &peers) {
  ObservedRun run;
  run.name = name;
  run.baseline = baseline;
  if (!baseline) run.buckets = rank.comm.Buckets();
  std::map<uint64_t, const MeasuredLoop *> measured;
  for (const MeasuredLoop &loop : rank.comm.loops) measured[loop.loop] = &loop;
  std::vector<bool> used(peers.size(), false);
  for (size_t l = 0; l < rank.readyEnds.size() && l < rank.loopNumbers.size(); ++l) {
    if (rank.readyEnds[l].empty()) continue;
    ObservedLoop loop;
    loop.ready = rank.readyEnds[l];
    const auto found = measured.find(rank.loopNumbers[l]);
    if (found != measured.end()) {
      const MeasuredLoop &m = *found->second;
      loop.step = m.step;
      const long double origin = static_cast<long double>(m.backwardStart);
      // The other ranks' latest start of each all-reduce and ready time of
      // each position, on this loop's clock.
      std::vector<long double> peer_start(m.allReduces.size(), 0);
      std::vector<long double> peer_ready(loop.ready.size(), 0);
      bool seen = false;
      for (size_t p = 0; p < peers.size(); ++p) {
        const std::optional<PeerLoop> other = PeerLoopOf(m, *peers[p], loop.ready.size());
        if (!other) continue;
        used[p] = true;
        const long double shift = other->shift - origin;
        for (size_t i = 0; i < m.allReduces.size(); ++i) {
          const long double start = other->loop->allReduces[i].start + shift;
          peer_start[i] = seen ? std::max(peer_start[i], start) : start;
        }
        const long double base = other->loop->backwardStart + shift;
        for (size_t k = 0; k < loop.ready.size(); ++k) {
          const long double ready = base + (*other->ready)[k];
          peer_ready[k] = seen ? std::max(peer_ready[k], ready) : ready;
        }
        seen = true;
      }
      if (seen) {
        for (size_t k = 0; k < loop.ready.size(); ++k) {
          loop.peerLag.push_back(peer_ready[k] - static_cast<long double>(loop.ready[k]));
        }
      }
      for (size_t i = 0; i < m.allReduces.size(); ++i) {
        const MeasuredAllReduce &r = m.allReduces[i];
        uint64_t bytes = 0;
        if (r.bytes) {
          bytes = *r.bytes;
        } else {
          for (const size_t k : r.positions) bytes += k < sizes.size() ? sizes[k] : 0;
        }
        if (bytes == 0) continue;  // a bucket of unknown size teaches nothing
        ObservedAllReduce o;
        o.bytes = bytes;
        o.start = r.start > m.backwardStart ? r.start - m.backwardStart : 0;
        o.end = r.end > m.backwardStart ? r.end - m.backwardStart : 0;
        if (seen) o.peerStart = peer_start[i];
        loop.allReduces.push_back(o);
      }
      loop.exposed = m.exposed;
    } else if (!baseline) {
      continue;  // a loop without its measures
    }
    run.loops.push_back(std::move(loop));
  }
  run.peerRanks = static_cast<size_t>(std::count(used.begin(), used.end(), true));
  return run;
}

bool LearnComm(const std::vector<ObservedRun> &runs, const std::vector<uint64_t> &sizes,
               const LearnSettings &settings, LearnedCommReport *report, std::string *error) {
  LearnedCommReport learned;
  learned.channelsGiven = settings.channels.has_value();
  const uint32_t channels =
      settings.channels.value_or(std::max<uint32_t>(settings.traceChannels, 1));
  if (runs.empty() || !FitCommCostModel(runs, channels, &learned.model, error)) {
    if (runs.empty()) *error = "no profile to learn communication from";
    return false;
  }
  learned.traceChannels = std::max<uint32_t>(settings.traceChannels, 1);
  // The profiles with communication, in the order of their reproductions.
  std::vector<size_t> with_comm;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (!runs[i].baseline && !runs[i].loops.empty()) with_comm.push_back(i);
  }
  // Their own layouts, reproduced with `model`; the total miss of backward
  // pass plus exposed time.
  const auto reproduce = [&runs, &sizes, &with_comm](const CommCostModel &model,
                                                     std::vector<Reproduction> *out) {
    long double miss = 0;
    for (const size_t i : with_comm) {
      const ObservedRun &run = runs[i];
      Reproduction r;
      r.name = run.name;
      r.peerRanks = run.peerRanks;
      r.measured = Medians(run);
      r.predicted = PredictLayout(model, run, sizes, run.buckets);
      miss += Miss(r.predicted, r.measured);
      out->push_back(std::move(r));
    }
    return miss;
  };
  long double least = reproduce(learned.model, &learned.reproductions);
  // Worker threads need not reduce side by side at full pace: they share the
  // cores and the links. Unless told, the channels are as many as reproduce
  // the profiles best, at most the trace's (which wins a tie).
  if (!learned.channelsGiven) {
    for (uint32_t fewer = channels - 1; fewer >= 1; --fewer) {
      CommCostModel model = learned.model;
      model.channels = fewer;
      std::vector<Reproduction> reproductions;
      const long double miss = reproduce(model, &reproductions);
      if (miss < least - 1) {
        least = miss;
        learned.model = model;
        learned.reproductions = std::move(reproductions);
      }
    }
  }
  const CommCostModel &model = learned.model;
  // Each profile predicted by the model fitted to the others: the error on
  // a layout the fit has not seen, which the recommendation's is.
  for (size_t j = 0; with_comm.size() >= 2 && j < with_comm.size(); ++j) {
    std::vector<ObservedRun> others;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (i != with_comm[j]) others.push_back(runs[i]);
    }
    CommCostModel without;
    std::string unused;
    if (FitCommCostModel(others, model.channels, &without, &unused)) {
      learned.reproductions[j].heldOut =
          PredictLayout(without, runs[with_comm[j]], sizes, runs[with_comm[j]].buckets);
    }
  }
  const ObservedRun &run = runs.front();
  // Each profile's loops are the job's, each with its own luck of late
  // ranks and slow steps: the layouts are priced on the loops of every
  // profile with communication, each from its own base ready times and
  // lateness, not on the tuned profile's alone.
  ObservedRun pooled = run;
  for (size_t i = 1; i < runs.size(); ++i) {
    if (runs[i].baseline) continue;
    pooled.loops.insert(pooled.loops.end(), runs[i].loops.begin(), runs[i].loops.end());
  }
  for (const uint64_t cap : settings.caps) {
    LearnedLayout layout;
    layout.name = DdpPlanName(cap, settings.firstBucket);
    layout.cap = cap;
    layout.firstBucket = settings.firstBucket;
    const std::vector<std::vector<size_t>> buckets =
        DdpBuckets(sizes, cap, settings.firstBucket, settings.kinds);
    layout.buckets = buckets.size();
    layout.predicted = PredictLayout(model, pooled, sizes, buckets);
    learned.layouts.push_back(std::move(layout));
  }
  const LayoutRule rule = [&sizes, &settings](uint64_t cap, uint64_t first) {
    return DdpBuckets(sizes, cap, first, settings.kinds);
  };
  learned.recommendation =
      Recommend(model, pooled, sizes, rule, kDdpDefaultCapBytes, settings.firstBucket,
                settings.searchFirstBucket, learned.reproductions, LoopSpread(run));
  learned.firstBucketSearched = settings.searchFirstBucket;
  learned.peerRanks = run.peerRanks;
  std::vector<long double> lags;
  for (const ObservedLoop &loop : run.loops) {
    if (loop.peerLag.empty()) continue;
    lags.push_back(std::max(0.0L, loop.peerLag.back()));
  }
  learned.peerLoops = lags.size();
  learned.peerLagMedian = Median(std::move(lags));
  learned.baseline = settings.baseline;
  for (const uint64_t size : sizes) learned.gradientBytes += size;
  *report = std::move(learned);
  return true;
}

}  // namespace tools
}  // namespace vemra
