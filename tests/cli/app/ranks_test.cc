// Several ranks: each profile analysed alone by the core, compared gradient
// by gradient, the slowest chosen to tune the bank, stragglers named.
#include "tools/run/ranks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "tests/cli/app/gap_profile.h"
#include "tests/support/log_capture.h"
#include "tools/report/words.h"

namespace {

using vemra::tools::CompareRanks;
using vemra::tools::Diagnosis;
using vemra::tools::LoopList;
using vemra::tools::Profile;
using vemra::tools::RankAnalysis;
using vemra::tools::RankComparison;
using vemra::tools::RankRun;

// GoogleTest builds a new fixture for each test, so a run never carries ranks from one test to the
// next. Within one test, though, every call of Analyse adds to the same run_.
class RanksTest : public ::testing::Test {
 protected:
  // The log capture is one object shared by all tests; lines left by an earlier test would satisfy
  // the check that the core logged something.
  void SetUp() override { vemra_test::LogCapture::Get().Reset(); }

  // Adds the profiles as rank files a.csv, b.csv, ... until one fails.
  bool Analyse(const std::vector<LoopList> &profiles) {
    for (size_t r = 0; r < profiles.size(); ++r) {
      Profile profile;
      profile.loops = profiles[r];
      // Each rank numbers its loops from 1, so ranks with the same loop count agree on loop
      // numbers and can differ only in what the test varies.
      for (size_t l = 0; l < profile.loops.size(); ++l) profile.loopNumbers.push_back(l + 1);
      if (!run_.Add(std::string(1, static_cast<char>('a' + r)) + ".csv", &profile, &diagnosis_)) {
        return false;
      }
    }
    // The ranks can only be compared with each other once all are in, so this comes after the last
    // Add. A false result may thus mean a refused rank or ranks that do not match; diagnosis_
    // tells which.
    return run_.CheckTogether(&diagnosis_);
  }
  const std::vector<RankAnalysis> &analyses() const { return run_.analyses(); }

