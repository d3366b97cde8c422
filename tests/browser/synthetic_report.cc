/*
 * Builds the RunReport of an invented run from three counts, without reading a file. Base gaps and
 * sizes are drawn per gradient, laid out as redirect tasks loop by loop, and handed to
 * GetBPTimeFromProfiling, whose estimates then supply the gradient rows and the rank profiles. One
 * generator serves the draws in sequence, so an added, removed or moved draw shifts the values
 * that come after it.
 */
#include "tests/browser/synthetic_report.h"

#include <cstdint>
#include <string>
#include <vector>

#include "src/profiling_analysis.h"

namespace vemra_test {

const char *const kHostileOpName = "<script>alert(\"x\")</script>&amp;'\"";
// 0xFF and 0xFE occur nowhere in UTF-8, and 0xC3 opens a two-byte sequence that the string never
// completes, so three bytes get replaced.
const char *const kInvalidUtf8OpName = "bad\xff\xfe-name\xc3";
const char *const kInvalidUtf8OpNameShown = "bad\xEF\xBF\xBD\xEF\xBF\xBD-name\xEF\xBF\xBD";

namespace {

// A small fixed generator, so that every run builds the same page.
class Random {
 public:
  uint64_t Next(uint64_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of a generator modulo 2^64 repeat after short periods, so the top 31 are used.
    // A bound of zero would divide by zero.
    return (state_ >> 33) % bound;
  }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

std::string OpName(size_t m) {
  if (m == 1) return kHostileOpName;
  if (m == 2) return kInvalidUtf8OpName;
  return "TensorRedirect_block" + std::to_string(m) + ".weight";
}

}  // namespace

vemra::tools::RunReport SyntheticReport(size_t gradients, size_t loops, size_t ranks) {
  using namespace vemra;
  using namespace vemra::tools;
  Random random;
  std::vector<uint64_t> base(gradients), size(gradients);
  for (size_t m = 0; m < gradients; ++m) {
    // At least 40, which keeps the bound of the jitter draw above zero.
    base[m] = 40 + random.Next(3000);
    size[m] = 1024 * (1 + random.Next(4096));
  }
  // Each loop: a redirect task per gradient, separated by the gap.
  std::vector<std::vector<ProfilingMetric>> list(loops);
  for (size_t l = 0; l < loops; ++l) {
    uint64_t stamp = 1000000000 + 50000000 * l + random.Next(1000);
    for (size_t m = 0; m < gradients; ++m) {
      if (m > 0) {
        // Every 97th gradient varies by up to its own size: unsteady.
        const uint64_t jitter = m % 97 == 0 ? random.Next(base[m]) : random.Next(4);
        stamp += base[m] + jitter;
      }
      list[l].push_back({"synthetic", OpName(m), "TensorRedirect", stamp, stamp + 5});
      stamp += 5;
    }
  }
  RunReport report;
  report.mode = RunMode::kTuned;
  report.toolVersion = "synthetic";
  report.modelName = "synthetic";
  report.socVersion = "Qorv910B";
  for (size_t l = 0; l < loops; ++l) report.loopNumbers.push_back(100 + l);
  std::vector<BPTimeInfo> estimates;
  vemra::GetBPTimeFromProfiling(list, estimates, &report.outcome.analysis);
  for (size_t m = 0; m < estimates.size(); ++m) {
    report.outcome.gradients.push_back({estimates[m].opName, "hccl_world_group", "float16",
                                        estimates[m].time, size[m], 1, static_cast<uint32_t>(m)});
  }
  report.outcome.fusionPath = "/bank/Qorv910B_gradient_fusion.json";
  for (size_t e = 0; e < 3; ++e) {
    EntryReport entry;
    entry.position = e;
    entry.modelName = "model" + std::to_string(e);
    entry.patched = e < 2;
    entry.timeWasPlaceholder = entry.sizeWasPlaceholder = entry.patched;
    entry.timeBefore = entry.sizeBefore = entry.patched ? "[0,0,0,0,0]" : "[1,2,3]";
    report.outcome.update.entries.push_back(entry);
  }
  if (ranks >= 2) {
    for (size_t r = 0; r < ranks; ++r) {
      RankReport rank;
      rank.file = "rank" + std::to_string(r) + "/profile.csv";
      rank.straggler = r + 1 == ranks;
      for (size_t m = 0; m < estimates.size(); ++m) {
        const uint64_t time = estimates[m].time;
        // Spreads the value about 5% either way: 1000 gives 950 to 1050, and 1075 to 1175 for the
        // straggler. The + 1 keeps the bound above zero for estimates under 10.
        uint64_t value = time - time / 20 + random.Next(time / 10 + 1);
        if (rank.straggler) value += time / 8;
        // Position 0 holds a start stamp rather than a gap, so it is copied unchanged and left out
        // of the total.
        rank.estimates.push_back(m == 0 ? time : value);
        if (m > 0) rank.total += value;
      }
      report.ranks.push_back(rank);
    }
    // The straggler is the slowest rank, the one a run tunes from by default.
    report.tunedRank = ranks - 1;
  }
  return report;
}

}  // namespace vemra_test
