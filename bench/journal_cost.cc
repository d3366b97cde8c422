#include "bench/journal_cost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/workloads.h"

namespace vemra_bench {
namespace {

constexpr size_t kEntries = 4000;
constexpr size_t kGradients = 10;
constexpr size_t kKeep = 100;  // the default --history-keep

// Writes the file and syncs it: the journal a tuning finds was synced by
// the tunings that wrote it, so its fsync flushes its own append only.
void WriteSynced(const std::string &path, const std::string &text) {
  WriteWholeFile(path, text);
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

std::string ReadWhole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `count` copies of the record line `record` (which holds "id":1), ids 1 to
// count, each confirmed.
std::string JournalOf(const std::string &record, size_t count) {
  const std::string first = "{\"id\":1,";
  std::string text;
  text.reserve(count * (record.size() + 16));
  for (size_t id = 1; id <= count; ++id) {
    text += "{\"id\":" + std::to_string(id) + ",";
    text.append(record, first.size(), std::string::npos);
    text += "{\"commit\":" + std::to_string(id) + "}\n";
  }
  return text;
}

// The id of the journal's last record line.
std::string LastId(const std::string &journal) {
  size_t at = journal.rfind("{\"id\":");
  if (at == std::string::npos) return "none";
  at += 6;
  return journal.substr(at, journal.find(',', at) - at);
}

struct Runs {
  std::vector<double> seconds;
  long max_rss_kib = 0;
  void Add(const ChildRun &child) {
    seconds.push_back(child.seconds);
    max_rss_kib = std::max(max_rss_kib, child.max_rss_kib);
  }
};

}  // namespace

void MeasureJournalCost(Report &report, const std::string &tool, int runs) {
  const char *figure = "tuning with a full journal / with none (4,000 entries)";
  if (tool.empty()) {
    report.Failed(figure, "vemra-tune was not built");
    return;
  }
  const ProfileShape shape = {10, 100, 100 / kGradients};
  const ProfileSource source(shape);
  TempDirectory dir;
  const TuningDirectories dirs = MakeTuningDirectories(dir.path(), source);
  const std::string &work = dirs.work;
  const std::string &bank = dirs.bank;
  const std::string profile = dir.File("profile.csv");
  WriteProfileDump(source, profile);
  const std::string &fusion_file = dirs.fusion_file;
  const std::string journal = bank + "/" + kSocVersion + "_gradient_fusion.history.jsonl";
  // Every entry measured, with arrays other than the profile's: a retune
  // patches them all and writes.
  const std::string fusion_text = FusionLibraryText(kEntries, kEntries + 1, kGradients);
  const std::vector<std::string> tune = {tool,        "--profile",   profile,  "--work-dir",
                                         work,        "--tune-bank", bank,     "--soc-version",
                                         kSocVersion, "--retune",    "--quiet"};
  const std::string errors = dir.File("stderr.txt");
  const auto run = [&](const std::string *journal_text) {
    WriteSynced(fusion_file, fusion_text);
    unlink(journal.c_str());
    if (journal_text != nullptr) WriteSynced(journal, *journal_text);
    return RunChild(tune, errors);
  };

  // One record of this tuning, as the tool writes it.
  if (run(nullptr).exit_status != 0) {
    report.Failed(figure, "vemra-tune could not tune the bank (see its stderr)");
    return;
  }
  const std::string written = ReadWhole(journal);
  const size_t line_end = written.find('\n');
  if (written.compare(0, 8, "{\"id\":1,") != 0 || line_end == std::string::npos) {
    report.Failed(figure, "the tuning recorded no record 1");
    return;
  }
  const std::string record = written.substr(0, line_end + 1);
  const std::string full = JournalOf(record, kKeep);
  const std::string trimmed = JournalOf(record, 2 * kKeep - 1);

  Runs none, with_full, with_trim;
  for (int r = 0; r <= runs; ++r) {  // run 0 warms the page cache
    const ChildRun empty_run = run(nullptr);
    const ChildRun full_run = run(&full);
    if (empty_run.exit_status != 0 || full_run.exit_status != 0) {
      report.Failed(figure, "vemra-tune failed (see its stderr)");
      return;
    }
    if (LastId(ReadWhole(journal)) != std::to_string(kKeep + 1)) {
      report.Failed(figure, "the tuning with a full journal did not record itself as #101");
      return;
    }
    if (r == 0) continue;
    none.Add(empty_run);
    with_full.Add(full_run);
  }
  for (int r = 0; r < runs; ++r) {
    const ChildRun trim_run = run(&trimmed);
    if (trim_run.exit_status != 0) {
      report.Failed(figure, "vemra-tune failed on the journal to trim (see its stderr)");
      return;
    }
    with_trim.Add(trim_run);
  }
  const std::string after_trim = ReadWhole(journal);
  const size_t kept = std::count(after_trim.begin(), after_trim.end(), '\n') / 2;

  WriteWholeFile(journal, full);
  Runs history;
  for (int r = 0; r <= runs; ++r) {
    const ChildRun child =
        RunChild({tool, "--history", "--tune-bank", bank, "--soc-version", kSocVersion}, errors);
    if (child.exit_status != 0) {
      report.Failed("--history on the full journal", "vemra-tune --history failed");
      return;
    }
    if (r > 0) history.Add(child);
  }

  std::printf(
      "  journal: one record %.0f KB (%zu entries of %zu gradients), full journal %.1f MB "
      "(%zu records); tuning %.0f ms / %.1f MiB with none, %.0f ms / %.1f MiB with the full "
      "journal, %.0f ms / %.1f MiB trimming %zu records to %zu; --history %.0f ms / %.1f MiB\n",
      record.size() / 1e3, kEntries, kGradients, full.size() / 1e6, kKeep,
      Median(none.seconds) * 1e3, none.max_rss_kib / 1024.0, Median(with_full.seconds) * 1e3,
      with_full.max_rss_kib / 1024.0, Median(with_trim.seconds) * 1e3,
      with_trim.max_rss_kib / 1024.0, 2 * kKeep, kept, Median(history.seconds) * 1e3,
      history.max_rss_kib / 1024.0);
  report.AtMost(figure, Median(with_full.seconds) / Median(none.seconds), 1.25, "x");
  report.AtMost("tuning peak memory, full journal / none",
                static_cast<double>(with_full.max_rss_kib) / none.max_rss_kib, 1.25, "x");
  // One tuning in every kKeep trims; its time spreads over them.
  report.Info("tuning that trims the journal / none",
              Median(with_trim.seconds) / Median(none.seconds), "x");
  report.AtMost("tuning that trims the journal, peak memory / none",
                static_cast<double>(with_trim.max_rss_kib) / none.max_rss_kib, 1.25, "x");
  report.Check("journal trimmed to --history-keep", kept == kKeep,
               Format("%zu records kept", kept));
  report.AtMost("--history on the full journal, peak memory", history.max_rss_kib / 1024.0, 64,
                "MiB");
}

}  // namespace vemra_bench
