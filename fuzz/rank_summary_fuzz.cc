// Rank summaries on arbitrary bytes, read both as a summary and as the dump
// a summary is made from.
//
// As a summary: a refused document says why; the same bytes gzip-compressed,
// or in a file, read the same; an accepted summary written again reads back
// as itself, and the profile it stands for is analysed by the core into its
// own gap matrix.
//
// As a dump (a CSV profile): when the core analyses it, its summary, written
// plain and gzip-compressed and read back, stands for a profile that the
// core analyses exactly as the dump: the same estimates, gap matrix,
// deviations and warnings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/profiling_analysis.h"
#include "tools/inputs/decompress.h"
#include "tools/inputs/rank_summary.h"
#include "tools/report/rank_summary_out.h"
#include "tools/run/ranks.h"

namespace {

using vemra::tools::Profile;
using vemra::tools::RankSummary;

// Everything a summary holds, as text.
std::string Describe(const RankSummary &s) {
  std::string out = s.toolVersion + "|" + s.source.name + "|" +
                    (s.source.size ? std::to_string(*s.source.size) : "-") + "|" + s.source.sha256 +
                    "|" + std::to_string(s.source.pieceBytes) + "|" + s.label + "|" +
                    (s.timeUnit ? vemra::tools::TimeUnitName(*s.timeUnit) : "-") + "|" +
                    s.modelName + "|" + std::to_string(s.skippedEvents) + "\n";
  const auto numbers = [&out](const std::vector<uint64_t> &values) {
    for (const uint64_t value : values) out += std::to_string(value) + ",";
    out += "\n";
  };
  numbers(s.loopNumbers);
  numbers(s.taskCounts);
  for (const std::string &name : s.opNames) out += name + "\x1f";
  out += "\n";
  for (const auto &row : s.gaps) numbers(row);
  return out;
}

struct Read {
  bool ok;
  std::string text;  // Describe() or the error
};

Read Parse(const std::string &bytes) {
  RankSummary summary;
  std::string error;
  if (vemra::tools::ParseRankSummary(bytes.data(), bytes.size(), &summary, &error)) {
    return {true, Describe(summary)};
  }
  if (error.empty()) vemra_fuzz::Fail("a summary refused without a reason");
  return {false, error};
}

void Same(const Read &a, const Read &b, const char *what) {
  if (a.ok != b.ok || a.text != b.text) {
    vemra_fuzz::Fail("%s: \"%s\" against \"%s\"", what, a.text.c_str(), b.text.c_str());
  }
}

struct Analysis {
  int ret;
  std::vector<BPTimeInfo> times;
  vemra::AnalysisDetail detail;
};

Analysis Analyse(const Profile &profile) {
  Analysis analysis;
  analysis.ret = vemra::GetBPTimeFromProfiling(vemra::tools::TasksOf(profile), analysis.times,
                                               &analysis.detail);
  return analysis;
}

void SameAnalysis(const Analysis &a, const Analysis &b) {
  if (a.ret != b.ret)
    vemra_fuzz::Fail("the summary's profile analyses with %d, the dump %d", a.ret, b.ret);
  if (a.times.size() != b.times.size()) vemra_fuzz::Fail("estimates of another count");
  for (size_t j = 0; j < a.times.size(); ++j) {
    if (a.times[j].opName != b.times[j].opName || a.times[j].time != b.times[j].time) {
      vemra_fuzz::Fail("the estimate of position %zu differs", j);
    }
  }
  if (a.detail.gaps != b.detail.gaps) vemra_fuzz::Fail("the gap matrices differ");
  if (a.detail.deviation != b.detail.deviation) vemra_fuzz::Fail("the deviations differ");
  if (a.detail.unsteady != b.detail.unsteady) vemra_fuzz::Fail("the warnings differ");
}

void AsSummary(const std::string &bytes, const vemra_fuzz::ScratchFile &file) {
  const Read plain = Parse(bytes);
  file.Write(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  {
    RankSummary summary;
    std::string error;
    const bool ok = vemra::tools::ReadRankSummary(file.path(), &summary, &error);
    Same(plain, {ok, ok ? Describe(summary) : error}, "file and memory disagree");
  }
  if (!vemra::tools::IsGzip(bytes.data(), bytes.size())) {
    std::string compressed, error;
    if (!vemra::tools::GzipText(bytes, &compressed, &error))
      vemra_fuzz::Fail("gzip: %s", error.c_str());
    Same(plain, Parse(compressed), "gzip and plain disagree");
  }
  if (!plain.ok) return;
  RankSummary summary;
  std::string error;
  vemra::tools::ParseRankSummary(bytes.data(), bytes.size(), &summary, &error);
  std::string text;
  if (vemra::tools::RankSummaryText(summary, &text, &error)) {
    Same(plain, Parse(text), "a summary written again reads otherwise");
  }
  Profile profile;
  vemra::tools::ProfileOfSummary(summary, &profile);
  const Analysis analysis = Analyse(profile);
  if (analysis.ret == TUNE_OK && analysis.detail.gaps != summary.gaps) {
    vemra_fuzz::Fail("the summary's profile analyses into another gap matrix");
  }
}

void AsDump(const std::string &bytes) {
  Profile dump;
  vemra::tools::ProfileError profile_error;
  if (!vemra::tools::ParseProfile(bytes.data(), bytes.size(), "dump.csv", {}, &dump,
                                  &profile_error) ||
      dump.loops.empty()) {
    return;
  }
  const Analysis expected = Analyse(dump);
  if (expected.ret != TUNE_OK) return;
  RankSummary summary;
  if (vemra::tools::SummarizeProfile(dump, &summary) != TUNE_OK) {
    vemra_fuzz::Fail("a dump the core analyses cannot be summarised");
  }
  summary.toolVersion = "fuzz";
  summary.source = {"dump.csv", bytes.size(), std::string(64, '0')};
  for (const char *name : {"rank.json", "rank.json.gz"}) {
    std::string file_bytes, error;
    if (!vemra::tools::RankSummaryFile(name, summary, &file_bytes, &error)) return;  // not UTF-8
    RankSummary read;
    if (!vemra::tools::ParseRankSummary(file_bytes.data(), file_bytes.size(), &read, &error)) {
      vemra_fuzz::Fail("the summary %s of a dump is refused: %s", name, error.c_str());
    }
    if (Describe(read) != Describe(summary)) vemra_fuzz::Fail("%s reads back otherwise", name);
    Profile rebuilt;
    vemra::tools::ProfileOfSummary(read, &rebuilt);
    if (rebuilt.loopNumbers != dump.loopNumbers) vemra_fuzz::Fail("the loops differ");
    SameAnalysis(Analyse(rebuilt), expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const vemra_fuzz::ScratchFile file("rank.json");
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  AsSummary(bytes, file);
  AsDump(bytes);
  return 0;
}
