// The report page as a browser shows it: vemra-tune --html on the bundled
// example and a synthetic model of 5,000 gradients and 3 ranks, opened in
// headless Chromium and read through its DOM. Screenshots and pages are left
// in the build tree.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/browser/cdp_browser.h"
#include "tests/browser/synthetic_report.h"
#include "tests/support/ddp_export.h"
#include "tests/support/temp_dir.h"
#include "tools/report/html.h"
#include "tools/report/stats.h"

namespace {

using ::testing::HasSubstr;
using vemra_test::Browser;
using vemra_test::ReadFile;
using vemra_test::TempDir;
using json = nlohmann::json;

// The three paths in capitals are macros that the build must define as string literals: the
// examples' and output directories here, and the tool's own path in RunTool.
const std::string kExamples = VEMRA_EXAMPLES_DIR;
const std::string kOutput = VEMRA_BROWSER_OUTPUT_DIR;
const std::string kSoc = "Qorv910B";
// Built from kSoc, so it has to stay below it: objects at namespace scope in one file are
// initialised in the order they are defined.
const std::string kBankFile = kSoc + "_gradient_fusion.json";

// The bundled example's estimates (worked out by hand in the tool's own
// tests); under --unsteady-cv 0.01 layer4.bn2.gamma at position 3 is the
// unsteady one (cv 0.019 over its kept loop values, the others below 0.004).
struct Expected {
  const char *name;
  // Compared as decimal text. The first entry, 3600918251, is past the signed 32-bit maximum of
  // 2147483647, so a narrowing to int on the way to the page would show up here.
  uint64_t time;
};
// The order matters: entry m is checked against the m-th bar of the page and against data-index m.
const Expected kExample[] = {
    {"TensorRedirect_fc.bias", 3600918251},       {"TensorRedirect_fc.weight", 1204},
    {"TensorRedirect_layer4.conv2.weight", 2417}, {"TensorRedirect_layer4.bn2.gamma", 45},
    {"TensorRedirect_layer4.conv1.weight", 2391}, {"TensorRedirect_layer3.conv2.weight", 1536},
    {"TensorRedirect_layer3.conv1.weight", 803},  {"TensorRedirect_layer2.conv1.weight", 655},
    {"TensorRedirect_layer1.conv1.weight", 1472}, {"TensorRedirect_conv1.weight", 318},
};
// Counted from zero. The tooltip check in the demo test writes the same position as a literal 3,
// so the two change together.
constexpr size_t kUnsteadyPosition = 3;
// 5,242,880 bytes, which for the 5,000 gradients of the large model leaves about 1,048 bytes per
// gradient for everything on the page.
constexpr size_t kMaxPageBytes = 5 * 1024 * 1024;

// Runs the built tool in `dir`; returns its exit status, its standard error
// in *err and, when `out` is given, its standard output in *out.
int RunTool(const std::vector<std::string> &args, const TempDir &dir, std::string *err,
            std::string *out = nullptr) {
  std::vector<std::string> text = {VEMRA_TUNE_PATH};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string err_path = dir.Path("stderr"), out_path = dir.Path("stdout");
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 0);
    dup2(out ? open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : null, 1);
    dup2(err_fd, 2);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *err = ReadFile(err_path);
  if (out) *out = ReadFile(out_path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The tool on the bundled example against a copy of its tune bank, named
// as make demo names it.
int TuneExample(const TempDir &dir, const std::string &html, std::string *err) {
  // The directory is made under `dir` with the same relative path that is passed as --tune-bank
  // below, and the two meet because RunTool changes into `dir`. The tool patches the bank, so it
  // is given a copy and the bundled one stays as it was.
  const std::string bank = dir.MakeDir("build/demo/tune_bank");
  vemra_test::WriteFile(bank + "/" + kBankFile, ReadFile(kExamples + "/tune_bank/" + kBankFile));
  return RunTool(
      {"--profile", kExamples + "/profile.csv", "--work-dir", kExamples + "/work", "--tune-bank",
       "build/demo/tune_bank", "--soc-version", kSoc, "--html", html, "--unsteady-cv", "0.01"},
      dir, err);
}

// A plain TEST rather than one of the fixture's, so it also runs where no browser is installed.
TEST(HtmlOptionTest, UnwritablePageIsExitThreeWithTheReason) {
  TempDir dir;
  std::string err;
  // The directory "missing" is never created, which makes the page unwritable whatever the user's
  // permissions are.
  const std::string page = dir.Path("missing/report.html");
  EXPECT_EQ(TuneExample(dir, page, &err), 3);
  EXPECT_THAT(err, HasSubstr("cannot write the report page " + page + ": its directory"));
  EXPECT_THAT(err, HasSubstr("No such file"));
  // The refusal must not leave a page behind either.
  EXPECT_EQ(access(page.c_str(), F_OK), -1);
  // Said before the bank is touched.
  EXPECT_EQ(ReadFile(dir.Path("build/demo/tune_bank/" + kBankFile)),
            ReadFile(kExamples + "/tune_bank/" + kBankFile));
}

// A page opened in the browser, with what it did while loading.
class ReportPageTest : public ::testing::Test {
 protected:
  // A missing browser skips the test, while one that is found but does not start fails it. In both
  // cases GoogleTest does not go on to the test's body.
  void SetUp() override {
    const std::string executable = Browser::Find();
    if (executable.empty()) {
      GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it; "
                      "VEMRA_CHROMIUM names another): the page is not checked in a browser";
    }
    std::string error;
    // The browser's profile lives in this test's own temporary directory, so no state carries over
    // from one test to the next.
    ASSERT_TRUE(browser_.Start(executable, dir_.MakeDir("profile"), &error)) << error;
  }

  // Opens `path` in a new tab of 1200 x 900 pixels and waits for its load
  // event.
  void Open(const std::string &path, bool scripts = true) {
    // Kept because Problems() lets exactly this URL through as the one expected request.
    url_ = "file://" + path;
    // The tab starts blank so that the domains, the window size and the violation listener are all
    // in place before the page itself begins to load.
    const json target = browser_.Call("Target.createTarget", {{"url", "about:blank"}});
    ASSERT_TRUE(target.contains("result")) << target.dump();
    // With flatten, the tab's traffic shares the browser's connection and is told apart by a
    // session id, which Command() sends along and Problems() filters by.
    const json attached = browser_.Call(
        "Target.attachToTarget", {{"targetId", target["result"]["targetId"]}, {"flatten", true}});
    ASSERT_TRUE(attached.contains("result")) << attached.dump();
    session_ = attached["result"]["sessionId"];
    // The browser reports a domain's events only once it is enabled, so a message or request made
    // during loading would be lost if this came after the navigation.
    for (const char *domain : {"Page.enable", "Runtime.enable", "Log.enable", "Network.enable"}) {
      ASSERT_TRUE(Command(domain).contains("result")) << domain;
    }
    // A fixed size keeps the layout and the pictures independent of the machine, and a scale
    // factor of 1 makes one CSS pixel one pixel of the PNG.
    Command("Emulation.setDeviceMetricsOverride",
            {{"width", 1200}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
    if (!scripts) {
      // Stops the page's own script but not Runtime.evaluate, so Evaluate() still works. The
      // listener below is not installed in this mode, hence window.__violations does not exist and
      // ExpectNoRequestNorViolation() cannot be used.
      Command("Emulation.setScriptExecutionDisabled", {{"value", true}});
    } else {
      // Runs before the page's own script; the policy does not apply to it.
      Command("Page.addScriptToEvaluateOnNewDocument",
              {{"source",
                "window.__violations=[];document.addEventListener('securitypolicyviolation',"
                "function(e){window.__violations.push(e.violatedDirective+' '+e.blockedURI);});"}});
    }
    // Taken before navigating, because the load event may already arrive while the call below
    // waits for its answer. Counting afterwards could miss it and wait in vain.
    const size_t mark = browser_.events().size();
    const json navigated = Command("Page.navigate", {{"url", url_}});
    // A failed navigation, such as to a file that does not exist, still comes back as a result,
    // with the reason in errorText, so both have to be checked.
    ASSERT_TRUE(navigated.contains("result") && !navigated["result"].contains("errorText"))
        << navigated.dump();
    ASSERT_TRUE(browser_.WaitFor("Page.loadEventFired", session_, mark))
        << "the page never finished loading";
  }

  json Command(const std::string &method, const json &params = json::object()) {
    // session_ is set by Open(), which therefore has to come first for everything that goes
    // through here.
    return browser_.Call(method, params, session_);
  }

  // The value of a script's last expression, evaluated in the page.
  json Evaluate(const std::string &expression) {
    // returnByValue asks for the value itself as JSON; without it an array or object would come
    // back as a mere handle.
    const json answer =
        Command("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    // An exception thrown by the script is part of a successful answer, so it is looked for
    // separately. EXPECT and not ASSERT, since ASSERT can only be used in functions that return
    // void.
    EXPECT_TRUE(answer.contains("result") && !answer["result"].contains("exceptionDetails"))
        << expression << ": " << answer.dump();
    // An expression that yields undefined has no "value" field and gives a null json, which then
    // fails the caller's comparison instead of throwing.
    return answer.contains("result") ? answer["result"]["result"].value("value", json()) : json();
  }

  // Console errors and warnings, uncaught exceptions, log entries of those
  // levels, and every request but the page itself.
  std::vector<std::string> Problems() {
    std::vector<std::string> problems;
    for (const json &event : browser_.events()) {
      // The browser keeps the events of all tabs together. The filter limits the account to the
      // tab opened last, so a test that opens pages in a loop has to call this before the next
      // Open().
      if (event.value("sessionId", "") != session_) continue;
      const std::string method = event.value("method", "");
      const json &params = event["params"];
      if (method == "Runtime.consoleAPICalled") {
        const std::string type = params.value("type", "");
        if (type == "error" || type == "warning" || type == "assert") {
          problems.push_back("console " + type + ": " + params["args"].dump());
        }
      } else if (method == "Runtime.exceptionThrown") {
        problems.push_back("exception: " + params["exceptionDetails"].dump());
      } else if (method == "Log.entryAdded") {
        const std::string level = params["entry"].value("level", "");
        if (level == "error" || level == "warning") {
          problems.push_back("log " + level + ": " + params["entry"].value("text", ""));
        }
      } else if (method == "Network.requestWillBeSent") {
        const std::string url = params["request"].value("url", "");
        if (url != url_) problems.push_back("request: " + url);
      } else if (method == "Page.javascriptDialogOpening") {
        problems.push_back("dialog: " + params.value("message", ""));
      }
    }
    return problems;
  }

  // The page's own account: resources it fetched and policy violations.
  void ExpectNoRequestNorViolation() {
    // The page itself counts as a "navigation" entry and not as a "resource", so a page that
    // carries everything within it gives 0.
    EXPECT_EQ(Evaluate("performance.getEntriesByType('resource').length"), 0);
    // Filled by the listener that Open() installs, so this needs a page opened with scripts.
    EXPECT_EQ(Evaluate("JSON.stringify(window.__violations)"), "[]");
    EXPECT_EQ(Evaluate("document.scripts.length"), 1) << "only the page's own script";
  }

  // The bars as [index, op name, time, class], from their data-* marks.
  json Bars() {
    // In document order. getAttribute gives strings, so the numbers are compared with
    // std::to_string, and a missing attribute arrives as null.
    return Evaluate(
        "Array.from(document.querySelectorAll('rect.bar[data-index]'), e => "
        "[e.getAttribute('data-index'), e.getAttribute('data-op-name'), "
        "e.getAttribute('data-time'), e.getAttribute('class')])");
  }

  // A PNG of the whole page, or of what the window shows.
  void Screenshot(const std::string &path, bool whole_page = true) {
    json params = {{"format", "png"}};
    if (whole_page) {
      const json metrics = Command("Page.getLayoutMetrics");
      ASSERT_TRUE(metrics.contains("result"));
      const json &size = metrics["result"]["cssContentSize"];
      // The clip below may reach past the 900-pixel window, and without this the part beyond it
      // would not be drawn.
      params["captureBeyondViewport"] = true;
      params["clip"] = {
          {"x", 0}, {"y", 0}, {"width", size["width"]}, {"height", size["height"]}, {"scale", 1}};
    }
    const json shot = Command("Page.captureScreenshot", params);
    ASSERT_TRUE(shot.contains("result")) << shot.dump().substr(0, 300);
    const std::string png = DecodeBase64(shot["result"].value("data", ""));
    // The eight bytes every PNG begins with. An empty or wrongly decoded answer stops here and is
    // not written out as a picture.
    ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    vemra_test::WriteFile(path, png);
  }

  // Gathers six bits per character and gives out a byte whenever eight are there. "TWFu" has the
  // values 19, 22, 5 and 46: after W there are 12 bits, 1238, and 1238 >> 4 is 77, 'M'; the 4 bits
  // left over go on with F to give 'a', and u completes 'n'. Padding and any other character are
  // skipped, so "TQ==" gives "M" and its last 4 bits are dropped.
  static std::string DecodeBase64(const std::string &text) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
      int v;
      if (c >= 'A' && c <= 'Z')
        v = c - 'A';
      else if (c >= 'a' && c <= 'z')
        v = c - 'a' + 26;
      else if (c >= '0' && c <= '9')
        v = c - '0' + 52;
      else if (c == '+')
        v = 62;
      else if (c == '/')
        v = 63;
      else
        continue;
      // Unsigned, so that old bits fall off the top harmlessly in a long text. Only the lowest
      // `count` bits, at most 12, still matter.
      bits = (bits << 6) | static_cast<uint32_t>(v);
      count += 6;
      if (count >= 8) {
        count -= 8;
        out += static_cast<char>((bits >> count) & 0xFF);
      }
    }
    return out;
  }

  // Declared before browser_ and so destroyed after it: the browser's profile directory outlives
  // the Browser object that uses it.
  TempDir dir_;
  Browser browser_;
  std::string session_;
  std::string url_;
};

TEST_F(ReportPageTest, DemoPageShowsEveryGapPositionAndTheUnsteadyOne) {
  const std::string page = kOutput + "/demo-report.html";
  std::string err;
  ASSERT_EQ(TuneExample(dir_, page, &err), 0) << err;
  Open(page);

  // As it first shows; docs/report.png is this picture.
  Screenshot(kOutput + "/demo-report.png");
  EXPECT_EQ(Evaluate("document.readyState"), "complete");
  EXPECT_EQ(Evaluate("document.documentElement.getAttribute('data-script')"), "ready")
      << "the page's script did not run: its hash does not match the policy";
  const json bars = Bars();
  // An ASSERT, because the loop below indexes bars by the positions of kExample.
  ASSERT_EQ(bars.size(), std::size(kExample));
  for (size_t m = 0; m < std::size(kExample); ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(bars[m][0], std::to_string(m));
    EXPECT_EQ(bars[m][1], kExample[m].name);
    EXPECT_EQ(bars[m][2], std::to_string(kExample[m].time));
    const std::string cls = bars[m][3];
    // Comparing the two truths checks both directions: position 3 must be marked and the nine
    // others must not be.
    EXPECT_EQ(cls.find("unsteady") != std::string::npos, m == kUnsteadyPosition) << cls;
  }
  EXPECT_THAT(Evaluate("document.querySelector('#estimates').previousElementSibling.textContent")
                  .get<std::string>(),
              HasSubstr(kExample[kUnsteadyPosition].name))
      << "the legend names the unsteady gradient";
  EXPECT_EQ(Evaluate("document.querySelectorAll('#stats tbody tr').length"), 10);
  EXPECT_EQ(Evaluate("document.querySelectorAll('#stats tbody tr.unsteady').length"), 1);
  EXPECT_EQ(Evaluate("document.querySelectorAll('#bank tbody tr').length"), 4)
      << "two patched entries, two arrays each";
  for (const char *chart : {"estimates", "timeline"}) {
    SCOPED_TRACE(chart);
    // For "estimates" this becomes (s => ...)(document.querySelector('#estimates svg')). Each
    // chart must have a title and a description that are not empty, which is what a screen reader
    // has to go by.
    EXPECT_EQ(Evaluate(std::string("(s => s.querySelector('title').textContent.length > 0 && "
                                   "s.querySelector('desc').textContent.length > 0)(document."
                                   "querySelector('#") +
                       chart + " svg'))"),
              true);
  }
  EXPECT_EQ(Evaluate("document.querySelectorAll('#timeline circle title').length"), 10);

  // The event bubbles, so it also reaches a listener placed on an ancestor of the bar. Dispatching
  // is synchronous, so the tip can be read in the same expression. This and the click below change
  // the page and so come after the screenshot and the row checks.
  EXPECT_EQ(Evaluate("(b => { b.dispatchEvent(new MouseEvent('mouseover', {bubbles: true}));"
                     "return document.getElementById('tip').textContent; })"
                     "(document.querySelectorAll('rect.bar[data-index]')[3])"),
            "#3 TensorRedirect_layer4.bn2.gamma: 45 stamp units");
  // Sorting by the estimate column puts the smallest first.
  EXPECT_EQ(Evaluate("document.querySelector('#stats thead th:nth-child(6) button').click();"
                     "document.querySelector('#stats tbody tr').cells[1].textContent"),
            "TensorRedirect_layer4.bn2.gamma");

  ExpectNoRequestNorViolation();
  EXPECT_THAT(Problems(), ::testing::IsEmpty());
}

TEST_F(ReportPageTest, DemoPageReadsTheSameWithoutScripts) {
  const std::string page = dir_.Path("report.html");
  std::string err;
  ASSERT_EQ(TuneExample(dir_, page, &err), 0) << err;
  Open(page, /*scripts=*/false);
  // The bars and rows have to be in the HTML as written, since no script has run that could have
  // made them.
  EXPECT_EQ(Bars().size(), std::size(kExample));
  EXPECT_EQ(Evaluate("document.querySelectorAll('#stats tbody tr').length"), 10);
  // Shows that scripts were really off: the page's script sets this attribute when it runs, as the
  // test above checks.
  EXPECT_EQ(Evaluate("document.documentElement.hasAttribute('data-script')"), false);
  EXPECT_THAT(Problems(), ::testing::IsEmpty());
}

TEST_F(ReportPageTest, LargeModelStaysSmallAndLoads) {
  constexpr size_t kGradients = 5000, kLoops = 10, kRanks = 3;
  const vemra::tools::RunReport report = vemra_test::SyntheticReport(kGradients, kLoops, kRanks);
  ASSERT_EQ(report.outcome.gradients.size(), kGradients);
  const std::string page = kOutput + "/large-report.html";
  std::string error;
  ASSERT_TRUE(vemra::tools::WriteHtmlReport(report, page, &error)) << error;
  struct stat status;
  ASSERT_EQ(stat(page.c_str(), &status), 0);
  // Checked on the file before the browser opens it, as the page is a single file that fetches
  // nothing more.
  EXPECT_LT(static_cast<size_t>(status.st_size), kMaxPageBytes);

  Open(page);
  EXPECT_EQ(Evaluate("document.readyState"), "complete");
  EXPECT_EQ(Evaluate("document.documentElement.getAttribute('data-script')"), "ready");
  const json bars = Bars();
  ASSERT_EQ(bars.size(), kGradients);
  size_t unsteady = 0;
  // The expected marks are computed from the same report that was written, so entry m belongs to
  // gradient m and to bar m.
  const std::vector<vemra::tools::GradientStats> steadiness =
      vemra::tools::ComputeStats(report.outcome, report.loopNumbers);
  for (size_t m = 0; m < kGradients; ++m) {
    const GradientInfo &g = report.outcome.gradients[m];
    // The name of gradient 2 is not valid UTF-8, so the page cannot carry it unchanged and it is
    // compared with the form in which it is shown.
    const std::string shown = m == 2 ? vemra_test::kInvalidUtf8OpNameShown : g.opName;
    // ASSERT here and below, so that a fault common to all bars is reported once and not 5,000
    // times.
    ASSERT_EQ(bars[m][0], std::to_string(g.index)) << m;
    ASSERT_EQ(bars[m][1], shown) << m;
    ASSERT_EQ(bars[m][2], std::to_string(g.time)) << m;
    const std::string cls = bars[m][3];
    const bool marked = cls.find("unsteady") != std::string::npos;
    ASSERT_EQ(marked, static_cast<bool>(steadiness[m].unsteady)) << m;
    unsteady += marked ? 1 : 0;
  }
  // Without this the loop would also pass if neither the statistics nor the page marked any
  // gradient at all.
  EXPECT_GT(unsteady, 0u);
  EXPECT_EQ(bars[1][1], vemra_test::kHostileOpName) << "markup in an op name stays text";
  EXPECT_EQ(Evaluate("document.querySelectorAll('#ranks .strag').length"), 1)
      << "the straggler rank is outlined";
  EXPECT_EQ(Evaluate("document.querySelectorAll('#stats tbody tr').length"), 5000);
  ExpectNoRequestNorViolation();
  EXPECT_THAT(Problems(), ::testing::IsEmpty());
  // Printed for the reader and not checked, as it depends on the machine. The pair holds the end
  // of the load event first, then that of DOMContentLoaded.
  const json timing = Evaluate(
      "(t => [t.loadEventEnd - t.startTime, t.domContentLoadedEventEnd - t.startTime])"
      "(performance.getEntriesByType('navigation')[0])");
  std::printf("%zu bytes; load event ended after %s ms\n", static_cast<size_t>(status.st_size),
              timing.dump().c_str());
  // Only the window's part, since a picture of the whole page would have to take in a table of
  // 5,000 rows.
  Screenshot(kOutput + "/large-report.png", /*whole_page=*/false);
}

}  // namespace

namespace {

// A synthetic run of `ranks` ranks whose profiles lie under long paths that
// share their beginnings and their base names, as a cluster's do.
vemra::tools::RunReport ClusterReport(size_t ranks) {
  vemra::tools::RunReport report = vemra_test::SyntheticReport(40, 8, ranks);
  for (size_t r = 0; r < report.ranks.size(); ++r) {
    // Eight devices to a node: rank 3 is node-0/device_3 and rank 1023 is node-127/device_7. Up to
    // 8 ranks the device alone tells them apart; beyond that device names repeat from node to
    // node.
    report.ranks[r].file = "/shared/jobs/20261225-resnet50-dp" + std::to_string(ranks) + "/node-" +
                           std::to_string(r / 8) + "/device_" + std::to_string(r % 8) +
                           "/profiling/profile.csv";
  }
  return report;
}

// The page's widest element, in CSS pixels, as laid out at the window's
// width: what would be cut at the paper's edge.
constexpr const char *kWidestRight =
    "Math.max(...Array.from(document.querySelectorAll('body *'), e => "
    "e.getBoundingClientRect().right))";

// The printable width of A4 with the page's margins (210 - 2 * 12 mm) at
// 96 pixels per inch.
constexpr int kA4PrintWidth = 703;

TEST_F(ReportPageTest, RanksAreLabelledAndTheHeatMapIsTickedAtEightAndAThousandRanks) {
  for (const size_t ranks : {8u, 1024u}) {
    SCOPED_TRACE(ranks);
    const std::string page = kOutput + "/ranks-" + std::to_string(ranks) + ".html";
    std::string error;
    ASSERT_TRUE(vemra::tools::WriteHtmlReport(ClusterReport(ranks), page, &error)) << error;
    Open(page);
    // The rows' names tell the ranks apart by their shortest distinct tail.
    const json names = Evaluate(
        "Array.from(document.querySelectorAll('#ranks svg > text'), e => e.lastChild.textContent)"
        ".filter(t => t.includes('profile.csv'))");
    // All eight lie on node-0, so the device is the shortest tail that differs and the node is
    // left out.
    if (ranks == 8) {
      ASSERT_EQ(names.size(), 8u) << names.dump();
      EXPECT_EQ(names[3], "device_3/profiling/profile.csv");
    } else {
      // The 32 slowest, the straggler first, each by the tail that tells it
      // from the 1,023 others.
      ASSERT_EQ(names.size(), 32u) << names.dump();
      // device_7 occurs on all 128 nodes here, so the name has to reach back to the node. This is
      // rank 1023, 127 * 8 + 7, and the triangle in front marks it as the straggler.
      EXPECT_EQ(names[0], "\u25B2 node-127/device_7/profiling/profile.csv");
    }
    // The position axis has ticks, and the map stays about a screen high.
    EXPECT_GE(Evaluate("document.querySelectorAll('#ranks svg path.axis').length").get<int>(), 1);
    // 900 is the height of the window that Open() sets. The limit is the same for 8 and for 1,024
    // ranks, so the map must not grow in step with them.
    EXPECT_LT(Evaluate("document.querySelector('#ranks svg').getBoundingClientRect().height")
                  .get<double>(),
              900);
    ExpectNoRequestNorViolation();
    EXPECT_THAT(Problems(), ::testing::IsEmpty());
    // The ranks' section as docs/report-ranks-N.png shows it.
    const json box = Evaluate(
        "(r => [r.left + scrollX, r.top + scrollY, r.width, r.height])(document.getElementById("
        "'ranks').closest('section').getBoundingClientRect())");
    ASSERT_EQ(box.size(), 4u);
    // The clip is measured from the top of the page, while getBoundingClientRect measures from the
    // window; that is why the scroll offsets were added to the box above.
    const json shot = Command(
        "Page.captureScreenshot",
        {{"format", "png"},
         {"captureBeyondViewport", true},
         {"clip",
          {{"x", box[0]}, {"y", box[1]}, {"width", box[2]}, {"height", box[3]}, {"scale", 1}}}});
    ASSERT_TRUE(shot.contains("result"));
    vemra_test::WriteFile(kOutput + "/ranks-" + std::to_string(ranks) + ".png",
                          DecodeBase64(shot["result"].value("data", "")));
  }
}

TEST_F(ReportPageTest, PrintedToA4NothingIsCutAtTheEdge) {
  const std::string demo = dir_.Path("report.html");
  std::string err;
  ASSERT_EQ(TuneExample(dir_, demo, &err), 0) << err;
  const std::string ranks = dir_.Path("ranks.html");
  std::string error;
  ASSERT_TRUE(vemra::tools::WriteHtmlReport(ClusterReport(8), ranks, &error)) << error;
  for (const std::string &page : {demo, ranks}) {
    SCOPED_TRACE(page);
    Open(page);
    // Both settings belong to the tab, so they are made after Open(), which creates a new tab each
    // time and sets it to 1200 pixels wide. The page is then laid out again by its print rules at
    // the paper's width.
    Command("Emulation.setEmulatedMedia", {{"media", "print"}});
    Command(
        "Emulation.setDeviceMetricsOverride",
        {{"width", kA4PrintWidth}, {"height", 1000}, {"deviceScaleFactor", 1}, {"mobile", false}});
    // 186 mm are 186 / 25.4 * 96 = 702.99 pixels, rounded to 703. The half pixel allows for edges
    // that fall on fractions.
    EXPECT_LE(Evaluate(kWidestRight).get<double>(), kA4PrintWidth + 0.5);
    // Also catches overflow that belongs to no element's own box, such as a long unbroken text
    // running out of its cell. scrollWidth is a whole number and needs no allowance.
    EXPECT_LE(Evaluate("document.documentElement.scrollWidth").get<int>(), kA4PrintWidth);
  }
}

// A plan learned from a PyTorch export (two profiles of one job, the second
// under a name with markup, given as --calibrate) at a first bucket limit
// that takes every gradient into one bucket, so that the run's own layout is
// none of DDP's layouts priced.
TEST_F(ReportPageTest, APlanLearnedFromAPytorchTraceShowsItsRecommendationFirst) {
  const std::string trace = vemra_test::ddp_export::Export({true, true, false});
  const std::string calibrate = dir_.Write("run <b>2 & 'x'.json", trace);
  const std::vector<std::string> args = {"--profile",       dir_.Write("run1.json", trace),
                                         "--calibrate",     calibrate,
                                         "--estimate-only", "--plan",
                                         "--bucket-cap",    "1MiB",
                                         "--first-bucket",  "2MiB"};
  const std::string page = kOutput + "/pytorch-plan.html";
  std::vector<std::string> with_page = args;
  with_page.insert(with_page.end(), {"--html", page});
  std::string err, text, report_json;
  ASSERT_EQ(RunTool(with_page, dir_, &err, &text), 0) << err;
  std::vector<std::string> with_json = args;
  with_json.push_back("--json");
  ASSERT_EQ(RunTool(with_json, dir_, &err, &report_json), 0) << err;
  const json report = json::parse(report_json);
  const json &learned = report["plan"]["comm_from_trace"];
  ASSERT_EQ(learned["layouts"].size(), 1u);
  // The text report's lines of the learned model and of the export's reading.
  std::vector<std::string> lines;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    lines.push_back(line.substr(std::min(line.find_first_not_of(' '), line.size())));
  }
  const auto recommendation = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
    return l.rfind("recommendation: ", 0) == 0;
  });
  ASSERT_NE(recommendation, lines.end()) << text;

