// The report page's text and how it reaches the disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/browser/synthetic_report.h"
#include "tests/support/temp_dir.h"
#include "tools/plan/plan.h"
#include "tools/report/comm_report.h"
#include "tools/report/html.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using vemra::tools::HtmlEscape;
using vemra::tools::RenderHtmlReport;
using vemra::tools::RunMode;
using vemra::tools::RunReport;
using vemra::tools::WriteHtmlReport;
using vemra_test::DirectoryEntries;
using vemra_test::ReadFile;
using vemra_test::TempDir;

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

// The figure `id` of the page.
std::string Figure(const std::string &page, const std::string &id) {
  // The closing quote in the search keeps an id from matching a longer one that starts with it. A
  // missing figure gives "", which the tests below use to check that a figure is absent.
  const size_t begin = page.find("<figure id=\"" + id + "\"");
  if (begin == std::string::npos) return "";
  return page.substr(begin, page.find("</figure>", begin) - begin);
}

// The search resumes one character after each hit, so overlapping occurrences count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The cases fix how many replacements appear: a malformed sequence gives one per byte, so the
// three-byte surrogate gives three, while a well-formed but unwanted character such as C2 85 gives
// one in all. "&amp;" is escaped again because the input is plain text, never markup. The NUL case
// passes its length, since a string built from the bare literal would end at the NUL.
TEST(HtmlEscapeTest, MarkupBecomesTextAndBadBytesBecomeReplacements) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"TensorRedirect_fc.weight", "TensorRedirect_fc.weight"},
      {"<b a='1'>&\"", "&lt;b a=&#39;1&#39;&gt;&amp;&quot;"},
      {"&amp;", "&amp;amp;"},
      {"\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + kBad + "b"},
      {"end\xC3", "end" + kBad},                        // cut sequence
      {"\xC0\xAF", kBad + kBad},                        // overlong '/'
      {"\xE0\x80\xAF", kBad + kBad + kBad},             // overlong, three bytes
      {"\xED\xA0\x80", kBad + kBad + kBad},             // surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},  // above U+10FFFF
      {"\xE2\x82"
       "x",
       kBad + kBad + "x"},  // continuation missing
      {std::string("a\0b", 3), "a" + kBad + "b"},
      {"\x01\x1B\x7F", kBad + kBad + kBad},
      {"\xC2\x85", kBad},  // C1 control
      {"tab\tline\nend\r", "tab\tline\nend\r"},
  };
  for (const auto &c : cases) EXPECT_EQ(HtmlEscape(c.in), c.out) << c.in;
}

TEST(HtmlReportTest, PageAsksForNothingAndEscapesEveryOutsideText) {
  RunReport report = vemra_test::SyntheticReport(40, 6, 3);
  // Each of the three texts tries to break out in its own way: by closing the title element, by an
  // invalid byte before a tag, and by ending a quoted attribute.
  report.modelName = "</title><script>x()</script>";
  report.outcome.fusionPath = "/bank/\xFF<i>.json";
  report.ranks[0].file = "\"><svg onload=x()>";
  const std::string page = RenderHtmlReport(report);

  // The policy comes first, before anything it governs.
  const size_t policy = page.find(
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
      "'sha256-");
  ASSERT_NE(policy, std::string::npos);
  EXPECT_LT(policy, page.find("<style>"));
  EXPECT_THAT(page, HasSubstr("script-src 'sha256-"));
  // Inline style and script are admitted by their hashes, so the policy needs neither
  // 'unsafe-inline' nor 'unsafe-eval'.
  EXPECT_THAT(page, Not(HasSubstr("unsafe")));
  // Nothing that could load: no source, link or stylesheet reference.
  for (const char *reference : {"src=", "href=", "url(", "@import", "<link", "<img", "<iframe"}) {
    // The three texts set above contain none of these references, so a hit would not come from
    // them.
    EXPECT_THAT(page, Not(HasSubstr(reference))) << reference;
  }
  // The one script is the page's own. The tag in the model name does not count, because its "<"
  // has become "&lt;".
  EXPECT_EQ(Count(page, "<script"), 1u);
  // Each SVG namespace declaration and each http-equiv attribute holds "http" once. Equal totals
  // therefore mean that no other address stands in the page.
  EXPECT_EQ(Count(page, "http"),
            Count(page, "xmlns=\"http://www.w3.org/2000/svg\"") + Count(page, "http-equiv="));
  EXPECT_THAT(page, Not(HasSubstr("<svg onload")));
  EXPECT_THAT(page, HasSubstr("&lt;/title&gt;&lt;script&gt;x()&lt;/script&gt;"));
  EXPECT_THAT(page, HasSubstr("/bank/" + kBad + "&lt;i&gt;.json"));
  // Valid UTF-8 throughout: cleaning it again replaces nothing more.
  EXPECT_EQ(Count(HtmlEscape(page), kBad), Count(page, kBad));
}

