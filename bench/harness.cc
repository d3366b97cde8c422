/*
 * Runs commands in measured child processes, controls which CPUs they may use and collects the
 * figures in a table. RunChild() spawns this program again as a starter; there MeasureChildMain()
 * forks the command, samples its memory until it ends and writes four numbers to a result file,
 * which RunChild() parses. The CPU mask is read once, before the first binding, and shared by
 * PinToOneCpu() and AllCpus, which lifts the binding for a scope.
 */
#include "bench/harness.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char **environ;

namespace vemra_bench {

// Takes a copy, so sorting leaves the caller's order alone. For {4, 1, 3, 2} the middle index is 2
// and the result (2 + 3) / 2 = 2.5; no samples give 0.
double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t middle = samples.size() / 2;
  if (samples.size() % 2 == 1) return samples[middle];
  return (samples[middle - 1] + samples[middle]) / 2;
}

namespace {

// The CPUs that the process could use at its start, and the one it is bound to.
cpu_set_t g_allowed;
bool g_allowed_known = false;
cpu_set_t g_pinned;
bool g_pinned_set = false;

// Must run before the affinity is first changed, or the narrowed mask would be taken for the
// original one. A failed read is tried again on the next call.
bool KnowAllowed() {
  if (!g_allowed_known) {
    CPU_ZERO(&g_allowed);
    g_allowed_known = sched_getaffinity(0, sizeof g_allowed, &g_allowed) == 0;
  }
  return g_allowed_known;
}

}  // namespace

int AllowedCpus() { return KnowAllowed() ? CPU_COUNT(&g_allowed) : 1; }

AllCpus::AllCpus() {
  if (KnowAllowed()) sched_setaffinity(0, sizeof g_allowed, &g_allowed);
}

// Goes back to the last successful binding; without one, the full mask stays in place.
AllCpus::~AllCpus() {
  if (g_pinned_set) sched_setaffinity(0, sizeof g_pinned, &g_pinned);
}

int PinToOneCpu(int cpu) {
  if (!KnowAllowed()) return -1;
  const cpu_set_t allowed = g_allowed;
  if (cpu < 0) {
    for (int i = CPU_SETSIZE - 1; i >= 0; --i) {
      if (CPU_ISSET(i, &allowed)) {
        cpu = i;
        break;
      }
    }
  }
  // Also catches a mask with no CPU set, where the loop leaves cpu negative.
  if (cpu < 0 || cpu >= CPU_SETSIZE) return -1;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return -1;
  // Recorded only once the binding has succeeded, because ~AllCpus() applies this mask again.
  g_pinned = one;
  g_pinned_set = true;
  return cpu;
}

TempDirectory::TempDirectory() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/vemra-bench-XXXXXX";
  // mkdtemp() writes the chosen name over the X characters, so it needs the string's own writable
  // buffer.
  if (mkdtemp(&pattern[0]) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory: " +
                             std::string(std::strerror(errno)));
  }
  path_ = pattern;
}

TempDirectory::~TempDirectory() {
  // With an error code, remove_all() reports failures there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteWholeFile(const std::string &path, const std::string &text) {
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + path);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose() comes first in the condition so that the file is closed even after a short write. It
  // also flushes buffered data, so a full disk may show up only here.
  if (std::fclose(file) != 0 || !written) throw std::runtime_error("cannot write " + path);
}

// If the starter cannot be spawned or leaves no result file, the returned run keeps its default
// exit_status of -1.
ChildRun RunChild(const std::vector<std::string> &argv, const std::string &stderr_path) {
  const std::string result_path = stderr_path + ".result";
  std::vector<std::string> starter = {"/proc/self/exe", kMeasureChildOption, result_path};
  starter.insert(starter.end(), argv.begin(), argv.end());
  std::vector<char *> args;
  // These pointers borrow from the strings in starter, which must stay unchanged until
  // posix_spawn() has returned.
  for (const std::string &arg : starter) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The command inherits both redirections from the starter.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ChildRun run;
  // Removes the result of an earlier run with the same stderr_path, which would otherwise be read
  // as this run's if the starter failed.
  std::remove(result_path.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return run;
  }
  FILE *result = std::fopen(result_path.c_str(), "r");
  if (result == nullptr) return run;
  // The order and types must match the fprintf() in MeasureChildMain().
  if (std::fscanf(result, "%d %lf %ld %ld", &run.exit_status, &run.seconds, &run.max_rss_kib,
                  &run.peak_anon_kib) != 4) {
    run.exit_status = -1;
  }
  std::fclose(result);
  return run;
}

namespace {

// How often the starter samples its child's memory. The starter shares the
// child's CPU: one sample takes some microseconds.
constexpr useconds_t kAnonSampleMicros = 4000;

// The "RssAnon" of a /proc status file, in KiB; 0 when it cannot be read.
long AnonymousKib(const std::string &status_path) {
  FILE *file = std::fopen(status_path.c_str(), "r");
  if (file == nullptr) return 0;
  long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::sscanf(line, "RssAnon: %ld", &kib) == 1) break;
  }
  std::fclose(file);
  return kib;
}

}  // namespace

