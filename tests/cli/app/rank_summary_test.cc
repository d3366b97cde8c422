// Rank summaries: the document written and read back, the profile it stands
// for analysed as the dump it came from, and every bad form refused.
#include "tools/inputs/rank_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "src/profiling_analysis.h"
#include "tests/cli/app/gap_profile.h"
#include "tests/support/temp_dir.h"
#include "tools/inputs/decompress.h"
#include "tools/inputs/pytorch_trace.h"
#include "tools/inputs/pytorch_trace.h"
#include "tools/report/rank_summary_out.h"
#include "tools/run/ranks.h"

namespace {

using ::testing::HasSubstr;
using vemra::tools::ParseRankSummary;
using vemra::tools::Profile;
using vemra::tools::ProfileOfSummary;
using vemra::tools::RankSummary;
using vemra::tools::RankSummaryFile;
using vemra::tools::RankSummaryText;
using vemra::tools::SummarizeProfile;

// Jittered gaps over `loops` loops: unsteady positions, equal values among
// the three largest, a start stamp near 2^62.
Profile JitteredProfile(size_t loops, size_t gradients, unsigned seed) {
  std::mt19937_64 random(seed);
  std::vector<std::vector<uint64_t>> gaps(loops);
  for (size_t l = 0; l < loops; ++l) {
    gaps[l].push_back((uint64_t{1} << 62) + l * 1000003);
    for (size_t m = 1; m < gradients; ++m)
      gaps[l].push_back(100 * m + random() % (m % 3 ? 7 : 400));
  }
  Profile profile;
  profile.loops = vemra_test::LoopsFromGaps(gaps);
  for (size_t l = 0; l < loops; ++l) profile.loopNumbers.push_back(10 * l + 3);
  profile.writtenIn = vemra::tools::TimeUnit::kNanosecond;
  profile.skipped.noDuration = 7;
  return profile;
}

// SummarizeProfile derives the fields that come from the profile. Version, source and label are
// not in a profile, so they are set afterwards by hand. The quotes in the source name make the
// writer escape them.
RankSummary SummaryOf(const Profile &profile) {
  RankSummary summary;
  EXPECT_EQ(SummarizeProfile(profile, &summary), TUNE_OK);
  summary.toolVersion = "1.2.3";
  summary.source = {"rank \"7\".csv", 123456, std::string(64, 'a')};
  summary.label = "node3/gpu1";
  return summary;
}

// Takes plain or gzip bytes alike. A failed parse is recorded with its reason but does not stop
// the caller, since ASSERT cannot be used in a function that returns a value.
RankSummary Parsed(const std::string &text) {
  RankSummary summary;
  std::string error;
  EXPECT_TRUE(ParseRankSummary(text.data(), text.size(), &summary, &error)) << error;
  return summary;
}

// Compares field by field so that a failure names the member that was lost. A field added to the
// summary has to be added here too, or its round trip goes unchecked.
void ExpectSameSummary(const RankSummary &a, const RankSummary &b) {
  EXPECT_EQ(a.toolVersion, b.toolVersion);
  EXPECT_EQ(a.source.name, b.source.name);
  EXPECT_EQ(a.source.size, b.source.size);
  EXPECT_EQ(a.source.sha256, b.source.sha256);
  EXPECT_EQ(a.source.pieceBytes, b.source.pieceBytes);
  EXPECT_EQ(a.label, b.label);
  EXPECT_EQ(a.timeUnit, b.timeUnit);
  EXPECT_EQ(a.modelName, b.modelName);
  EXPECT_EQ(a.loopNumbers, b.loopNumbers);
  EXPECT_EQ(a.taskCounts, b.taskCounts);
  EXPECT_EQ(a.skippedEvents, b.skippedEvents);
  EXPECT_EQ(a.opNames, b.opNames);
  EXPECT_EQ(a.gaps, b.gaps);
}

// The summary's profile is analysed by the core exactly as the dump: the
// same gap matrix, estimates, deviations and warnings.
TEST(RankSummaryTest, TheSummarysProfileAnalysesAsTheDump) {
  const Profile dump = JitteredProfile(30, 150, 1);
  const RankSummary summary = SummaryOf(dump);
  std::string text, error;
  ASSERT_TRUE(RankSummaryText(summary, &text, &error)) << error;
  const RankSummary read = Parsed(text);
  ExpectSameSummary(summary, read);

  Profile rebuilt;
  ProfileOfSummary(read, &rebuilt);
  EXPECT_EQ(rebuilt.loopNumbers, dump.loopNumbers);
  EXPECT_EQ(rebuilt.HeldIn(), dump.HeldIn());
  EXPECT_EQ(rebuilt.skipped.Total(), dump.skipped.Total());
  // Each loop's task count in the dump: redirect tasks and the compute tasks
  // between them.
  for (size_t l = 0; l < dump.loops.size(); ++l) {
    EXPECT_EQ(rebuilt.taskCounts[l], dump.loops[l].size()) << l;
  }
  std::vector<BPTimeInfo> dump_times, rebuilt_times;
  vemra::AnalysisDetail dump_detail, rebuilt_detail;
  ASSERT_EQ(vemra::GetBPTimeFromProfiling(dump.loops, dump_times, &dump_detail), TUNE_OK);
  ASSERT_EQ(
      vemra::GetBPTimeFromProfiling(vemra::tools::TasksOf(rebuilt), rebuilt_times, &rebuilt_detail),
      TUNE_OK);
  ASSERT_EQ(rebuilt_times.size(), dump_times.size());
  for (size_t j = 0; j < dump_times.size(); ++j) {
    EXPECT_EQ(rebuilt_times[j].opName, dump_times[j].opName) << j;
    EXPECT_EQ(rebuilt_times[j].time, dump_times[j].time) << j;
  }
  EXPECT_EQ(rebuilt_detail.gaps, dump_detail.gaps);
  EXPECT_EQ(rebuilt_detail.deviation, dump_detail.deviation);
  EXPECT_EQ(rebuilt_detail.unsteady, dump_detail.unsteady);
}

TEST(RankSummaryTest, NullsAndGzipReadBack) {
  RankSummary summary = SummaryOf(JitteredProfile(4, 3, 2));
  summary.source = {"-", std::nullopt, ""};
  summary.label.clear();
  summary.timeUnit.reset();
  std::string bytes, error;
  ASSERT_TRUE(RankSummaryFile("r.json", summary, &bytes, &error)) << error;
  EXPECT_THAT(bytes, HasSubstr("\"source\": {\"name\": \"-\", \"size\": null, \"sha256\": null}"));
  EXPECT_THAT(bytes, HasSubstr("\"label\": null,\n  \"time_unit\": null,"));
  ExpectSameSummary(summary, Parsed(bytes));
  // A large dump named by the digest of its pieces.
  summary.source = {"big.csv", uint64_t{5} << 30, std::string(64, 'b'), uint64_t{32} << 20};
  ASSERT_TRUE(RankSummaryFile("r.json", summary, &bytes, &error)) << error;
  EXPECT_THAT(bytes, HasSubstr("\"sha256\": null, \"sha256_pieces\": \"bbbb"));
  ExpectSameSummary(summary, Parsed(bytes));
  if (!vemra::tools::GzipSupported()) GTEST_SKIP() << "built without zlib";
  ASSERT_TRUE(RankSummaryFile("r.json.gz", summary, &bytes, &error)) << error;
  EXPECT_TRUE(vemra::tools::IsGzip(bytes.data(), bytes.size()));
  ExpectSameSummary(summary, Parsed(bytes));
}

TEST(RankSummaryTest, TheSourceIsDescribedByItsSizeAndSha256) {
  vemra_test::TempDir dir;
  vemra::tools::SummarySource source;
  std::string error;
  ASSERT_TRUE(vemra::tools::DescribeSource(dir.Write("dump.csv", "abc"), 1, &source, &error))
      << error;
  EXPECT_EQ(source.size, 3u);
  // The published SHA-256 test vector for "abc".
  EXPECT_EQ(source.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A device (as a pipe) was read once: it has neither.
  ASSERT_TRUE(vemra::tools::DescribeSource("/dev/null", 1, &source, &error)) << error;
  // `source` still holds the 3 bytes and the digest of dump.csv, so this also checks that
  // DescribeSource clears old values.
  EXPECT_EQ(source.size, std::nullopt);
  EXPECT_EQ(source.sha256, "");
  EXPECT_FALSE(vemra::tools::DescribeSource(dir.Path("missing"), 1, &source, &error));
}

TEST(RankSummaryTest, TextsThatAreNotUtf8AreNotWritten) {
  RankSummary summary = SummaryOf(JitteredProfile(4, 3, 3));
  // The byte 0xff cannot occur in UTF-8, and JSON text has to be UTF-8, so the writer refuses the
  // name instead of altering it.
  summary.opNames[1] = "grad\xff";
  std::string text, error;
  EXPECT_FALSE(RankSummaryText(summary, &text, &error));
  EXPECT_THAT(error, HasSubstr("the op name \"grad\xff\" is not UTF-8 text"));
}

// A PyTorch export's reading travels with its summary: read back whole, and
// a member of another shape is refused.
TEST(RankSummaryTest, APytorchRunReadsBackAndBadOnesAreRefused) {
  RankSummary summary = SummaryOf(JitteredProfile(4, 3, 4));
  auto run = std::make_shared<vemra::tools::PytorchRun>();
  run->loopSpan = "ProfilerStep#*";
  run->redirect = "torch::autograd::AccumulateGrad";
  run->defaults = {"--loop-span \"ProfilerStep#*\""};
  run->shapes = true;
  run->gradients = {{"a", "float32", 4, true}, {"b", "", 0, false}, {"c", "bfloat16", 2, true}};
  run->readyLoops = {3, 13};
  run->readyEnds = {{1, 2, 3}, {4, 5, 6}};
  run->comm.allReduceEvent = "gloo:all_reduce";
  run->comm.channels = 2;
  vemra::tools::MeasuredLoop loop;
  loop.loop = 13;
  loop.backwardStart = 10;
  loop.backwardEnd = 100;
  vemra::tools::MeasuredAllReduce all_reduce;
  all_reduce.start = 20;
  all_reduce.end = 150;
  all_reduce.channel = "CPU functions/2";
  all_reduce.channelIndex = 1;
  all_reduce.bytes = 6;
  all_reduce.launch = 15;
  all_reduce.positions = {0, 1, 2};
  loop.allReduces.push_back(all_reduce);
  run->comm.loops.push_back(loop);
  summary.pytorch = run;
  std::string good, error;
  ASSERT_TRUE(RankSummaryText(summary, &good, &error)) << error;
  const RankSummary back = Parsed(good);
  ASSERT_NE(back.pytorch, nullptr);
  const vemra::tools::PytorchRun &read = *back.pytorch;
  EXPECT_EQ(read.defaults, run->defaults);
  EXPECT_TRUE(read.shapes);
  EXPECT_FALSE(read.markers);
  EXPECT_EQ(read.gradients[2].dataType, "bfloat16");
  EXPECT_FALSE(read.gradients[1].sized);
  EXPECT_EQ(read.readyEnds, run->readyEnds);
  ASSERT_EQ(read.comm.loops.size(), 1u);
  const vemra::tools::MeasuredLoop &measured = read.comm.loops[0];
  EXPECT_EQ(measured.allReduces[0].positions, all_reduce.positions);
  EXPECT_EQ(measured.allReduces[0].launch, 15u);
  EXPECT_EQ(measured.exposed, 50u);  // worked out again from the stamps
  EXPECT_TRUE(measured.allReduces[0].duringBackward);

  const auto replaced = [&good](const std::string &from, const std::string &to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::pair<std::string, std::string> cases[] = {
      {replaced("[0, 1, 2]]", "[0, 1, 3]]"), "names position 3 of 3 gradients"},
      {replaced("[\"b\", null, null], ", ""), "has 2 gradients for 3 op names"},
      {replaced("[[1, 2, 3], ", "["), "has 1 rows for 2 ready loops"},
      {replaced("\"shapes\": true", "\"shapes\": 1"),
       "\"pytorch\".\"shapes\" is not true or false"},
      {replaced("15, [0", "[0"), "has 6 values, not 7"},
  };
  for (const auto &[text, expected] : cases) {
    RankSummary bad;
    std::string why;
    EXPECT_FALSE(ParseRankSummary(text.data(), text.size(), &bad, &why)) << expected;
    EXPECT_THAT(why, HasSubstr(expected));
  }
}

// Each bad form is refused with what is wrong.
TEST(RankSummaryTest, BadSummariesSayWhatIsWrong) {
  RankSummary small = SummaryOf(JitteredProfile(4, 3, 4));
  // Small fixed gaps replace the random ones so the cases can find them in the text. In each row
  // the first value is the start stamp and the other two are gaps; the loop numbers stay 3, 13,
  // 23, 33.
  small.gaps = {{5, 1, 2}, {6, 1, 2}, {7, 1, 2}, {8, 1, 2}};
  std::string good, error;
  ASSERT_TRUE(RankSummaryText(small, &good, &error));
  // Changes only the first match in a copy of the good text. If `from` is absent, the expectation
  // reports it and the replace then throws out_of_range, so a change in the writer's layout shows
  // up here first.
  const auto replaced = [&good](const std::string &from, const std::string &to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Spans the first two rows with the line break and indent between them. Replacing both by one
  // row therefore leaves 3 rows for 4 loops.
  const std::string gaps = "[5, 1, 2],\n    [6, 1, 2]";
  struct Case {
    std::string text;
    std::string error;
  };
  // The numeric cases sit on the 64-bit edge: 18446744073709551616 is 2^64 and does not fit, while
  // 18446744073709551615 fits but overflows once the gap of 1 is added. In the task count cases,
  // "[2, " makes five values out of four, and the member "x" takes over the old list so that the
  // replaced one still has four.
  const Case cases[] = {
      {good.substr(0, good.size() / 2), "truncated: the document ends at byte"},
      {"", "empty"},
      {"loop,model_name\n1,2\n", "not a rank summary: it does not start with a JSON object"},
      {R"({"traceEvents": []})", "not a rank summary: a summary is a JSON object with \"format\""},
      {replaced("\"schema_version\": 1", "\"schema_version\": 2"),
       "schema version 2; this vemra-tune reads version 1"},
      {replaced(gaps, "[5, 1],\n    [6, 1, 2]"),
       "row 0 (loop 3) has 2 values for 3 op names; it must be 4 loops x 3 gradients"},
      {replaced(gaps, "[6, 1, 2]"), "the gap matrix has 3 rows for 4 loop numbers"},
      {replaced(gaps, "[5, 18446744073709551616, 2],\n    [6, 1, 2]"),
       "the number 18446744073709551616 at byte"},
      {replaced(gaps, "[5, 1, -2],\n    [6, 1, 2]"), "\"gaps\"[0][2] is negative"},
      {replaced(gaps, "[5, 1, 2.5],\n    [6, 1, 2]"),
       "\"gaps\"[0][2] is not an unsigned integer of at most 64 bits"},
      {replaced(gaps, "[18446744073709551615, 1, 2],\n    [6, 1, 2]"),
       "the gaps of loop 3 add up to a stamp beyond 64 bits"},
      {replaced("[3, 13, 23, 33]", "[3, 13, 13, 33]"),
       "\"loop_numbers\" are not in increasing order: 13 follows 13"},
      {replaced("\"time_unit\": \"ns\"", "\"time_unit\": \"us\""), "\"time_unit\" is \"us\""},
      {replaced("\"task_counts\": [", "\"task_counts\": [2, "),
       "\"task_counts\" has 5 values for 4 loop numbers"},
      {replaced("\"task_counts\": [", "\"task_counts\": [2, 9, 9, 9], \"x\": ["),
       "\"task_counts\"[0] is 2, fewer than the loop's 3 redirect tasks"},
      {replaced("\"model_name\"", "\"model\""), "the member \"model_name\" is missing"},
      {replaced("\"skipped_events\": 7", "\"skipped_events\": \"7\""),
       "\"skipped_events\" is not an unsigned integer"},
  };
  for (const Case &c : cases) {
    RankSummary summary;
    std::string why;
    EXPECT_FALSE(ParseRankSummary(c.text.data(), c.text.size(), &summary, &why)) << c.error;
    EXPECT_THAT(why, HasSubstr(c.error));
  }
  if (!vemra::tools::GzipSupported()) return;
  std::string compressed;
  ASSERT_TRUE(RankSummaryFile("r.json.gz", small, &compressed, &error));
  // A gzip file ends in 8 bytes of checksum and length, so dropping 10 also cuts into the
  // compressed data itself.
  compressed.resize(compressed.size() - 10);
  RankSummary summary;
  EXPECT_FALSE(ParseRankSummary(compressed.data(), compressed.size(), &summary, &error));
  EXPECT_THAT(error, HasSubstr("truncated: "));
}

}  // namespace
