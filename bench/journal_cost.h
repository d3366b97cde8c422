// What the history journal costs a tuning: a tuning of a large tune bank
// with a full journal against the same tuning with none, and the listing of
// that journal.
#ifndef VEMRA_BENCH_JOURNAL_COST_H_
#define VEMRA_BENCH_JOURNAL_COST_H_

#include <string>

#include "bench/harness.h"

namespace vemra_bench {

// A tune bank of 4,000 entries retuned through `tool` (every entry patched,
// so one record holds 4,000 changes): with no journal and with a journal of
// --history-keep (100) such records, interleaved, `runs` each; the same with
// a journal one record short of twice the keep, whose tuning trims it; and
// --history on the full journal. Times and peak resident sets of the child.
void MeasureJournalCost(Report &report, const std::string &tool, int runs);

}  // namespace vemra_bench

#endif  // VEMRA_BENCH_JOURNAL_COST_H_