TEST(HtmlReportTest, HeaderTellsTheRunsMode) {
  const struct {
    RunMode mode;
    const char *text;
  } cases[] = {
      {RunMode::kTuned, "<dd>2 entries patched</dd>"},
      {RunMode::kDryRun, "<span class=\"mode\">dry run</span> 2 entries would be patched"},
      {RunMode::kEstimateOnly, "<span class=\"mode\">estimate only</span>"},
  };
  for (const auto &c : cases) {
    RunReport report = vemra_test::SyntheticReport(5, 4, 0);
    report.mode = c.mode;
    EXPECT_THAT(RenderHtmlReport(report), HasSubstr(c.text));
  }
  {
    // Without a work directory there are no sizes: the page shows none.
    RunReport report = vemra_test::SyntheticReport(5, 4, 0);
    report.mode = RunMode::kEstimateOnly;
    report.joinSkipped = true;
    const std::string page = RenderHtmlReport(report);
    EXPECT_THAT(page, HasSubstr("the join with the gradient summary was skipped (no sizes)"));
    EXPECT_THAT(page,
                Not(HasSubstr("<td class=\"n\">" +
                              std::to_string(report.outcome.gradients[1].gradientSize) + "</td>")));
  }
  RunReport report = vemra_test::SyntheticReport(5, 4, 0);
  EXPECT_THAT(RenderHtmlReport(report), HasSubstr("<dt>Time unit</dt><dd>stamp units</dd>"));
  report.timeUnit = vemra::tools::TimeUnit::kNanosecond;
  EXPECT_THAT(RenderHtmlReport(report), HasSubstr("<dt>Time unit</dt><dd>ns</dd>"));
  EXPECT_THAT(RenderHtmlReport(report), HasSubstr("estimated time (ns)"));
}

TEST(HtmlReportTest, EstimatesSpanningMoreThanAHundredfoldGetALogAxis) {
  RunReport report = vemra_test::SyntheticReport(6, 4, 0);
  // The unchanged report is the control: its estimates lie close enough together for a linear
  // axis.
  EXPECT_THAT(Figure(RenderHtmlReport(report), "estimates"), Not(HasSubstr("logarithmic")));
  // One gap a thousand times another's.
  report.outcome.gradients[2].time = report.outcome.gradients[1].time * 1000;
  report.stats.clear();
  const std::string chart = Figure(RenderHtmlReport(report), "estimates");
  EXPECT_THAT(chart, HasSubstr("estimated time (stamp units, logarithmic)"));
  EXPECT_THAT(chart, HasSubstr("The time axis is logarithmic"));
  // Ticks at decades; every bar with a height.
  EXPECT_THAT(chart, HasSubstr(">1000</text>"));
  // Zero has no place on a logarithmic axis, so the smallest estimate is the one that could end up
  // with a bar of no height.
  EXPECT_THAT(chart, Not(HasSubstr("height=\"0\"")));
}

TEST(HtmlReportTest, RanksAreLabelledAndTheWordingFollowsTheMode) {
  RunReport report = vemra_test::SyntheticReport(6, 4, 3);
  for (size_t r = 0; r < report.ranks.size(); ++r) {
    report.ranks[r].file = "/data/job-7/node-" + std::to_string(r) + "/profile.csv";
  }
  report.tunedRank = 2;
  std::string page = RenderHtmlReport(report);
  const std::string heat = Figure(page, "ranks");
  EXPECT_EQ(Count(heat, ">node-1/profile.csv</text>"), 1u);
  EXPECT_THAT(heat, HasSubstr("<title>/data/job-7/node-1/profile.csv</title>"));
  EXPECT_THAT(heat, HasSubstr(">4</text>"));  // a tick of the position axis
  EXPECT_THAT(page, HasSubstr("the bank was tuned from <code>/data/job-7/node-2/profile.csv"));
  EXPECT_THAT(page, HasSubstr("<th>tuned the bank</th>"));
  EXPECT_THAT(page, HasSubstr("node-2/profile.csv</code>, the slowest rank"));
  // A rank chosen by --tune-from is named with its rule.
  report.tuneRule = vemra::tools::TuneRule::kMedian;
  EXPECT_THAT(RenderHtmlReport(report),
              HasSubstr("node-2/profile.csv</code>, the rank of the median total"));
  report.mode = RunMode::kEstimateOnly;
  page = RenderHtmlReport(report);
  EXPECT_THAT(page, Not(HasSubstr("tuned")));
  EXPECT_THAT(page, HasSubstr("the estimates are those of <code>"));
  EXPECT_THAT(page, HasSubstr("<th>gave the estimates</th>"));
}

