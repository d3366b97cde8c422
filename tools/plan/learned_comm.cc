#include "tools/plan/learned_comm.h"

#include <algorithm>
#include <map>

#include "tools/plan/ddp_buckets.h"

namespace vemra {
namespace tools {

ObservedRun ObservedFromProfile(const std::string &name, const MeasuredComm &comm,
                                const std::vector<std::vector<uint64_t>> &readyEnds,
                                const std::vector<uint64_t> &loopNumbers,
                                const std::vector<uint64_t> &sizes, bool baseline) {
  ObservedRun run;
  run.name = name;
  run.baseline = baseline;
  if (!baseline) run.buckets = comm.Buckets();
  std::map<uint64_t, const MeasuredLoop *> measured;
  for (const MeasuredLoop &loop : comm.loops) measured[loop.loop] = &loop;
  for (size_t l = 0; l < readyEnds.size() && l < loopNumbers.size(); ++l) {
    if (readyEnds[l].empty()) continue;
    ObservedLoop loop;
    loop.ready = readyEnds[l];
    const auto found = measured.find(loopNumbers[l]);
    if (found != measured.end()) {
      const MeasuredLoop &m = *found->second;
      loop.step = m.step;
      const uint64_t origin = m.backwardStart;
      for (const MeasuredAllReduce &r : m.allReduces) {
        uint64_t bytes = 0;
        if (r.bytes) {
          bytes = *r.bytes;
        } else {
          for (const size_t k : r.positions) bytes += k < sizes.size() ? sizes[k] : 0;
        }
        if (bytes == 0) continue;  // a bucket of unknown size teaches nothing
        ObservedAllReduce o;
        o.bytes = bytes;
        o.start = r.start > origin ? r.start - origin : 0;
        o.end = r.end > origin ? r.end - origin : 0;
        loop.allReduces.push_back(o);
      }
      loop.exposed = m.exposed;
    } else if (!baseline) {
      continue;  // a loop without its measures
    }
    run.loops.push_back(std::move(loop));
  }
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
  const CommCostModel &model = learned.model;
  for (const ObservedRun &run : runs) {
    if (run.baseline || run.loops.empty()) continue;
    Reproduction r;
    r.name = run.name;
    r.measured = Medians(run);
    r.predicted = PredictLayout(model, run, sizes, run.buckets);
    learned.reproductions.push_back(std::move(r));
  }
  const ObservedRun &run = runs.front();
  for (const uint64_t cap : settings.caps) {
    LearnedLayout layout;
    layout.name = DdpPlanName(cap, settings.firstBucket);
    layout.cap = cap;
    layout.firstBucket = settings.firstBucket;
    const std::vector<std::vector<size_t>> buckets =
        DdpBuckets(sizes, cap, settings.firstBucket, settings.kinds);
    layout.buckets = buckets.size();
    layout.predicted = PredictLayout(model, run, sizes, buckets);
    learned.layouts.push_back(std::move(layout));
  }
  const LayoutRule rule = [&sizes, &settings](uint64_t cap, uint64_t first) {
    return DdpBuckets(sizes, cap, first, settings.kinds);
  };
  learned.recommendation =
      Recommend(model, run, sizes, rule, kDdpDefaultCapBytes, settings.firstBucket,
                settings.searchFirstBucket, learned.reproductions);
  learned.firstBucketSearched = settings.searchFirstBucket;
  learned.baseline = settings.baseline;
  for (const uint64_t size : sizes) learned.gradientBytes += size;
  *report = std::move(learned);
  return true;
}

}  // namespace tools
}  // namespace vemra