  RankRun run_;
  Diagnosis diagnosis_;
};

// Six gradients of 100 ... 600 after the start stamp. Rank c is 10 % slower
// on gradients 2, 4 and 6; rank b spends 10 more on gradient 1. Totals: a
// 2100, b 2110, c 2100 + 20 + 40 + 60 = 2220; the median is b's 2110, and c
// exceeds it by 110 / 2110 = 5.2 %.
TEST_F(RanksTest, TheRankSlowerOnHalfTheGradientsIsTheStraggler) {
  // The first value is the start stamp and does not count in the total: 100 + 200 + ... + 600 =
  // 2100. The stamps differ between the ranks and the largest is b's, so a total that included
  // them would name the wrong slowest rank.
  const std::vector<uint64_t> a = {5000, 100, 200, 300, 400, 500, 600};
  const std::vector<uint64_t> b = {7000, 110, 200, 300, 400, 500, 600};
  const std::vector<uint64_t> c = {6000, 100, 220, 300, 440, 500, 660};
  // The five loops of a rank repeat the same gaps, so its estimates equal the row given and can be
  // compared exactly.
  ASSERT_TRUE(Analyse({vemra_test::LoopsFromGaps(vemra_test::SteadyGaps(5, a)),
                       vemra_test::LoopsFromGaps(vemra_test::SteadyGaps(5, b)),
                       vemra_test::LoopsFromGaps(vemra_test::SteadyGaps(5, c))}));
  ASSERT_EQ(analyses().size(), 3u);
  EXPECT_EQ(analyses()[2].file, "c.csv");
  // The slowest rank's own profile is the one kept for the tuning.
  EXPECT_EQ(run_.slowestRank(), 2u);
  EXPECT_EQ(run_.slowest().loops[0][0].taskStartTime, 6000u);  // c's start stamp

  // The threshold is in percent of the median total: 2110 plus 5 % is 2215.5, which c's 2220
  // exceeds.
  const RankComparison comparison = CompareRanks(analyses(), 5.0);
  ASSERT_EQ(comparison.ranks.size(), 3u);
  EXPECT_EQ(comparison.ranks[0].total, 2100u);
  EXPECT_EQ(comparison.ranks[1].total, 2110u);
  EXPECT_EQ(comparison.ranks[2].total, 2220u);
  EXPECT_EQ(comparison.ranks[2].estimates, c);
  EXPECT_EQ(comparison.medianTotal, 2110u);
  EXPECT_FALSE(comparison.ranks[0].straggler);
  EXPECT_FALSE(comparison.ranks[1].straggler);
  EXPECT_TRUE(comparison.ranks[2].straggler);
  EXPECT_EQ(comparison.slowest, 2u);

  struct Spread {
    uint64_t min, max;
    size_t slowest;
  };
  // Position 0 is each rank's start stamp; equal estimates name the first rank.
  const Spread expected[] = {{5000, 7000, 1}, {100, 110, 1}, {200, 220, 2}, {300, 300, 0},
                             {400, 440, 2},   {500, 500, 0}, {600, 660, 2}};
  // Seven positions: the start stamp and six gradients. The loop below relies on this size.
  ASSERT_EQ(comparison.spreads.size(), 7u);
  for (size_t j = 0; j < 7; ++j) {
    SCOPED_TRACE("position " + std::to_string(j));
    EXPECT_EQ(comparison.spreads[j].min, expected[j].min);
    EXPECT_EQ(comparison.spreads[j].max, expected[j].max);
    EXPECT_EQ(comparison.spreads[j].slowestRank, expected[j].slowest);
  }

  vemra::tools::RunReport report;
  // The report is filled from the run itself, and has to agree with the comparison made directly
  // above.
  run_.FillReport(5.0, &report);
  EXPECT_EQ(report.tunedRank, 2u);
  EXPECT_EQ(report.medianTotal, 2110u);
  ASSERT_EQ(report.ranks.size(), 3u);
  EXPECT_TRUE(report.ranks[2].straggler);
  EXPECT_EQ(report.spreads.size(), 7u);

  // 5.2 % passes a threshold of 6 %; the slowest still tunes.
  const RankComparison lenient = CompareRanks(analyses(), 6.0);
  // With 6 % the bar is 2236.6, above c's 2220. The threshold decides who is called a straggler,
  // not who is the slowest.
  EXPECT_FALSE(lenient.ranks[2].straggler);
  EXPECT_EQ(lenient.slowest, 2u);
}

TEST_F(RanksTest, StragglerThresholdIsStrictAndUsesTheLowerMedian) {
  // Two ranks: the median is the faster one's total. 105 is exactly 5 % above 100.
  std::vector<RankAnalysis> analyses(2);
  // CompareRanks needs only the estimates, so the analyses are made by hand. The first entry
  // stands at the start stamp's position and is left out, which gives totals of 100 and 105.
  analyses[0].times = {{"s", 1}, {"g", 100}};
  analyses[1].times = {{"s", 1}, {"g", 105}};
  // With an even number of ranks the lower of the two middle totals is the median. An average
  // would give 102.5, and rank 1 would then stay below 5 % even at 106.
  RankComparison comparison = CompareRanks(analyses, 5.0);
  EXPECT_EQ(comparison.medianTotal, 100u);
  EXPECT_FALSE(comparison.ranks[1].straggler);
  // One more unit makes 6 % over the median, the first whole total beyond the bar of 105.
  analyses[1].times[1].time = 106;
  comparison = CompareRanks(analyses, 5.0);
  EXPECT_TRUE(comparison.ranks[1].straggler);
  EXPECT_EQ(comparison.slowest, 1u);

  // Equal totals: the first rank is the slowest, nobody straggles.
  analyses[1].times[1].time = 100;
  // Even a threshold of 0 names nobody here, because an excess of 0 % is not greater than 0.
  comparison = CompareRanks(analyses, 0.0);
  EXPECT_EQ(comparison.slowest, 0u);
  EXPECT_FALSE(comparison.ranks[0].straggler || comparison.ranks[1].straggler);
}

TEST_F(RanksTest, DifferentGradientsNameTheFirstDifferenceAndBothFiles) {
  // Four positions named grad0 to grad3 by default. In this test's messages gradients are counted
  // from 0, so "gradient 2" is grad2.
  const auto gaps = vemra_test::SteadyGaps(4, {10, 1, 2, 3});
  const LoopList same = vemra_test::LoopsFromGaps(gaps);
  struct Case {
    std::vector<std::string> names;  // of the third rank
    size_t rows;
    std::string message;
  };
  // The three ways to differ: a name changed at the same length, one gradient too many and one too
  // few. When one list is the start of the other, the first difference lies just past the shorter
  // list's end: index 4 for the longer rank, 3 for the shorter.
  const Case cases[] = {
      {{"grad0", "grad1", "other", "grad3"},
       4,
       "the profiles a.csv and c.csv hold different gradients: gradient 2 is \"grad2\" in a.csv "
       "but \"other\" in c.csv"},
      {{"grad0", "grad1", "grad2", "grad3", "grad4"},
       5,
       "the profiles a.csv and c.csv hold different gradients: a.csv has 4, c.csv has 5; "
       "gradient 4 \"grad4\" is in c.csv only, not in a.csv"},
      {{"grad0", "grad1", "grad2"},
       3,
       "the profiles a.csv and c.csv hold different gradients: a.csv has 4, c.csv has 3; "
       "gradient 3 \"grad3\" is in a.csv only, not in c.csv"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    // One value for each name. The values themselves differ from the other ranks' too, but only
    // the names may decide the mismatch.
    std::vector<uint64_t> row(c.rows, 4);
    const LoopList third = vemra_test::LoopsFromGaps(vemra_test::SteadyGaps(4, row), c.names);
    // Without a new run the three ranks of the previous case would stay in, and the rank index and
    // file names checked below would no longer fit.
    run_ = RankRun();
    EXPECT_FALSE(Analyse({same, same, third}));
    EXPECT_EQ(diagnosis_.status, vemra::tools::kExitMismatch);
    EXPECT_EQ(diagnosis_.error, "rank_mismatch");
    EXPECT_EQ(diagnosis_.details["differs"], "gradients");
    EXPECT_EQ(diagnosis_.file, "c.csv");
    // Ranks are counted from 0 in the order they were added, so c.csv is 2.
    EXPECT_EQ(diagnosis_.details["rank"], 2);
    EXPECT_THAT(diagnosis_.message,
                ::testing::StartsWith("the profile c.csv does not belong with the other ranks, " +
                                      c.message));
  }
}

TEST_F(RanksTest, AFailedAnalysisNamesTheRankAndTheCoreCode) {
  const LoopList good = vemra_test::LoopsFromGaps(vemra_test::SteadyGaps(4, {10, 1, 2}));
  // The same gaps as `good` with one loop fewer: the core accepts four loops and refuses three.
  const LoopList three_loops = vemra_test::LoopsFromGaps(vemra_test::SteadyGaps(3, {10, 1, 2}));
  EXPECT_FALSE(Analyse({good, three_loops, good}));
  EXPECT_EQ(diagnosis_.error, "library_refused");
  EXPECT_EQ(diagnosis_.file, "b.csv");
  EXPECT_EQ(diagnosis_.details["rank"], 1);
  // The core's own status is passed on in the details, while the error name only says that the
  // library refused.
  EXPECT_EQ(diagnosis_.details["code"], TUNE_ERR_INVALID);
  EXPECT_EQ(analyses().size(), 1u);  // the failed one is not kept, the third not analysed
  EXPECT_FALSE(vemra_test::LogCapture::Get().lines().empty());  // the core's own lines
}

}  // namespace

namespace {

// A rank's profile: loops numbered `first`, `first` + 1, ..., of `model`,
// with gradients `names` (grad0 ... by default).
Profile RankProfile(size_t loops, uint64_t first, const std::string &model,
                    const std::vector<std::string> &names, uint64_t slower = 0) {
  Profile profile;
  profile.loops =
      vemra_test::LoopsFromGaps(vemra_test::SteadyGaps(loops, {10, 100 + slower, 200}), names);
  for (auto &loop : profile.loops) {
    // The model name is carried by the tasks, not by the profile, so each task has to be given it.
    for (auto &task : loop) task.modelName = model;
  }
  // Ranks from different stretches of a run have the same loop count but other numbers, such as
  // 101 to 105 against 1 to 5.
  for (size_t l = 0; l < loops; ++l) profile.loopNumbers.push_back(first + l);
  return profile;
}

// One set of ranks and the diagnosis it must give. The profiles become a.csv, b.csv, ... in order,
// so `files` follows from the positions of the odd ones.
struct RankCase {
  const char *what;
  std::vector<Profile> profiles;
  const char *differs;
  std::vector<std::string> files;  // the odd ones
  const char *message;             // a part of the message
};

TEST(RankMismatchTest, TheOddRanksAreNamedWithWhatDiffersAndTheOthersValue) {
  const std::vector<std::string> grads = {"grad0", "grad1", "grad2"};
  const Profile good = RankProfile(5, 1, "resnet", grads);
  // The odd ranks are the ones outside the majority, wherever they stand: in the third case a.csv
  // is named although it came first. In the last case three of five agree, and both odd ranks are
  // compared with a.csv, the first of those three.
  const RankCase cases[] = {
      {"a rank of another run",
       {good, good, RankProfile(5, 101, "resnet", grads), good},
       "loop_numbers",
       {"c.csv"},
       "other loop numbers: c.csv has 5 loops, 101-105; the other ranks have 5 loops, 1-5"},
      {"a short rank",
       {good, RankProfile(4, 1, "resnet", grads), good},
       "loop_numbers",
       {"b.csv"},
       "b.csv has 4 loops, 1-4; the other ranks have 5 loops, 1-5"},
      {"the first rank is the odd one",
       {RankProfile(5, 1, "bert", grads), good, good},
       "model_name",
       {"a.csv"},
       "another model: a.csv has model \"bert\"; the other ranks have model \"resnet\""},
      {"two odd ranks",
       {good, RankProfile(5, 1, "resnet", {"grad0", "other", "grad2"}), good,
        RankProfile(5, 1, "resnet", {"grad0", "grad1", "x"}), good},
       "gradients",
       {"b.csv", "d.csv"},
       "the profiles b.csv, d.csv do not belong with the other ranks, the profiles a.csv and "
       "b.csv hold different gradients: gradient 1 is \"grad1\" in a.csv but \"other\" in b.csv; "
       "the profiles a.csv and d.csv"},
  };
  for (const RankCase &c : cases) {
    SCOPED_TRACE(c.what);
    RankRun run;
    Diagnosis diagnosis;
    for (size_t r = 0; r < c.profiles.size(); ++r) {
      // Add takes a pointer to a profile it may change, so it is given a copy and the case's own
      // stays as written.
      Profile profile = c.profiles[r];
      // Every rank here is sound by itself and has to be accepted; the mismatch may show only when
      // CheckTogether compares them.
      ASSERT_TRUE(
          run.Add(std::string(1, static_cast<char>('a' + r)) + ".csv", &profile, &diagnosis));
    }
    ASSERT_FALSE(run.CheckTogether(&diagnosis));
    EXPECT_EQ(diagnosis.status, vemra::tools::kExitMismatch);
    EXPECT_EQ(diagnosis.error, "rank_mismatch");
    EXPECT_EQ(diagnosis.details["differs"], c.differs);
    EXPECT_EQ(diagnosis.details["files"], vemra::tools::Json(c.files));
    // The diagnosis has room for a single file and takes the first odd one; the full list is in
    // the details.
    EXPECT_EQ(diagnosis.file, c.files[0]);
    EXPECT_THAT(diagnosis.message, ::testing::HasSubstr(c.message));
  }
  RankRun together;
  Diagnosis diagnosis;
  for (int r = 0; r < 3; ++r) {
    Profile profile = good;
    // Matching ranks pass even with the same file name, so the name plays no part in the
    // comparison.
    ASSERT_TRUE(together.Add("r.csv", &profile, &diagnosis));
  }
  EXPECT_TRUE(together.CheckTogether(&diagnosis));
}

// Totals: rank 0 2100 + 0, rank 1 + 30, rank 2 + 10, rank 3 + 20: the
// slowest is 1, the median (lower middle of 0, 10, 20, 30) is rank 2.
TEST(TuneFromTest, SlowestMedianLabelAndIndex) {
  const std::vector<std::string> labels = {"n0", "n1", "n2", "n3"};
  const uint64_t slower[] = {0, 30, 10, 20};
  struct Case {
    const char *from;
    size_t tuned;
    const char *rule;
  };
  const Case cases[] = {{"slowest", 1, "slowest"},
                        {"median", 2, "median"},
                        {"n3", 3, "rank"},
                        {"0", 0, "rank"},
                        {"2", 2, "rank"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.from);
    vemra::tools::TuneFrom from;
    ASSERT_TRUE(vemra::tools::ParseTuneFrom(c.from, &from));
    RankRun run(labels, from);
    Diagnosis diagnosis;
    ASSERT_TRUE(run.Prepare(4, &diagnosis)) << diagnosis.message;
    for (size_t r = 0; r < 4; ++r) {
      Profile profile = RankProfile(5, 1, "m", {}, slower[r]);
      ASSERT_TRUE(run.Add("r" + std::to_string(r) + ".csv", &profile, &diagnosis));
    }
    EXPECT_EQ(run.TunedRank(5.0), c.tuned);
    vemra::tools::RunReport report;
    run.FillReport(5.0, &report);
    EXPECT_EQ(report.tunedRank, c.tuned);
    EXPECT_EQ(report.slowestRank, 1u);
    EXPECT_EQ(vemra::tools::WordsOf(report.tuneRule).key, std::string(c.rule));
    EXPECT_EQ(report.ranks[3].label, "n3");
    // A rank named in advance is kept; the median is known only at the end.
    Profile *kept = run.Kept(c.tuned);
    if (std::string(c.from) != "median") {
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(kept->loops[0][1].taskEndTime - kept->loops[0][1].taskStartTime,
                100 + slower[c.tuned]);
    }
  }
  for (const auto &[from, count, labels_given, message] :
       std::vector<std::tuple<const char *, size_t, std::vector<std::string>, const char *>>{
           {"4",
            4,
            {},
            "\"4\" is neither slowest, median, a rank label (--rank-label) nor a rank "
            "index below 4"},
           {"n9", 4, labels, "\"n9\" is neither"},
           {"slowest", 3, labels, "--rank-label: 4 labels for 3 ranks"},
           {"slowest", 2, {"x", "x"}, "--rank-label: \"x\" names ranks 0 and 1"}}) {
    vemra::tools::TuneFrom parsed;
    ASSERT_TRUE(vemra::tools::ParseTuneFrom(from, &parsed));
    RankRun run(labels_given, parsed);
    Diagnosis diagnosis;
    EXPECT_FALSE(run.Prepare(count, &diagnosis));
    EXPECT_EQ(diagnosis.status, vemra::tools::kExitUsage);
    EXPECT_THAT(diagnosis.message, ::testing::HasSubstr(message));
  }
}

}  // namespace