TEST(HtmlReportTest, AThousandRanksNameTheStragglerAndFoldTheirTable) {
  // Ranks count from 0, so the last of 1024 is rank1023, the name expected below.
  RunReport report = vemra_test::SyntheticReport(12, 4, 1024);
  const std::string page = RenderHtmlReport(report);
  // The straggler, the slowest, named in the legend and marked in the map.
  EXPECT_THAT(page, HasSubstr("<code>rank1023/profile.csv</code> (rank 1023)"));
  EXPECT_THAT(Figure(page, "ranks"), HasSubstr(">&#9650; rank1023/profile.csv</text>"));
  // The table sits in a details element, which a browser shows closed until the reader opens it.
  EXPECT_THAT(page, HasSubstr("<details id=\"ranks-box\"><summary>The totals of all 1024 ranks"));
  EXPECT_LT(page.size(), 1u * 1024 * 1024);
}

// With 6 gradients and 7 loops, positions 1 to 5 have 7 gaps each. The estimate leaves out the 3
// largest, which gives 3 * 5 = 15 hollow dots and 4 * 5 = 20 filled ones.
TEST(HtmlReportTest, EveryLoopValueIsADotAndTheThreeDroppedAreHollow) {
  const size_t gradients = 6, loops = 7;
  const std::string chart =
      Figure(RenderHtmlReport(vemra_test::SyntheticReport(gradients, loops, 0)), "estimates");
  // Position 0's start stamps lie far above the gaps' scale.
  EXPECT_EQ(Count(chart, "<circle class=\"dot dropped\""), 3 * (gradients - 1));
  // The quote right after "dot" keeps the dropped dots out of this count.
  EXPECT_EQ(Count(chart, "<circle class=\"dot\""), (loops - 3) * (gradients - 1));
}

TEST(HtmlReportTest, FiveThousandGradientsOfThreeRanksStayUnderFiveMegabytes) {
  const RunReport report = vemra_test::SyntheticReport(5000, 10, 3);
  const std::string page = RenderHtmlReport(report);
  EXPECT_LT(page.size(), 5u * 1024 * 1024);
  // The size limit must not be met by leaving gradients out: each of the 5000 keeps its bar. The
  // pattern stops before the closing quote, so bars with a further class count as well.
  EXPECT_EQ(Count(Figure(page, "estimates"), "<rect class=\"bar"), 5000u);
}

// At 1,024 ranks the heat map holds the 32 slowest, slowest first, and a
// histogram counts the other 992 by their total.
TEST(HtmlReportTest, ManyRanksAggregateInTheHeatMap) {
  RunReport report = vemra_test::SyntheticReport(150, 30, 1024);
  const std::string page = RenderHtmlReport(report);
  EXPECT_LT(page.size(), 5u * 1000 * 1000);
  const std::string map = Figure(page, "ranks");
  EXPECT_THAT(map, HasSubstr("by the 32 slowest of 1024 ranks"));
  // Each row of the map has one label of this form, so counting the labels counts the rows.
  EXPECT_EQ(Count(map, "text-anchor=\"end\"><title>"), 32u);
  // The straggler is the last rank and the slowest: the map's first row.
  EXPECT_EQ(Count(map, "class=\"strag\" x="), 1u);
  // The expected text is 34 characters long. find() stops at the first label, so this compares the
  // top row, and the final slash keeps a longer rank number from passing.
  EXPECT_EQ(map.substr(map.find("text-anchor=\"end\"><title>"), 34),
            "text-anchor=\"end\"><title>rank1023/");
  const std::string histogram = Figure(page, "rank-histogram");
  ASSERT_NE(histogram, "");
  EXPECT_THAT(histogram, HasSubstr("Histogram of the other 992 ranks"));
  size_t counted = 0;
  for (size_t at = histogram.find("<rect class=\"h"); at != std::string::npos;
       at = histogram.find("<rect class=\"h", at + 1)) {
    // From each bar the search goes to the next text element, then past the two characters that
    // end its opening tag. stoul() reads the digits there and stops at the following markup.
    const size_t text = histogram.find("\">", histogram.find("<text", at)) + 2;
    counted += std::stoul(histogram.substr(text));
  }
  // 1024 ranks less the 32 in the map leave 992, so no rank is lost or counted twice between the
  // two figures.
  EXPECT_EQ(counted, 992u);
  // Every rank is still in the ranks table.
  EXPECT_EQ(Count(page, "<td><code>rank"), 1024u);

  // Up to 32 ranks the map shows them all, in their order, and no histogram.
  report = vemra_test::SyntheticReport(150, 30, 32);
  // 32 is the largest number of ranks that is still drawn without a histogram.
  const std::string all = RenderHtmlReport(report);
  EXPECT_EQ(Count(Figure(all, "ranks"), "text-anchor=\"end\"><title>"), 32u);
  EXPECT_EQ(Figure(all, "rank-histogram"), "");
}

