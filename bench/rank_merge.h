// What merging the summaries of a large job's ranks costs: the ranks
// reduced where their dumps live, one vemra-tune reading every summary.
#ifndef VEMRA_BENCH_RANK_MERGE_H_
#define VEMRA_BENCH_RANK_MERGE_H_

#include <string>

#include "bench/harness.h"

namespace vemra_bench {

// 1,024 gzip-compressed summaries of 150 gradients x 30 loops, each rank
// with gaps of its own: a dry-run tuning of them all through `tool`, its
// time and peak memory; and the page of the same run, its size.
void MeasureRankMerge(Report &report, const std::string &tool, int runs);

}  // namespace vemra_bench

#endif  // VEMRA_BENCH_RANK_MERGE_H_
