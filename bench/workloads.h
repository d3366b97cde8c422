// Generated inputs of the benchmarks: profiles of a transformer-like model,
// in memory as a host fills them or as a profiling dump, and the gradient
// summary and fusion library files that go with them.
#ifndef VEMRA_BENCH_WORKLOADS_H_
#define VEMRA_BENCH_WORKLOADS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vemra/gradient_split_tune.h"

namespace vemra_bench {

using LoopList = std::vector<std::vector<ProfilingMetric>>;

// 20 bytes, as a graph name of the profiler.
extern const char kModelName[];
// The graph of other rows of the gradient summary.
extern const char kOtherModelName[];
extern const char kSocVersion[];

// `loops` loops of `tasks` tasks each; every `redirect_every`-th task is a
// "TensorRedirect" task, the others carry the usual forward and backward op
// types.
struct ProfileShape {
  size_t loops;
  size_t tasks;
  size_t redirect_every;
};

// The tasks of a profile. Op names (30 to 50 bytes) and op types depend on
// the position within the loop only, so every loop holds the same redirect
// tasks. Durations depend on the position too; the redirect tasks start up
// to 2 ns late at random, so every gradient's gap is steady.
class ProfileSource {
 public:
  explicit ProfileSource(const ProfileShape &shape);

  const ProfileShape &shape() const { return shape_; }
  size_t TaskCount() const { return shape_.loops * shape_.tasks; }
  // The op names of the redirect tasks of a loop, in order.
  const std::vector<std::string> &RedirectNames() const { return redirect_names_; }

  // Calls visit(loop, position, opType, opName, start, end) for every task,
  // loop by loop, in order. Stamps are nanoseconds near 1.7e18.
  template <typename Visit>
  void ForEachTask(Visit &&visit) const {
    for (size_t l = 0; l < shape_.loops; ++l) {
      uint64_t clock = kFirstStamp + l * kLoopSpacing;
      for (size_t m = 0; m < shape_.tasks; ++m) {
        const uint64_t start = clock + gaps_[m] + (IsRedirect(m) ? Jitter(l, m) : 0);
        const uint64_t end = start + durations_[m];
        visit(l, m, *op_types_[m], op_names_[m], start, end);
        clock = end;
      }
    }
  }

  // Bytes that one copy of every distinct text takes in copy-on-write
  // strings (their header and terminating zero included).
  size_t DistinctTextBytes() const;

 private:
  static constexpr uint64_t kFirstStamp = 1700000000000000000ull;
  static constexpr uint64_t kLoopSpacing = 1000000000ull;

  bool IsRedirect(size_t position) const {
    return position % shape_.redirect_every == shape_.redirect_every - 1;
  }
  static uint64_t Jitter(size_t loop, size_t position);

  ProfileShape shape_;
  std::vector<const std::string *> op_types_;
  std::vector<std::string> op_names_;
  std::vector<uint32_t> gaps_;
  std::vector<uint32_t> durations_;
  std::vector<std::string> redirect_names_;
};

// The per-loop task lists as a host fills them: every text of every task is
// a string of its own.
LoopList BuildLoops(const ProfileSource &source);

// Writes the profile as a profiling dump of vemra-tune; returns its size.
size_t WriteProfileDump(const ProfileSource &source, const std::string &path);

// Writes a gradient summary with one row per redirect task of the source,
// of kModelName, and as many rows of kOtherModelName.
void WriteSummaryFor(const ProfileSource &source, const std::string &path);

// The directories of one tuning below `root`: the work directory holding the
// source's summary (as WriteSummaryFor writes it) and an empty tune bank.
struct TuningDirectories {
  std::string work;
  std::string bank;
  std::string fusion_file;  // kSocVersion's fusion library file in the bank
};
TuningDirectories MakeTuningDirectories(const std::string &root, const ProfileSource &source);

// Writes a gradient summary of `rows` rows, every `ours_every`-th of
// kModelName; returns its size.
size_t WriteLargeSummary(size_t rows, size_t ours_every, const std::string &path);

// The text of a fusion library file of `entries` entries, every
// `waiting_every`-th waiting (placeholder arrays), the others with measured
// arrays of `gradients` values.
std::string FusionLibraryText(size_t entries, size_t waiting_every, size_t gradients);

}  // namespace vemra_bench

#endif  // VEMRA_BENCH_WORKLOADS_H_