TEST(HtmlReportTest, PlanSectionDrawsEveryPlanWithATextAlternative) {
  RunReport report = vemra_test::SyntheticReport(12, 5, 0);
  // A report without a plan must not show even the section's heading.
  EXPECT_THAT(RenderHtmlReport(report), Not(HasSubstr("Bucket plan")));
  std::vector<uint64_t> estimates, sizes;
  for (const GradientInfo &info : report.outcome.gradients) {
    // Both vectors are filled in one loop, so the same index means the same gradient in each.
    estimates.push_back(info.time);
    sizes.push_back(info.gradientSize);
  }
  vemra::tools::CommModel model;
  model.a = 50;
  model.b = 0.001L;
  // The single size limit 4096 yields the plan named cap_4096, looked up in the table at the end.
  report.plan = vemra::tools::MakePlans(estimates, sizes, model, {4096});
  report.plan->stampsTakenAsNs = true;
  const std::string page = RenderHtmlReport(report);
  const std::string chart = Figure(page, "plan-chart");
  ASSERT_NE(chart, "");
  EXPECT_THAT(page, HasSubstr("the profile's stamps are taken as ns"));
  // The backward pass, one bar per gap, and each plan's buckets; the part
  // of each plan after the backward pass outlined; no bar poses as a
  // gradient's estimate.
  size_t buckets = 0;
  for (const vemra::tools::Plan &plan : report.plan->plans) {
    buckets += plan.buckets.size();
    EXPECT_THAT(chart, HasSubstr(">" + plan.name + "</text>"));
    // The text alternative must give the same bucket count and end time as the plan itself, so
    // both are computed from the plan rather than written out.
    EXPECT_THAT(chart, HasSubstr(plan.name + ": " + std::to_string(plan.buckets.size()) +
                                 " buckets, communication ends at " +
                                 std::to_string(report.plan->CommEndNs(plan)) + " ns"));
  }
  // 12 gradients have 11 gaps, as position 0 has no task before it. The buckets of all the plans
  // come on top.
  EXPECT_EQ(Count(chart, "<rect class=\"bar"), estimates.size() - 1 + buckets);
  EXPECT_EQ(Count(chart, "<rect class=\"exposed\""), report.plan->plans.size());
  EXPECT_EQ(Count(chart, "data-index"), 0u);
  EXPECT_THAT(chart, HasSubstr("<desc id=\"plan-chart-d\">Timeline chart"));
  EXPECT_EQ(Count(page, "<tr><td>cap_4096</td>"), 1u);
}

// A layout's prediction with its buckets' positions.
vemra::tools::LayoutPrediction Predicted(long double exposed,
                                         const std::vector<std::vector<size_t>> &buckets) {
  vemra::tools::LayoutPrediction p;
  p.exposed = exposed;
  p.backward = 5000;
  p.step = 9000 + exposed;
  for (const std::vector<size_t> &positions : buckets) {
    p.buckets.emplace_back();
    p.buckets.back().positions = positions;
  }
  return p;
}

