// The pieces of the tool's checks and reports that the end-to-end tests do
// not reach one by one: the closest-match suggestion, message lists, the
// help's wrapping, the wording of each entry's change, the temporary copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "src/fusion_update.h"
#include "tests/cli/app/gap_profile.h"
#include "tests/support/temp_dir.h"
#include "tools/base/closest.h"
#include "tools/base/process.h"
#include "tools/checks/checks.h"
#include "tools/report/changes.h"

namespace {

using vemra::tools::Closest;

TEST(ClosestTest, SuggestsLikelySlipsOnly) {
  // The last two names both lie close to "gradient_size(byte)": one is a single inserted "s" away,
  // the other differs in three capital letters. Because case is ignored, the latter is at distance
  // zero and must win although it comes later in the list.
  const std::vector<std::string> header = {"graph_id", "trace_node_name", "shape",
                                           "gradient_size(bytes)", "Gradient_Size(Byte)"};
  struct Case {
    const char *word;
    std::vector<std::string> candidates;
    // An empty string means that no candidate is near enough to suggest, which is also the answer
    // for an empty candidate list.
    const char *expected;
  } cases[] = {
      {"gradient_size(byte)", header, "Gradient_Size(Byte)"},  // letter case does not count
      {"gradient_size(byte)", {"shape", "gradient_size(bytes)"}, "gradient_size(bytes)"},
      {"gradient_size(byte)", {"shape", "Gradient_Size(Byte)"}, "Gradient_Size(Byte)"},
      {"group_name", {"group", "graph_id"}, ""},  // five edits: too far
      {"TensorRedirect_fc.bias",
       {"TensorRedirect_fc_bias", "TensorRedirect_fc.weight"},
       "TensorRedirect_fc_bias"},
      {"ab", {"xy"}, ""},  // every byte changed
      {"ab", {"abc"}, "abc"},
      {"anything", {}, ""},
  };
  for (const Case &c : cases) EXPECT_EQ(Closest(c.word, c.candidates), c.expected) << c.word;
}

// Four loops whose backward pass (first redirect start to last redirect
// end) spans `span` nanoseconds, read from stamps in `unit`.
vemra::tools::Profile SpanProfile(uint64_t span, vemra::tools::TimeUnit unit, bool converted) {
  vemra::tools::Profile profile;
  // grad0 at 0..5, the gap, grad1 ending 5 later: span = gap + 10.
  profile.loops = vemra_test::LoopsFromGaps(vemra_test::SteadyGaps(4, {0, span - 10}));
  profile.loopNumbers = {1, 2, 3, 4};
  if (converted) profile.writtenIn = unit;
  return profile;
}

TEST(TimeUnitCheckTest, ABackwardPassOfMoreThanAnHourIsRefusedNamingAPlausibleUnit) {
  using vemra::tools::TimeUnit;
  // The `ull` suffixes keep the product in 64 bits: 3.6e12 does not fit in a 32-bit int.
  constexpr uint64_t kHour = 3600ull * 1000000000ull;
  struct Case {
    uint64_t span;
    TimeUnit unit;
    bool converted;
    // Three outcomes share this field: null for an accepted profile, a unit name for a refusal
    // that suggests one, and "" for a refusal with nothing to suggest.
    const char *plausible;  // null: accepted
    const char *message;
  };
  // The limit is exclusive: exactly one hour passes and one nanosecond more is refused. The
  // suggestion is the next smaller unit that brings the pass within an hour. For 250,000,000 s
  // (69,444 h), ms would still give 250,000 s, about 69 h, so the answer is us, at 250 s.
  // Nanoseconds have no smaller unit, hence the empty suggestion there.
  const Case cases[] = {
      {kHour, TimeUnit::kSecond, true, nullptr, ""},
      {kHour + 1, TimeUnit::kSecond, true, "ms",
       "p.csv: read in s, the backward pass of loop 1 (first redirect start to last redirect end) "
       "lasts 1.00 h, longer than one hour: the unit is likely wrong.\nIn ms it would last "
       "3.6 s, in us 3.6 ms, in ns 3.6 us: pass --time-unit with the unit the stamps are in. "
       "Nothing was written."},
      // ns stamps read as seconds: 0.25 s of them is 69 hours.
      {250000000ull * 1000000000ull, TimeUnit::kSecond, true, "us",
       "lasts 69444 h, longer than one hour: the unit is likely wrong.\nIn us it would "
       "last 250 s, in ns 250 ms:"},
      {2 * kHour, TimeUnit::kMicrosecond, true, "ns", "read in us"},
      {2 * kHour, TimeUnit::kNanosecond, true, "", "No smaller unit makes it last an hour"},
      // Stamps taken as they are have no unit to doubt.
      {100 * kHour, TimeUnit::kNanosecond, false, nullptr, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.span);
    vemra::tools::Diagnosis diagnosis;
    const bool ok =
        vemra::tools::CheckProfile(SpanProfile(c.span, c.unit, c.converted), "p.csv", &diagnosis);
    EXPECT_EQ(ok, c.plausible == nullptr) << diagnosis.message;
    // An accepted profile has no refusal to inspect, so the remaining expectations apply to
    // refused rows alone.
    if (c.plausible == nullptr) continue;
    EXPECT_EQ(diagnosis.status, vemra::tools::kExitMismatch);
    EXPECT_EQ(diagnosis.error, "time_unit_implausible");
    EXPECT_THAT(diagnosis.message, ::testing::HasSubstr(c.message));
    // A refusal without a suggestion must carry JSON null here rather than an empty string, so ""
    // in the table is translated before comparing.
    EXPECT_EQ(diagnosis.details["plausible_unit"],
              *c.plausible ? vemra::tools::Json(c.plausible) : vemra::tools::Json(nullptr));
  }
}

TEST(ListTextTest, ShowsTheFirstTenAndTheCount) {
  std::vector<std::string> items;
  // Twelve items are two past the limit of ten, so the text must end with both the remainder, 2,
  // and the total, 12.
  for (int i = 0; i < 12; ++i) items.push_back("g" + std::to_string(i));
  EXPECT_EQ(vemra::tools::ListText(items),
            "g0, g1, g2, g3, g4, g5, g6, g7, g8, g9 and 2 more (12 in all)");
  // Exactly ten items sit on the limit: all are shown and no count is added.
  items.resize(10);
  EXPECT_EQ(vemra::tools::ListText(items), "g0, g1, g2, g3, g4, g5, g6, g7, g8, g9");
  EXPECT_EQ(vemra::tools::ListText({}), "");
}

// Builds an entry as the update would report it before any patching. It is selected by default and
// `patched` is left for the caller. The placeholder flags are set apart from the array texts, so a
// caller must keep the two consistent.
vemra::EntryReport Entry(size_t position, const char *name, bool time_placeholder,
                         bool size_placeholder, const char *time, const char *size) {
  vemra::EntryReport entry;
  entry.position = position;
  entry.modelName = name;
  entry.selected = true;
  entry.timeWasPlaceholder = time_placeholder;
  entry.sizeWasPlaceholder = size_placeholder;
  entry.timeBefore = time;
  entry.sizeBefore = size;
  return entry;
}

TEST(DescribeChangesTest, WordsEveryEntry) {
  vemra::tools::RunReport report;
  // The 7 and 9 come back as `timeAfter` and the 64 and 32 as `sizeAfter`, in gradient order.
  report.outcome.gradients = {{"a", "g", "float32", 7, 64, 1, 0},
                              {"b", "g", "float32", 9, 32, 1, 1}};
  // A reference, so the entries pushed below land in the report that DescribeChanges reads.
  std::vector<vemra::EntryReport> &entries = report.outcome.update.entries;
  entries.push_back(Entry(0, "both", true, true, "[0,0,0,0,0]", "[0,0,0,0,0]"));
  entries.push_back(Entry(1, "time", true, false, "[0,0,0,0,0]", "[1,2,3,4,5]"));
  entries.push_back(Entry(2, "size", false, true, "[1,2,3,4,5]", "[0,0,0,0,0]"));
  entries.push_back(Entry(3, "measured", false, false, "[1,2]", "[3,4]"));
  entries.push_back(Entry(4, "six", false, false, "[0,0,0,0,0,0]", "[0,0,0,0,0,0]"));
  entries.push_back(Entry(5, "other", false, false, "[1]", "[1]"));
  entries.push_back(Entry(6, "bare", false, false, "", ""));
  // Only the entries with at least one placeholder array count as patched; the other four must
  // turn up in `unchanged`.
  for (size_t i = 0; i < 3; ++i) entries[i].patched = true;
  // This entry also holds measured values, so its note shows that being left out by --entry takes
  // precedence over "already measured".
  entries[5].selected = false;

  const vemra::tools::Changes changes = vemra::tools::DescribeChanges(report);
  EXPECT_EQ(changes.timeAfter, (std::vector<uint64_t>{7, 9}));
  EXPECT_EQ(changes.sizeAfter, (std::vector<uint64_t>{64, 32}));
  ASSERT_EQ(changes.patched.size(), 3u);
  EXPECT_EQ(changes.patched[0].note, "");
  EXPECT_EQ(changes.patched[1].note,
            "only gradientTime held the placeholder: its measured gradientSize is replaced too");
  EXPECT_EQ(changes.patched[2].note,
            "only gradientSize held the placeholder: its measured gradientTime is replaced too");
  // Unpatched entries keep their order, so indexes 0 to 3 here are positions 3 to 6 of the report.
  ASSERT_EQ(changes.unchanged.size(), 4u);
  EXPECT_EQ(changes.unchanged[0].note, "already measured (--retune tunes it again)");
  EXPECT_EQ(changes.unchanged[1].note,
            "gradientTime holds 6 zeros, not the placeholder of five zeros, so it is not "
            "waiting");
  EXPECT_EQ(changes.unchanged[2].note, "not chosen by --entry");
  EXPECT_EQ(changes.unchanged[3].note,
            "has no modelvalue with gradientTime or gradientSize arrays");
}

TEST(TempFileTest, HoldsOneFileUntilRemoved) {
  vemra_test::TempDir dir;
  // The copy is made under TMPDIR, so pointing it at a fresh directory lets the test see
  // everything that is created and left behind.
  setenv("TMPDIR", dir.path().c_str(), 1);
  std::string error;
  {
    // The inner scope matters: removal happens in the destructor, and the directory is checked for
    // emptiness right after the scope closes.
    vemra::tools::TempFile copy;
    // The returned path is the new directory, not the file; the file lies inside it under the
    // given name.
    const std::string made = copy.Create("gradient_summary.csv", "a,b\n", &error);
    ASSERT_FALSE(made.empty()) << error;
    // `rfind` with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(made.rfind(dir.path() + "/vemra-tune.", 0), 0u) << made;
    EXPECT_EQ(vemra_test::ReadFile(made + "/gradient_summary.csv"), "a,b\n");
    struct stat status;
    ASSERT_EQ(stat(made.c_str(), &status), 0);
    // The mask drops the file type bits. What remains must be 0700, so that other users can
    // neither list nor enter the directory.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
  }
  EXPECT_TRUE(vemra_test::DirectoryEntries(dir.path()).empty());

  // No directory can be made: an error and nothing left.
  setenv("TMPDIR", dir.Path("absent").c_str(), 1);
  vemra::tools::TempFile copy;
  EXPECT_EQ(copy.Create("x", "y", &error), "");
  EXPECT_EQ(error, "No such file or directory");
  // The temporary directory goes away with this test, so later tests in the process must not
  // inherit a TMPDIR pointing into it.
  unsetenv("TMPDIR");
}

// The guard brackets exactly the write: the file is old when it opens and
// new when it closes; a dry run or an unreadable file never writes.
std::vector<std::string> g_guard_calls;
// The guard lambda captures nothing, so the path it reads and the log it writes live at namespace
// scope.
std::string g_guarded_file;

TEST(WriteGuardTest, BracketsTheWriteAndHoldsSignals) {
  vemra_test::TempDir dir;
  g_guarded_file = dir.Write("S_gradient_fusion.json",
                             R"([{"modelvalue":{"gradientSize":[0,0,0,0,0],"gradientTime":[1]}}])");
  const std::string old_content = vemra_test::ReadFile(g_guarded_file);
  vemra::UpdateRequest request;
  request.writeGuard = [](bool writing) {
    // Reading the file at the moment of each call is what proves the order: the content logged
    // with "begin" must be the old one and with "end" the new one.
    g_guard_calls.push_back(std::string(writing ? "begin " : "end ") +
                            vemra_test::ReadFile(g_guarded_file));
    vemra::tools::HoldSignals(writing);
  };
  // One time, 7, and one size, 64, replace the arrays of the single entry, whose gradientSize
  // still holds the five-zero placeholder.
  ASSERT_EQ(vemra::UpdateFusionLibrary(g_guarded_file, {7}, {64}, request, nullptr), 0);
  const std::string new_content = vemra_test::ReadFile(g_guarded_file);
  EXPECT_EQ(g_guard_calls,
            (std::vector<std::string>{"begin " + old_content, "end " + new_content}));

  // The log is emptied once for both of the following runs, so the final check covers the dry run
  // and the unreadable file together.
  g_guard_calls.clear();
  request.dryRun = true;
  ASSERT_EQ(vemra::UpdateFusionLibrary(g_guarded_file, {7}, {64}, request, nullptr), 0);
  request.dryRun = false;
  vemra_test::WriteFile(g_guarded_file, "not json");
  ASSERT_EQ(vemra::UpdateFusionLibrary(g_guarded_file, {7}, {64}, request, nullptr), 3);
  EXPECT_TRUE(g_guard_calls.empty());

  // Held back in between, as they were before afterwards.
  sigset_t mask;
  vemra::tools::HoldSignals(true);
  // With a null new set, sigprocmask changes nothing and just copies out the current mask.
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    EXPECT_TRUE(sigismember(&mask, signal_number)) << signal_number;
  }
  vemra::tools::HoldSignals(false);
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGTERM));
}

}  // namespace
