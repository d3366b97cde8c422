// Timing, process and report helpers of the benchmark program.
#ifndef VEMRA_BENCH_HARNESS_H_
#define VEMRA_BENCH_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vemra_bench {

// Wall-clock seconds of one call of `work`.
template <typename Work>
double Seconds(Work &&work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(stop - start).count();
}

// The median of the samples (the mean of the middle two for an even count).
double Median(std::vector<double> samples);

// Binds the process, and the children it starts afterwards, to one CPU: the
// given one, or the last one it may use when cpu is negative. Returns the
// CPU, or -1 when binding failed.
int PinToOneCpu(int cpu);

// The number of CPUs that the process could use before PinToOneCpu().
int AllowedCpus();

// While it lives, the calling thread, and the threads and children it starts,
// may use every CPU that the process could use before PinToOneCpu().
class AllCpus {
 public:
  AllCpus();
  ~AllCpus();
  AllCpus(const AllCpus &) = delete;
  AllCpus &operator=(const AllCpus &) = delete;
};

// A directory under $TMPDIR (or /tmp) that is removed with its content.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory &) = delete;
  TempDirectory &operator=(const TempDirectory &) = delete;

  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes the whole text to path, replacing the file; throws on failure.
void WriteWholeFile(const std::string &path, const std::string &text);

// What a child process did.
struct ChildRun {
  int exit_status = -1;  // -1 when it did not exit normally
  double seconds = 0;
  long max_rss_kib = 0;  // peak resident set of the child alone
  // Peak of the child's anonymous resident memory, sampled every few
  // milliseconds: its heap and stacks without the pages of mapped files.
  long peak_anon_kib = 0;
};

// Runs argv[0] with the arguments, standard output to /dev/null and
// standard error to stderr_path, and waits for it. The child is started by a
// fresh copy of this program (see MeasureChildMain), because a child started
// straight from this process would report this process's peak memory as its
// own: the peak survives exec.
ChildRun RunChild(const std::vector<std::string> &argv, const std::string &stderr_path);

// The option that makes this program the starter of RunChild().
constexpr const char kMeasureChildOption[] = "--measure-child";

// Main of the starter: argv[1] is kMeasureChildOption, argv[2] the file for
// the result, argv[3] onward the command. Returns the exit code of main.
int MeasureChildMain(int argc, char **argv);

// The result table: one row per figure, beside its target.
class Report {
 public:
  // measured <= limit meets the target.
  void AtMost(const std::string &figure, double measured, double limit, const char *unit);
  // measured >= limit meets the target.
  void AtLeast(const std::string &figure, double measured, double limit, const char *unit);
  // A figure without a target.
  void Info(const std::string &figure, double measured, const char *unit);
  // A figure that could not be measured.
  void Failed(const std::string &figure, const std::string &why);
  // A figure left out for a reason outside the program (a peer that is not
  // installed); not a failure.
  void NotMeasured(const std::string &figure, const std::string &why);
  // A check without a number: `ok` meets it, else it counts as missed.
  void Check(const std::string &figure, bool ok, const std::string &what);

  // The table and a last line with the number of missed targets.
  void Print() const;
  // True when a figure could not be measured.
  bool AnyFailed() const { return failed_ > 0; }

 private:
  struct Row {
    std::string figure, measured, target, verdict;
  };
  std::vector<Row> rows_;
  int missed_ = 0;
  int failed_ = 0;
};

// printf into a std::string.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vemra_bench

#endif  // VEMRA_BENCH_HARNESS_H_
