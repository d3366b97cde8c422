// What a run spent on communication, as its own trace recorded it: every
// all-reduce the job ran (one per bucket of gradients), grouped by loop.
//
// Stamps are the trace's, in nanoseconds, on the clock of the ready events:
// an all-reduce and the gradients it carries can be compared directly.
// Positions are those of the report: the gradients of a loop in their ready
// order, from 0.
//
// A loop's exposed communication is what of it ran after the backward pass:
// the end of its last all-reduce (the last to end: with several in flight
// it need not be the last launched) less the end of its last gradient-ready
// event, at least 0.
#ifndef VEMRA_TOOLS_INPUTS_MEASURED_COMM_H_
#define VEMRA_TOOLS_INPUTS_MEASURED_COMM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vemra {
namespace tools {

// One all-reduce of one loop.
struct MeasuredAllReduce {
  // When it ran: for gloo the worker thread's slice (its start is when the
  // worker took it up, not when it was launched), for NCCL the kernel.
  uint64_t start = 0;
  uint64_t end = 0;
  // Where it ran: the thread or stream as "pid/tid" (gloo's worker threads,
  // a CUDA stream), and its number among the channels of the rank, from 0 in
  // order of first use. Two all-reduces on different channels can overlap.
  std::string channel;
  uint32_t channelIndex = 0;
  // Bytes reduced, where the trace tells them (the event's own arguments, or
  // the sizes of the gradients it carries); unset otherwise.
  std::optional<uint64_t> bytes;
  // The gradients of the bucket: the positions ready since the previous
  // launch, up to and including the one whose ready event launched it, in
  // increasing order.
  std::vector<size_t> positions;
  // The launch (c10d::allreduce_, record_param_comms) on the training
  // thread, when found: its start.
  std::optional<uint64_t> launch;
  // Launched before the loop's last gradient-ready event ended: it ran, at
  // least in part, alongside the backward pass.
  bool duringBackward = false;
};

// The all-reduces of one loop, in launch order (buckets are launched in
// order; without launches, by start).
struct MeasuredLoop {
  uint64_t loop = 0;  // the loop's number, as the profile's loopNumbers
  std::vector<MeasuredAllReduce> allReduces;
  // The first gradient-ready event's start and the last one's end.
  uint64_t backwardStart = 0;
  uint64_t backwardEnd = 0;
  // The end of the last all-reduce to end, and what of it came after
  // backwardEnd (0 when it ended before).
  uint64_t commEnd = 0;
  uint64_t exposed = 0;
  // The loop's step span (ProfilerStep#N): its length, 0 when unknown.
  uint64_t step = 0;

  // The buckets of this loop as position lists, in launch order.
  std::vector<std::vector<size_t>> Buckets() const;
};

// A rank's measured communication.
struct MeasuredComm {
  // Which events were read as the all-reduces ("gloo:all_reduce", an NCCL
  // kernel's name, "record_param_comms") and as their launches, for the
  // report.
  std::string allReduceEvent;
  std::string launchEvent;  // empty: no launches found
  std::vector<MeasuredLoop> loops;
  uint32_t channels = 0;  // distinct channels over all loops

  bool empty() const { return loops.empty(); }
  // The run's bucket layout: that of the first loop whose layout the most
  // loops share (DDP rebuilds its buckets once, after the first iteration);
  // empty without loops.
  std::vector<std::vector<size_t>> Buckets() const;
  // Each loop's exposed time, in loop order.
  std::vector<uint64_t> ExposedPerLoop() const;
  // Their median; of an even count the mean of the middle two, truncated;
  // 0 without loops.
  uint64_t ExposedMedian() const;
};

// Fills commEnd and exposed of the loop from its all-reduces and
// backwardEnd, and each all-reduce's duringBackward from its launch (else
// its start).
void FinishLoop(MeasuredLoop *loop);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_INPUTS_MEASURED_COMM_H_
