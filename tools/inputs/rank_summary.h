// A rank's summary: what the tuning needs of one rank's profiling dump, a few
// kilobytes in place of gigabytes. It is written where the dump lives (one
// run of the tool per rank) and read on the machine that merges the ranks.
// The document is JSON:
//
//   {"format": "vemra-tune rank summary", "schema_version": 1,
//    "tool_version": "...", "source": {"name", "size", "sha256"
//    (or null with "sha256_pieces" and "piece_bytes": FileDigest)},
//    "label": null or "...", "time_unit": null or "ns", "model_name": "...",
//    "loop_numbers": [...], "task_counts": [...], "skipped_events": N,
//    "op_names": [...],
//    "gaps": [[...], ...],
//    "pytorch": {...}}   (only for a PyTorch export)
//
// gaps is the analysis's gap matrix: one row per loop (in loop_numbers'
// order), one value per redirect position (op_names' order); column 0 holds
// the loop's first redirect start stamp.
//
// pytorch carries what a PyTorch export gave beyond its tasks (PytorchRun):
//   {"loop_span", "ready_events", "defaults": [...], "markers", "shapes",
//    "communication_note": null or "...",
//    "gradients": [[name, data type or null, bytes or null], ...],
//    "ready_loops": [...], "ready_ends": [[...], ...],
//    "all_reduce_event", "launch_event": null or "...", "channels",
//    "loops": [{"loop", "backward_start", "backward_end", "step" (0: unknown),
//               "all_reduces": [[start, end, channel, channel index,
//                                bytes or null, launch or null,
//                                [positions]], ...]}, ...]}
#ifndef VEMRA_TOOLS_INPUTS_RANK_SUMMARY_H_
#define VEMRA_TOOLS_INPUTS_RANK_SUMMARY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/inputs/profile.h"

namespace vemra {
namespace tools {

struct PytorchRun;

constexpr char kRankSummaryFormat[] = "vemra-tune rank summary";
constexpr uint64_t kRankSummarySchema = 1;

// The dump a summary was made from. size and sha256 are unknown for a
// stream such as standard input.
struct SummarySource {
  std::string name;
  std::optional<uint64_t> size;
  std::string sha256;  // 64 lower-case hexadecimal digits; empty: unknown
  // 0: sha256 is the dump's SHA-256; else that of its pieces of this many
  // bytes, as FileDigest says ("sha256_pieces" and "piece_bytes").
  uint64_t pieceBytes = 0;
};

struct RankSummary {
  std::string toolVersion;
  SummarySource source;
  std::string label;  // empty: none
  std::optional<TimeUnit>
      timeUnit;  // of the gaps: ns once the stamps were converted; none: stamp units
  std::string modelName;
  std::vector<uint64_t> loopNumbers;  // increasing
  std::vector<uint64_t> taskCounts;   // per loop, its tasks in the dump (redirect or not)
  uint64_t skippedEvents = 0;         // trace events that were not tasks
  std::vector<std::string> opNames;   // the redirect op names, in position order
  std::vector<std::vector<uint64_t>> gaps;
  std::shared_ptr<PytorchRun> pytorch;  // null: not a PyTorch export
};

// The size and digest (FileDigest) of the dump at `path`, read again from
// its start on up to `threads` threads (0: the cores the process may use).
// False with *error (the system's reason) when it cannot be read.
bool DescribeSource(const std::string &path, unsigned threads, SummarySource *source,
                    std::string *error);

// Reads the summary at `path`, plain or gzip-compressed. A document that is
// truncated, not a summary, of another schema version, with a gap matrix of
// another shape than its loops and op names, or with a number beyond 64 bits
// is refused: *error says what is wrong (the caller names the file).
bool ReadRankSummary(const std::string &path, RankSummary *summary, std::string *error);

// The same for a document held in memory.
bool ParseRankSummary(const char *data, size_t size, RankSummary *summary, std::string *error);

// The profile a summary stands for, as a dump read for its redirect tasks:
// per loop, one redirect task of no duration per gradient, each starting its
// gap after the previous one ends, and the loop's task count.
// Its analysis by the core is that of the dump the summary was made from:
// the same gap matrix, estimates and deviations.
void ProfileOfSummary(const RankSummary &summary, Profile *profile);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_RANK_SUMMARY_H_