TEST(HtmlReportTest, ALearnedCommModelIsASectionOfItsOwnAfterTheHeader) {
  RunReport report = vemra_test::SyntheticReport(12, 5, 0);
  const std::string without = RenderHtmlReport(report);
  vemra::tools::LearnedCommReport learned;
  learned.model.channels = 2;
  learned.baseline = "<i>nocomm</i>.json";
  // The run's own layout is DDP's at 25 MiB; the --calibrate profile's
  // name holds markup.
  const uint64_t mib = 1 << 20;
  const auto layout = [](const char *name, uint64_t cap, uint64_t first, size_t buckets,
                         const vemra::tools::LayoutPrediction &predicted) {
    vemra::tools::LearnedLayout l;
    l.name = name;
    l.cap = cap;
    l.firstBucket = first;
    l.buckets = buckets;
    l.predicted = predicted;
    return l;
  };
  learned.layouts = {layout("ddp_1048576", mib, mib, 3, Predicted(900, {{0}, {1}, {2, 3}})),
                     layout("ddp_26214400", 25 * mib, mib, 2, Predicted(700, {{0, 1}, {2, 3}}))};
  const auto reproduction = [](const char *name, const vemra::tools::MeasuredMedians &measured,
                               const vemra::tools::LayoutPrediction &predicted) {
    vemra::tools::Reproduction r;
    r.name = name;
    r.measured = measured;
    r.predicted = predicted;
    return r;
  };
  learned.reproductions = {
      reproduction("own.json", {812, 4990, 9777}, Predicted(700, {{0, 1}, {2, 3}})),
      reproduction("<b>cal</b>.json", {1000, 5000, 9000}, Predicted(950, {{0, 1, 2, 3}}))};
  learned.reproductions[0].heldOut = Predicted(640, {{0, 1}, {2, 3}});
  const auto setting = [](const vemra::tools::LearnedLayout &l) {
    vemra::tools::KnobSetting k;
    k.cap = l.cap;
    k.firstBucket = l.firstBucket;
    k.predicted = l.predicted;
    return k;
  };
  learned.recommendation.best = setting(learned.layouts[0]);
  learned.recommendation.byDefault = setting(learned.layouts[1]);
  learned.recommendation.stepSaving = 0;
  learned.recommendation.withinError = true;
  report.learned = learned;
  const std::string page = RenderHtmlReport(report);

  const size_t begin = page.find("</header>\n<section id=\"learned\">");
  ASSERT_NE(begin, std::string::npos);
  const size_t from = begin + std::strlen("</header>\n");
  const size_t to = page.find("</section>\n", from) + std::strlen("</section>\n");
  const std::string section = page.substr(from, to - from);
  EXPECT_EQ(page.substr(0, from) + page.substr(to), without)
      << "the rest of the page is the page without the model";
  EXPECT_THAT(section,
              HasSubstr("<h2>Communication learned from the trace</h2>\n<p "
                        "id=\"recommendation\"><span class=\"mode\">recommendation</span> "
                        "<strong>" +
                        HtmlEscape(vemra::tools::RecommendationText(learned)) + "</strong></p>"));
  // The measured figures beside the layout of the same buckets, the
  // default being the advice as the saving is within the error.
  EXPECT_THAT(section, HasSubstr("<tr class=\"own\"><td>ddp_26214400 <span "
                                 "class=\"tag\">recommended</span> (default) (the run's "
                                 "own)</td><td class=\"n\">25</td><td class=\"n\">2</td><td "
                                 "class=\"n\">700</td><td class=\"n\">5000</td><td "
                                 "class=\"n\">9700</td><td class=\"n\">812</td><td "
                                 "class=\"n\">4990</td><td class=\"n\">9777</td></tr>"));
  EXPECT_EQ(Count(section, "<tr"), 3u) << "a head row and DDP's two layouts, no row of its own";
  EXPECT_THAT(section, HasSubstr("<li>--calibrate &lt;b&gt;cal&lt;/b&gt;.json: exposed measured"));
  // What the model fitted without the run makes of it has no column.
  EXPECT_THAT(
      section,
      HasSubstr("<li>" + HtmlEscape(vemra::tools::ReproductionText(learned.reproductions[0])) +
                "</li>"));
  EXPECT_THAT(section, HasSubstr("; fitted without it: exposed "));
  EXPECT_THAT(section, HasSubstr("<code>&lt;i&gt;nocomm&lt;/i&gt;.json</code>"));
  EXPECT_THAT(section, Not(HasSubstr("<b>")));
  EXPECT_THAT(section, Not(HasSubstr("<i>")));
}

// The test framework builds a new fixture object for each test, so a change to report_ or dir_
// does not reach the next one.
class WriteHtmlReportTest : public ::testing::Test {
 protected:
  RunReport report_ = vemra_test::SyntheticReport(8, 5, 2);
  TempDir dir_;
};