// Exit code 2 means that the starter itself failed. The command's own exit status travels only in
// the result file.
int MeasureChildMain(int argc, char **argv) {
  if (argc < 4) return 2;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    execv(argv[3], argv + 3);
    // Reached only when execv() fails; 127 then appears as the command's exit status. _exit()
    // skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  long peak_anon_kib = 0;
  int status = 0;
  struct rusage usage = {};
  for (;;) {
    // Returns 0 while the child still runs, which leads to another sample. The end is noticed only
    // after the current sleep, so the measured seconds can run over by about one sampling
    // interval.
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return 2;
    peak_anon_kib = std::max(peak_anon_kib, AnonymousKib(status_path));
    usleep(kAnonSampleMicros);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  FILE *result = std::fopen(argv[2], "w");
  if (result == nullptr) return 2;
  std::fprintf(result, "%d %.9f %ld %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds,
               usage.ru_maxrss, peak_anon_kib);
  return std::fclose(result) == 0 ? 0 : 2;
}

std::string Format(const char *format, ...) {
  // Longer results are cut to 511 characters.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

namespace {

// Keeps about three significant digits: 123.4 prints as 123, 12.34 as 12.3 and 1.234 as 1.23.
std::string Number(double value, const char *unit) {
  if (value >= 100) return Format("%.0f %s", value, unit);
  if (value >= 10) return Format("%.1f %s", value, unit);
  return Format("%.2f %s", value, unit);
}

}  // namespace

// A measured 2 against a limit of 3 is met with a 1.50x margin; 4 against 3 is missed by 33%. A
// measured 0 is met without a margin, which avoids dividing by zero.
void Report::AtMost(const std::string &figure, double measured, double limit, const char *unit) {
  const bool met = measured <= limit;
  missed_ += met ? 0 : 1;
  const double margin = measured > 0 ? limit / measured : 0;
  rows_.push_back({figure, Number(measured, unit), "<= " + Number(limit, unit),
                   met ? (measured > 0 ? Format("met, %.2fx margin", margin) : "met")
                       : Format("MISSED by %.0f%%", (measured / limit - 1) * 100)});
}

// The ratio is turned round from AtMost(): 500 against 400 gives a 1.25x margin, 300 against 400 a
// miss by 25%.
void Report::AtLeast(const std::string &figure, double measured, double limit, const char *unit) {
  const bool met = measured >= limit;
  missed_ += met ? 0 : 1;
  rows_.push_back({figure, Number(measured, unit), ">= " + Number(limit, unit),
                   met ? Format("met, %.2fx margin", measured / limit)
                       : Format("MISSED by %.0f%%", (1 - measured / limit) * 100)});
}

void Report::Info(const std::string &figure, double measured, const char *unit) {
  rows_.push_back({figure, Number(measured, unit), "-", "-"});
}

void Report::Failed(const std::string &figure, const std::string &why) {
  // Counted apart from missed targets, since AnyFailed() looks at this count alone.
  ++failed_;
  rows_.push_back({figure, "-", "-", "FAILED: " + why});
}

void Report::NotMeasured(const std::string &figure, const std::string &why) {
  rows_.push_back({figure, "-", "-", "not measured: " + why});
}

void Report::Check(const std::string &figure, bool ok, const std::string &what) {
  missed_ += ok ? 0 : 1;
  rows_.push_back({figure, what, "same", ok ? "met" : "MISSED"});
}

void Report::Print() const {
  // The starting widths are the lengths of the headings "figure", "measured" and "target"; longer
  // cells widen them.
  size_t widths[3] = {6, 8, 6};
  for (const Row &row : rows_) {
    widths[0] = std::max(widths[0], row.figure.size());
    widths[1] = std::max(widths[1], row.measured.size());
    widths[2] = std::max(widths[2], row.target.size());
  }
  const auto line = [&](const std::string &a, const std::string &b, const std::string &c,
                        const std::string &d) {
    std::printf("%-*s  %*s  %-*s  %s\n", static_cast<int>(widths[0]), a.c_str(),
                static_cast<int>(widths[1]), b.c_str(), static_cast<int>(widths[2]), c.c_str(),
                d.c_str());
  };
  line("figure", "measured", "target", "verdict");
  line(std::string(widths[0], '-'), std::string(widths[1], '-'), std::string(widths[2], '-'),
       "-------");
  for (const Row &row : rows_) line(row.figure, row.measured, row.target, row.verdict);
  // Failures take precedence: when there are some, the number of missed targets is not printed.
  if (failed_ > 0) {
    std::printf("\n%d figure(s) could not be measured\n", failed_);
  } else if (missed_ > 0) {
    std::printf("\n%d target(s) missed\n", missed_);
  } else {
    std::printf("\nall targets met\n");
  }
}

}  // namespace vemra_bench