  Open(page);
  EXPECT_EQ(Evaluate("document.querySelector('header').nextElementSibling.id"), "learned")
      << "what to set comes right after the header";
  EXPECT_EQ(Evaluate("document.querySelector('#learned h2').nextElementSibling.id"),
            "recommendation");
  EXPECT_EQ(Evaluate("document.getElementById('recommendation').textContent"),
            "recommendation " + recommendation->substr(std::strlen("recommendation: ")))
      << "the text report's words";
  // The run's own layout first, predicted beside what it measured; then
  // DDP's layout, predicted only.
  const json rows = Evaluate(
      "Array.from(document.querySelectorAll('#layouts tbody tr'), r => Array.from(r.cells, c => "
      "c.textContent))");
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  const json &own = learned["reproductions"][0];
  EXPECT_EQ(rows[0], json({"the run's own layout", "\u2013", "2",
                           std::to_string(own["predicted"]["exposed"].get<uint64_t>()),
                           std::to_string(own["predicted"]["backward"].get<uint64_t>()),
                           std::to_string(own["predicted"]["step"].get<uint64_t>()),
                           std::to_string(report["measured"]["exposed_median"].get<uint64_t>()),
                           std::to_string(own["measured"]["backward"].get<uint64_t>()),
                           std::to_string(own["measured"]["step"].get<uint64_t>())}));
  const json &ddp = learned["layouts"][0];
  EXPECT_EQ(rows[1], json({ddp["name"].get<std::string>(), "1", "1",
                           std::to_string(ddp["predicted_exposed"].get<uint64_t>()),
                           std::to_string(ddp["predicted_backward"].get<uint64_t>()),
                           std::to_string(ddp["predicted_step"].get<uint64_t>()), "", "", ""}));
  // The fits, the peers and the slowdown; the run's own profile as the model
  // fitted without it predicts it; then the --calibrate profile's
  // reproduction, its name as text; and how the export was read: each a line
  // of the text report.
  const json items =
      Evaluate("Array.from(document.querySelectorAll('#learned li'), e => e.textContent)");
  ASSERT_GE(items.size(), 6u) << items.dump();
  EXPECT_THAT(items[0].get<std::string>(),
              ::testing::StartsWith("overlapping the backward pass: "));
  EXPECT_THAT(items[1].get<std::string>(), ::testing::StartsWith("after the backward pass: "));
  EXPECT_EQ(items[4].get<std::string>().rfind(dir_.Path("run1.json") + ": exposed measured ", 0),
            0u)
      << items[4];
  EXPECT_THAT(items[4].get<std::string>(), HasSubstr("; fitted without it: exposed "));
  for (size_t i = 0; i < items.size(); ++i) {
    std::string item = items[i];
    if (i == 5) {
      EXPECT_EQ(item.rfind("--calibrate " + calibrate + ": exposed measured ", 0), 0u) << item;
      item = item.substr(std::string("--calibrate ").size());
    }
    EXPECT_THAT(lines, ::testing::Contains(item)) << i;
  }
  EXPECT_EQ(Evaluate("document.querySelectorAll('#learned b').length"), 0);
  ExpectNoRequestNorViolation();
  EXPECT_THAT(Problems(), ::testing::IsEmpty());
  Screenshot(kOutput + "/pytorch-plan.png");
  // Printed, the section's table stays within the paper.
  Command("Emulation.setEmulatedMedia", {{"media", "print"}});
  Command(
      "Emulation.setDeviceMetricsOverride",
      {{"width", kA4PrintWidth}, {"height", 1000}, {"deviceScaleFactor", 1}, {"mobile", false}});
  EXPECT_LE(Evaluate(kWidestRight).get<double>(), kA4PrintWidth + 0.5);

  // The ring model's plan learns nothing: no such section.
  std::vector<std::string> ring = {"--profile",       dir_.Path("run1.json"),
                                   "--estimate-only", "--plan",
                                   "--ranks",         "2",
                                   "--latency",       "10us",
                                   "--bandwidth",     "1GB/s",
                                   "--html",          dir_.Path("ring.html")};
  ASSERT_EQ(RunTool(ring, dir_, &err), 0) << err;
  const std::string ring_page = ReadFile(dir_.Path("ring.html"));
  EXPECT_THAT(ring_page, HasSubstr("<h2>Bucket plan</h2>"));
  EXPECT_THAT(ring_page, ::testing::Not(HasSubstr("id=\"learned\"")));
}

}  // namespace