TEST_F(WriteHtmlReportTest, WritesThePageReadableByAllAndLeavesNothingElse) {
  // The umask belongs to the whole process and limits the modes of new files. Fixing it at 022
  // makes the result predictable: 0666 without 022 is 0644.
  const mode_t mask = umask(022);
  const std::string path = dir_.Path("report.html");
  std::string error;
  ASSERT_TRUE(WriteHtmlReport(report_, path, &error)) << error;
  umask(mask);
  EXPECT_EQ(ReadFile(path), RenderHtmlReport(report_));
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  // The page is the only entry, so any temporary file used on the way must be gone.
  EXPECT_EQ(DirectoryEntries(dir_.path()), std::set<std::string>{"report.html"});
}

TEST_F(WriteHtmlReportTest, ReplacesAnOldPageAndKeepsALinkALink) {
  const std::string real = dir_.Write("real.html", "old");
  const std::string link = dir_.Path("report.html");
  // The target is relative and is resolved from the link's own directory, where real.html lies.
  ASSERT_EQ(symlink("real.html", link.c_str()), 0);
  std::string error;
  ASSERT_TRUE(WriteHtmlReport(report_, link, &error)) << error;
  struct stat status;
  // lstat() looks at the link itself, where stat() would follow it and report the regular file
  // behind it.
  ASSERT_EQ(lstat(link.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(ReadFile(real), RenderHtmlReport(report_));
  EXPECT_EQ(DirectoryEntries(dir_.path()), (std::set<std::string>{"real.html", "report.html"}));
}

// `--html /dev/stdout` or a named pipe: the page goes through it, and the
// pipe or device stays what it was.
TEST_F(WriteHtmlReportTest, APipeOrDeviceTakesThePageAndStays) {
  // Without this, writing to a pipe whose reader has gone would kill the test process. Ignored,
  // the signal gives way to an EPIPE error from the write.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string fifo = dir_.Path("page.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string read_back;
  // Opening a named pipe for writing normally blocks until someone opens it for reading, so the
  // reader needs its own thread and must start before the page is written.
  std::thread reader([&] { read_back = ReadFile(fifo); });
  std::string error;
  EXPECT_TRUE(WriteHtmlReport(report_, fifo, &error)) << error;
  // read_back belongs to the reader thread until join() returns, so it must not be looked at
  // earlier.
  reader.join();
  EXPECT_EQ(read_back, RenderHtmlReport(report_));
  struct stat status;
  ASSERT_EQ(lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));

  // A device of the same kind as /dev/null, made here when the test may.
  std::set<std::string> entries = {"page.fifo"};
  const std::string null_device = dir_.Path("null");
  // Making a device node needs privileges. Where it is refused, this part is skipped and `entries`
  // holds the pipe alone.
  if (mknod(null_device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    entries.insert("null");
    EXPECT_TRUE(WriteHtmlReport(report_, null_device, &error)) << error;
    ASSERT_EQ(lstat(null_device.c_str(), &status), 0);
    // A writer that renamed a finished file over the path would leave a regular file here instead
    // of the device.
    EXPECT_TRUE(S_ISCHR(status.st_mode));
  }
  EXPECT_EQ(DirectoryEntries(dir_.path()), entries);
}

TEST_F(WriteHtmlReportTest, FailureSaysWhyAndLeavesTheOldPage) {
  std::string error;
  const std::string missing = dir_.Path("no/report.html");
  EXPECT_FALSE(WriteHtmlReport(report_, missing, &error));
  // The whole message is compared: it must name the path as given and the system's reason.
  EXPECT_EQ(error, "cannot write the report page " + missing + ": No such file or directory");

  EXPECT_FALSE(WriteHtmlReport(report_, dir_.MakeDir("sub"), &error));
  EXPECT_THAT(error, HasSubstr("Is a directory"));

  // A full disk, acted out by a file size limit below the page's size.
  const std::string path = dir_.Write("report.html", "old page");
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write fails with EFBIG, the "File too large" expected below.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  // Only the soft limit is lowered. The hard limit stays, so that even an unprivileged process can
  // raise the soft one again.
  limit.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The result is kept and checked only after the limit and the handler are restored, because the
  // limit covers every file the process writes, including a log of the test's own output.
  const bool written = WriteHtmlReport(report_, path, &error);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  EXPECT_THAT(error, HasSubstr("File too large"));
  // The old text survives only if the target is left untouched until the new page has been written
  // in full.
  EXPECT_EQ(ReadFile(path), "old page");
  // No partly written file may remain; "sub" is the directory made earlier in this test.
  EXPECT_EQ(DirectoryEntries(dir_.path()), (std::set<std::string>{"report.html", "sub"}));
}

}  // namespace
