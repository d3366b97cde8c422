/*
 * Reduces the matrix of gap times, one row per loop and one column per gradient, to figures per
 * gradient and then to a summary. ComputeStats checks the shapes once and partly sorts each
 * column, so that the dropped values, the median and the kept values can be read from one buffer.
 * Summarize and LargestEstimates work on its result and use a position as an index into it, so the
 * vector must stay in position order. Position 0 holds a start stamp, not a duration, and is left
 * out of sums and rankings by size.
 */
#include "tools/report/stats.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <utility>

#include "src/input_rules.h"

namespace vemra {
namespace tools {
namespace {

// The trimmed mean leaves out the largest loop values.
constexpr size_t kDroppedLoops = rules::kDroppedLargestLoops;

// An unsigned sum that overflows wraps to less than either operand: the largest value minus 1,
// plus 3, wraps to 1, and the largest value is returned instead.
uint64_t SaturatedAdd(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

}  // namespace

std::vector<GradientStats> ComputeStats(const AnalysisDetail &analysis,
                                        const std::vector<uint64_t> &estimates,
                                        const std::vector<uint64_t> &loopNumbers,
                                        double unsteadyCv) {
  const std::vector<std::vector<uint64_t>> &gaps = analysis.gaps;
  if (gaps.empty()) return {};
  const size_t columns = gaps[0].size();
  // Past these checks each column index is valid in every row and in the three vectors, so the
  // loops below index without testing.
  for (const std::vector<uint64_t> &row : gaps) {
    if (row.size() != columns) return {};
  }
  if (estimates.size() != columns || analysis.deviation.size() != columns ||
      analysis.unsteady.size() != columns) {
    return {};
  }
  const size_t loops = gaps.size();
  const bool numbered = loopNumbers.size() == loops;

  // (value, row) of a column. In decreasing order of these pairs, of equal
  // values the later row comes first: the first three are the ones the
  // trimmed mean left out.
  using Cell = std::pair<uint64_t, size_t>;
  std::vector<Cell> cells(loops);
  // With fewer loops than the rule drops, every value is dropped and kept becomes 0.
  const size_t dropped = std::min(kDroppedLoops, loops);
  // The median sorted[(L - 1) / 2] in decreasing order.
  const size_t median = loops - 1 - (loops - 1) / 2;

  std::vector<GradientStats> stats(columns);
  for (size_t j = 0; j < columns; ++j) {
    for (size_t l = 0; l < loops; ++l) cells[l] = {gaps[l][j], l};
    const auto begin = cells.begin();
    const auto end = cells.end();
    GradientStats &s = stats[j];
    s.position = j;
    s.isStart = j == 0;
    s.loops = static_cast<uint32_t>(loops);
    s.kept = static_cast<uint32_t>(loops - dropped);
    s.min = std::min_element(begin, end)->first;
    // Only the dropped cells need to be in order. The rest stay unsorted behind them, which is
    // enough for the sum of squares below.
    std::partial_sort(begin, begin + static_cast<std::ptrdiff_t>(dropped), end, std::greater<>());
    // With 3 dropped, 10 loops put the median at index 9 - 4 = 5, still in the unsorted part, so
    // nth_element has to place it. With 4 loops it is at 3 - 1 = 2, already sorted. Starting after
    // the dropped cells leaves those where they are.
    if (median >= dropped) {
      std::nth_element(begin + static_cast<std::ptrdiff_t>(dropped),
                       begin + static_cast<std::ptrdiff_t>(median), end, std::greater<>());
    }
    s.median = begin[static_cast<std::ptrdiff_t>(median)].first;
    s.max = begin->first;
    s.estimate = estimates[j];
    s.dropped.reserve(dropped);
    for (size_t k = 0; k < dropped; ++k) {
      const Cell &cell = begin[static_cast<std::ptrdiff_t>(k)];
      s.dropped.push_back({cell.first, numbered ? loopNumbers[cell.second] : cell.second});
    }
    // No spread is worked out for the start stamp, so the fields below keep their initial values.
    if (s.isStart) continue;
    s.sd = analysis.deviation[j];
    s.libraryUnsteady = analysis.unsteady[j];
    // One kept value has no spread, and kept - 1 would be a division by zero.
    if (s.kept > 1) {
      double squares = 0;
      for (size_t k = dropped; k < loops; ++k) {
        // The spread is taken around the estimate, not around a mean computed here. Kept values 8,
        // 10 and 12 with an estimate of 10 give squares of 8, a deviation of sqrt(8 / 2) = 2 and a
        // cv of 0.2.
        const double d = static_cast<double>(begin[static_cast<std::ptrdiff_t>(k)].first) -
                         static_cast<double>(s.estimate);
        squares += d * d;
      }
      s.keptSd = std::sqrt(squares / static_cast<double>(s.kept - 1));
    }
    // An estimate of 0 leaves cv without a value, and such a gap is then not called unsteady.
    if (s.estimate != 0) s.cv = s.keptSd / static_cast<double>(s.estimate);
    s.unsteady = s.cv.has_value() && *s.cv > unsteadyCv;
  }
  return stats;
}

std::vector<GradientStats> ComputeStats(const TuneOutcome &outcome,
                                        const std::vector<uint64_t> &loopNumbers,
                                        double unsteadyCv) {
  std::vector<uint64_t> estimates;
  estimates.reserve(outcome.gradients.size());
  for (const GradientInfo &info : outcome.gradients) estimates.push_back(info.time);
  return ComputeStats(outcome.analysis, estimates, loopNumbers, unsteadyCv);
}

uint64_t TotalTime(const std::vector<uint64_t> &estimates) {
  uint64_t total = 0;
  // Starts at 1 to pass over the start stamp: {5000, 3, 4} gives 7.
  for (size_t j = 1; j < estimates.size(); ++j) total = SaturatedAdd(total, estimates[j]);
  return total;
}

StatsSummary Summarize(const std::vector<GradientStats> &stats) {
  StatsSummary summary;
  summary.gradients = stats.size();
  if (!stats.empty()) summary.loops = stats[0].loops;
  std::vector<size_t> varying;
  for (const GradientStats &s : stats) {
    if (s.isStart) continue;
    summary.totalTime = SaturatedAdd(summary.totalTime, s.estimate);
    if (s.unsteady) ++summary.unsteady;
    // A cv of 0 is no variation worth naming, so the list may be shorter than its limit or empty.
    if (s.cv.has_value() && *s.cv > 0) varying.push_back(s.position);
  }
  const size_t count = std::min(kLargestCvCount, varying.size());
  // Only the first count entries get sorted. The tie on position makes the order the same on every
  // run.
  std::partial_sort(varying.begin(), varying.begin() + count, varying.end(),
                    [&stats](size_t a, size_t b) {
                      if (*stats[a].cv != *stats[b].cv) return *stats[a].cv > *stats[b].cv;
                      return a < b;
                    });
  varying.resize(count);
  summary.largestCv = std::move(varying);
  return summary;
}

std::vector<size_t> LargestEstimates(const std::vector<GradientStats> &stats, size_t top) {
  std::vector<size_t> positions;
  positions.reserve(stats.size());
  if (top == 0) {
    for (const GradientStats &s : stats) positions.push_back(s.position);
    return positions;
  }
  for (const GradientStats &s : stats) {
    if (!s.isStart) positions.push_back(s.position);
  }
  // A top beyond the number of gaps yields all the gaps.
  const size_t count = std::min(top, positions.size());
  std::partial_sort(positions.begin(), positions.begin() + count, positions.end(),
                    [&stats](size_t a, size_t b) {
                      if (stats[a].estimate != stats[b].estimate) {
                        return stats[a].estimate > stats[b].estimate;
                      }
                      return a < b;
                    });
  positions.resize(count);
  return positions;
}

}  // namespace tools
}  // namespace vemra
