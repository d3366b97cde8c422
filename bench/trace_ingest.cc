/*
 * Generates a large JSON trace in memory and measures how fast it is parsed, first in this process
 * and then from a file in child processes. The in-process part times ParseTrace with one thread
 * and with as many threads as there are allowed CPUs, and holds only the one-thread rate to a
 * minimum. The text is then written to disk and its buffer released before the child runs, which
 * report their rate and hold peak memory to a limit. Each run must account for all the source's
 * tasks, or the measurement ends with a failure.
 */
#include "bench/trace_ingest.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/workloads.h"
#include "tools/inputs/trace_reader.h"

namespace vemra_bench {
namespace {

constexpr double kMB = 1e6;
constexpr double kTargetOneThread = 600;  // MB/s

void AppendNumber(std::string *text, uint64_t value) {
  char digits[24];
  // The largest uint64_t has 20 digits, so 24 characters always suffice. to_chars writes no
  // terminating null, hence the append by length up to result.ptr.
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  text->append(digits, result.ptr);
}

// Nanoseconds as microseconds with three decimals.
void AppendMicroseconds(std::string *text, uint64_t nanoseconds) {
  AppendNumber(text, nanoseconds / 1000);
  const unsigned fraction = static_cast<unsigned>(nanoseconds % 1000);
  // The three digits are written one by one to keep leading zeros: 1,005 ns gives 1 and a fraction
  // of 5, which must read 1.005 and not 1.5.
  const char decimals[5] = {'.', static_cast<char>('0' + fraction / 100),
                            static_cast<char>('0' + fraction / 10 % 10),
                            static_cast<char>('0' + fraction % 10), '\0'};
  text->append(decimals);
}

// The source's tasks as complete events, one a line, in the layout of the
// bundled example trace (", " and ": " between items, the task's number in
// args), in the object form.
std::string TraceText(const ProfileSource &source) {
  std::string text;
  // An estimate of 260 bytes a task that avoids repeated reallocation; a longer text would still
  // grow as needed.
  text.reserve(source.TaskCount() * 260);
  text += "{\"displayTimeUnit\": \"ns\", \"traceEvents\": [\n";
  bool first = true;
  source.ForEachTask([&](size_t loop, size_t position, const std::string &op_type,
                         const std::string &op_name, uint64_t start, uint64_t end) {
    if (!first) text += ",\n";
    first = false;
    text += "{\"name\": \"";
    text += op_name;
    text += "\", \"cat\": \"";
    text += op_type;
    text += "\", \"ph\": \"X\", \"ts\": ";
    AppendMicroseconds(&text, start);
    text += ", \"dur\": ";
    // The subtraction is unsigned, so it relies on the source giving an end no earlier than the
    // start.
    AppendMicroseconds(&text, end - start);
    text += ", \"pid\": 0, \"tid\": ";
    AppendNumber(&text, position % 4);
    text += ", \"args\": {\"loop\": ";
    AppendNumber(&text, loop);
    text += ", \"model_name\": \"";
    text += kModelName;
    text += "\", \"op_type\": \"";
    text += op_type;
    text += "\", \"task_id\": ";
    // Unique over the whole trace: with 42,000 tasks a loop, position 5 of loop 2 becomes 84,005.
    AppendNumber(&text, loop * source.shape().tasks + position);
    text += "}}";
  });
  text += "\n]}\n";
  return text;
}

}  // namespace

void MeasureTraceIngest(Report &report, int runs, const ChildReader &read_in_child) {
  const char *figure = "trace ingest, 1 thread";
  const ProfileShape shape = {100, 42000, 100};
  const ProfileSource source(shape);
  std::string text = TraceText(source);

  // Stores the median time and returns true, or reports the failure itself and returns false, so
  // that callers need only return.
  auto measure = [&](unsigned threads, double *seconds) {
    std::vector<double> samples;
    for (int run = 0; run <= runs; ++run) {  // run 0 warms up
      vemra::tools::TraceOptions options;
      options.threads = threads;
      vemra::tools::Profile profile;
      vemra::tools::ProfileError error;
      bool ok = false;
      const double elapsed = Seconds([&] {
        ok = vemra::tools::ParseTrace(text.data(), text.size(), "bench.json", options, &profile,
                                      &error);
      });
      size_t tasks = 0;
      for (const auto &loop : profile.loops) tasks += loop.size();
      // The count is checked in the warm-up run too, outside the timed part, so a parse that drops
      // tasks never yields a speed.
      if (!ok || tasks != source.TaskCount()) {
        report.Failed(figure, ok ? Format("%zu tasks read", tasks) : error.Message());
        return false;
      }
      if (run > 0) samples.push_back(elapsed);
    }
    *seconds = Median(samples);
    return true;
  };

  double one = 0;
  if (!measure(1, &one)) return;
  double all = 0;
  unsigned cpus = 1;
  {
    const AllCpus wide;
    // Counted while wide is alive, and the parse below runs in the same scope, so the thread count
    // matches the CPUs allowed at that point.
    cpus = static_cast<unsigned>(AllowedCpus());
    if (!measure(cpus, &all)) return;
  }
  std::printf("  trace: %zu events, %.1f MB, 1 thread %.0f ms, %u threads %.0f ms\n",
              source.TaskCount(), text.size() / kMB, one * 1e3, cpus, all * 1e3);
  report.AtLeast(Format("trace ingest, 1 thread (%.0f MB)", text.size() / kMB),
                 text.size() / kMB / one, kTargetOneThread, "MB/s");
  report.Info(Format("trace ingest, %u threads", cpus), text.size() / kMB / all, "MB/s");

  // The redirect tasks only, read from a file in a child as the tool reads
  // it, so that its peak memory is its own.
  const TempDirectory dir;
  const std::string path = dir.File("trace.json");
  WriteWholeFile(path, text);
  const double megabytes = text.size() / kMB;
  // Swapping with an empty temporary frees the buffer, where clear() could keep its capacity. The
  // size was saved just above because the rates below still need it.
  std::string().swap(text);
  // On a machine with one allowed CPU both passes use one thread and report under the same label.
  for (const unsigned threads : {1u, cpus}) {
    const std::string label =
        threads == 1 ? std::string("1 thread") : Format("%u threads", threads);
    std::vector<double> samples;
    long max_rss_kib = 0;
    for (int run = 0; run < runs; ++run) {
      ChildIngest ingest;
      if (threads == 1) {
        ingest = read_in_child(path, threads, true);
      } else {
        const AllCpus wide;
        ingest = read_in_child(path, threads, true);
      }
      if (!ingest.ok || ingest.tasks != source.TaskCount()) {
        report.Failed("redirect-task trace ingest, " + label,
                      ingest.ok ? Format("%zu tasks read", ingest.tasks) : ingest.error);
        return;
      }
      samples.push_back(ingest.seconds);
      // Time is summarised by the median, but memory by the worst run, since the limit is on the
      // peak.
      max_rss_kib = std::max(max_rss_kib, ingest.max_rss_kib);
    }
    const double seconds = Median(samples);
    std::printf("  redirect-task trace ingest, %s: %.0f ms, peak RSS %.1f MiB\n", label.c_str(),
                seconds * 1e3, max_rss_kib / 1024.0);
    report.Info("redirect-task trace ingest, " + label, megabytes / seconds, "MB/s");
    report.AtMost("redirect-task trace ingest, " + label + ", peak resident set",
                  max_rss_kib / 1024.0, 256, "MiB");
  }
}

}  // namespace vemra_bench
