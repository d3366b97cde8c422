// The trace reader: both forms, the phases that make tasks, the mapping,
// exact stamps, errors with their places, and parallel reading.
#include "tools/inputs/trace_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/inputs/profile_reader.h"

namespace vemra {
namespace tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// loop:model:type:name:start:end for every task, loops in output order.
std::vector<std::string> Summary(const Profile &profile) {
  // loops and loopNumbers run in parallel: entry l of one belongs to entry l of the other. The
  // strings keep the order of the profile, so comparing two summaries also compares how loops and
  // tasks were sorted.
  std::vector<std::string> out;
  for (size_t l = 0; l < profile.loops.size(); ++l) {
    for (const ProfilingMetric &task : profile.loops[l]) {
      out.push_back(std::to_string(profile.loopNumbers[l]) + ":" + task.modelName + ":" +
                    task.opType + ":" + task.opName + ":" + std::to_string(task.taskStartTime) +
                    ":" + std::to_string(task.taskEndTime));
    }
  }
  return out;
}

// Keeps the result, the profile and the error of one call together, so that a test can look at
// whichever side applies.
struct Read {
  bool ok;
  Profile profile;
  ProfileError error;
};

// Each read through here also checks the contract for failure: no loops are left in the profile,
// and the error has a reason. "t.json" is merely the name shown in messages; the text comes from
// memory.
Read ReadTrace(const std::string &text, TraceOptions options = {}) {
  Read read;
  read.ok = ParseTrace(text.data(), text.size(), "t.json", options, &read.profile, &read.error);
  if (!read.ok) {
    EXPECT_TRUE(read.profile.loops.empty());
    EXPECT_FALSE(read.error.what.empty());
  }
  return read;
}

std::vector<std::string> Tasks(const std::string &text, TraceOptions options = {}) {
  const Read read = ReadTrace(text, options);
  EXPECT_TRUE(read.ok) << read.error.Message();
  EXPECT_EQ(read.profile.writtenIn, vemra::tools::TimeUnit::kMicrosecond);
  return Summary(read.profile);
}

// For traces that must be refused. The full message is returned, with the file name and place in
// front, so tests can check both the place and the reason.
std::string ErrorOf(const std::string &text, TraceOptions options = {}) {
  const Read read = ReadTrace(text, options);
  EXPECT_FALSE(read.ok) << text;
  return read.error.Message();
}

// A complete event of loop `loop`.
std::string X(const std::string &name, const std::string &ts, const std::string &dur, int loop,
              const std::string &type = "Conv") {
  // ts and dur go in as raw JSON, without quotes of their own. Callers can therefore pass a quoted
  // string, true or a malformed number such as 01. pid and tid are fixed, so these events share
  // one thread.
  return "{\"name\": \"" + name + "\", \"ph\": \"X\", \"ts\": " + ts + ", \"dur\": " + dur +
         ", \"pid\": 1, \"tid\": 2, \"args\": {\"loop\": " + std::to_string(loop) +
         ", \"model_name\": \"m\", \"op_type\": \"" + type + "\"}}";
}

// The separators matter to the tests of error places: event 0 starts at byte 2, after "[\n", and
// event 1 starts 2 bytes after the end of event 0, after ",\n".
std::string Array(const std::vector<std::string> &events) {
  std::string text = "[";
  for (size_t i = 0; i < events.size(); ++i) text += (i > 0 ? ",\n" : "\n") + events[i];
  return text + "\n]";
}

// Puts a member before and one after the event array, the latter with nested arrays, an object and
// a null, so the reader has to step over values it has no use for.
std::string Object(const std::vector<std::string> &events) {
  return "{\"displayTimeUnit\": \"ns\", \"traceEvents\": " + Array(events) +
         ", \"otherData\": {\"version\": [1, {\"a\": null}]}}";
}

TEST(TraceReaderTest, ObjectAndArrayFormsGiveTheSameTasks) {
  // Loop 7 comes first in the file and its tasks are out of order, so the expected list shows both
  // sorts. The stamps are microseconds: 2.5 with a duration of 1 becomes 2500 to 3500. The
  // metadata event has a loop, but its phase makes no task.
  const std::vector<std::string> events = {
      X("b", "2.5", "1", 7), X("a", "1", "0.25", 7),
      X("c", "1", "2", 3),   "{\"name\": \"meta\", \"ph\": \"M\", \"args\": {\"loop\": 1}}",
      X("d", "1", "1", 7),
  };
  const std::vector<std::string> expected = {
      "3:m:Conv:c:1000:3000",
      "7:m:Conv:a:1000:1250",  // by start; ties in file order
      "7:m:Conv:d:1000:2000",
      "7:m:Conv:b:2500:3500",
  };
  EXPECT_EQ(Tasks(Array(events)), expected);
  EXPECT_EQ(Tasks(Object(events)), expected);
  EXPECT_EQ(Tasks("{\"traceEvents\":" + Array(events) + "}"), expected);
  const Read read = ReadTrace(Object(events));
  EXPECT_THAT(read.profile.loopNumbers, ElementsAre(3, 7));
  // An event whose phase makes no task is not counted as skipped either, even though the metadata
  // event was left out.
  EXPECT_EQ(read.profile.skipped.Total(), 0u);
}

// An end event closes the latest open begin of the same pid and tid. On thread 1 the end at 13
// closes "inner" and the one at 15.0005 closes "outer"; the end at 14 belongs to thread 2 and must
// not disturb them. 15.0005 microseconds is 15000.5 ns, which rounds to 15001.
TEST(TraceReaderTest, BeginEndPairsMatchPerThreadAsAStack) {
  const std::string text = Array({
      R"({"name": "outer", "cat": "Outer", "ph": "B", "ts": 10, "pid": 1, "tid": 1, "args": {"loop": 1, "model_name": "m"}})",
      R"({"name": "other", "cat": "Other", "ph": "B", "ts": 11, "pid": 1, "tid": 2, "args": {"loop": 1, "model_name": "m"}})",
      R"({"name": "inner", "cat": "Inner", "ph": "B", "ts": 12, "pid": 1, "tid": 1, "args": {"loop": 1, "model_name": "m"}})",
      R"({"ph": "E", "ts": 13, "pid": 1, "tid": 1})",
      R"({"ph": "E", "ts": 14, "pid": 1, "tid": 2})",
      R"({"ph": "E", "ts": 15.0005, "pid": 1, "tid": 1, "args": {"ignored": 1}})",
      R"({"name": "nothing", "ph": "B", "ts": 16, "pid": 1, "tid": 1})",
      R"({"ph": "E", "ts": 17, "pid": 1, "tid": 1})",
      R"({"name": "open", "ph": "B", "ts": 18, "pid": 9, "tid": 9, "args": {"loop": 1}})",
      R"({"name": "i", "ph": "i", "ts": 19, "pid": 1, "tid": 1})",
  });
  const Read read = ReadTrace(text);
  ASSERT_TRUE(read.ok) << read.error.Message();
  // The pairs are sorted by start, not by when they closed: "outer" comes first although its end
  // is the last of the three. The op types come from cat, as there is no op_type in args.
  EXPECT_THAT(Summary(read.profile),
              ElementsAre("1:m:Outer:outer:10000:15001", "1:m:Other:other:11000:14000",
                          "1:m:Inner:inner:12000:13000"));
  // The pair without a loop (two events) and the begin event never ended.
  EXPECT_EQ(read.profile.skipped.Total(), 3u);
}

// The begin event gives the name and the start alone. Loop, model and op type are found in the end
// event's args, so a pair can be judged for a missing loop only after both halves are seen.
TEST(TraceReaderTest, EndFieldsComeFromTheEndEventWhenTheBeginLacksThem) {
  const std::string text = Array({
      R"({"name": "n", "ph": "B", "ts": 1, "pid": 1, "tid": 1})",
      R"({"ph": "E", "ts": 2, "pid": 1, "tid": 1, "args": {"loop": 4, "model_name": "m", "op_type": "T"}})",
  });
  EXPECT_THAT(Tasks(text), ElementsAre("4:m:T:n:1000:2000"));
}

TEST(TraceReaderTest, FieldsMapToOtherMembers) {
  const std::string event =
      R"({"name": "n", "cat": "C", "ph": "X", "ts": 1, "dur": 2, "pid": 12, "tid": "t7", )"
      R"("args": {"Iteration": "5", "deep": {"model": "g"}, "op_type": "T", "stop": 9}})";
  TraceOptions options;
  // Each entry maps a task field to a member path in the event. Dots lead into nested objects, and
  // numbers and strings both serve: the string "5" is read as a loop number and the number 12 as a
  // name.
  options.fields = {{"loop", "args.Iteration"},
                    {"model_name", "args.deep.model"},
                    {"op_name", "pid"},
                    {"op_type", "tid"}};
  EXPECT_THAT(Tasks(Array({event}), options), ElementsAre("5:g:t7:12:1000:3000"));
  // A mapped end time is an absolute stamp that replaces ts + dur: 9 microseconds gives 9000,
  // where start plus duration would give 3000. op_type is not mapped here, so the usual
  // args.op_type is used and "T" wins over the category.
  options.fields = {{"loop", "pid"}, {"model_name", "cat"}, {"task_end_time", "args.stop"}};
  EXPECT_THAT(Tasks(Array({event}), options), ElementsAre("12:C:T:n:1000:9000"));
  // Without args.op_type the category is the op type.
  EXPECT_THAT(Tasks(Array({R"({"name": "n", "cat": "C", "ph": "X", "ts": 1, "dur": 2, )"
                           R"("args": {"loop": 1, "model_name": "m"}})"})),
              ElementsAre("1:m:C:n:1000:3000"));

  // The options themselves are checked, though the event is fine: first a name that is no task
  // field, then a path with an empty step between two dots.
  options.fields = {{"iteration", "args.loop"}};
  EXPECT_THAT(ErrorOf(Array({event}), options), HasSubstr("unknown trace field \"iteration\""));
  options.fields = {{"loop", "args..loop"}};
  EXPECT_THAT(ErrorOf(Array({event}), options), HasSubstr("bad member path \"args..loop\""));
}

// A missing loop is tolerated as long as some task remains. Two of the three events lack it, and
// the one in between still makes the profile.
TEST(TraceReaderTest, EventsWithoutTheLoopAreSkippedAndCounted) {
  const std::string no_loop = R"({"name": "n", "ph": "X", "ts": 1, "dur": 2, "args": {}})";
  const Read read = ReadTrace(Array({no_loop, X("a", "1", "1", 2), no_loop}));
  ASSERT_TRUE(read.ok) << read.error.Message();
  EXPECT_EQ(read.profile.skipped.Total(), 2u);

  // With no task at all the same omission becomes an error. It names the path that was looked for
  // and the number of events passed over, so a wrong mapping can be told from an empty trace.
  EXPECT_EQ(ErrorOf(Array({no_loop})),
            "t.json: no task in the trace: no complete event (\"X\") or begin/end pair "
            "(\"B\"/\"E\") has the loop field (looked for \"args.loop\"); 1 event without it "
            "skipped");
  TraceOptions options;
  options.fields = {{"loop", "args.Iteration"}};
  // The message follows the mapping: it names the path set in the options, not the usual one.
  EXPECT_THAT(ErrorOf(Array({X("a", "1", "1", 2)}), options),
              HasSubstr("(looked for \"args.Iteration\"); 1 event without it skipped"));
  EXPECT_THAT(ErrorOf("[]"), HasSubstr("no task in the trace"));
  // A trace cut off while a pair was open.
  const std::string begin =
      R"({"name": "a", "ph": "B", "ts": 1, "pid": 1, "tid": 1, "args": {"loop": 1}})";
  EXPECT_THAT(ErrorOf(Array({begin})),
              HasSubstr("(looked for \"args.loop\"); 1 begin event (\"B\") that never ends "
                        "skipped"));
  // Both reasons appear in one message, each with its own count and with singular or plural to
  // match.
  EXPECT_THAT(ErrorOf(Array({no_loop, begin, begin})),
              HasSubstr("; 1 event without it and 2 begin events (\"B\") that never end skipped"));
  // Beside a complete task, a begin event that never ends is merely counted.
  const Read cut = ReadTrace(Array({X("a", "1", "1", 2), begin}));
  ASSERT_TRUE(cut.ok) << cut.error.Message();
  EXPECT_EQ(cut.profile.skipped.Total(), 1u);
}

// ts and dur are decimal microseconds that must reach nanoseconds without passing through a
// rounded floating-point value: near the 64-bit limit a double could not keep the last digits.
TEST(TraceReaderTest, StampsAreExactMicroseconds) {
  struct Case {
    const char *ts;
    const char *dur;
    const char *task;  // start:end, or the error's end
  };
  // The start and the sum are each checked against 64 bits. 18446744073709551.615 is the largest
  // start; half a nanosecond more rounds past the limit, and so does adding a duration of 0.001.
  // "1.5e-3" is 1.5 ns, rounded to 2, and 2000 ns later the task ends at 2002.
  const Case cases[] = {
      {"1700000050000.000", "0.001", "1700000050000000:1700000050000001"},
      {"0.0005", "0.0004999", "1:1"},
      {"1.5e-3", "2E+0", "2:2002"},
      {"1e0", "0", "1000:1000"},
      {"18446744073709551.615", "0", "18446744073709551615:18446744073709551615"},
      {"18446744073709551.6155", "0", "does not fit 64 bits in nanoseconds (microseconds)"},
      {"18446744073709551.615", "0.001", "ts + dur does not fit 64 bits in nanoseconds"},
      {"-1", "1", "is negative (microseconds)"},
      {"\"12.5\"", "1", "12500:13500"},
      {"true", "1", "is not a string or a number"},
      {"01", "1", "invalid JSON"},
  };
  for (const Case &c : cases) {
    const std::string text = Array({X("a", c.ts, c.dur, 1)});
    const Read read = ReadTrace(text);
    // The outcome of the read picks the comparison, and a wrong outcome still fails: an error text
    // never equals a start:end pair, and a pair is not part of the error messages.
    if (read.ok) {
      ASSERT_EQ(read.profile.loops.size(), 1u) << c.ts;
      const ProfilingMetric &task = read.profile.loops[0][0];
      EXPECT_EQ(std::to_string(task.taskStartTime) + ":" + std::to_string(task.taskEndTime), c.task)
          << c.ts;
    } else {
      EXPECT_THAT(read.error.what, HasSubstr(c.task)) << c.ts;
    }
  }
}

// Faults within the event array are placed by event index and byte offset, both from 0. The good
// event in front makes sure that neither is trivially zero.
TEST(TraceReaderTest, ErrorsNameTheEventAndItsOffset) {
  const std::string good = X("a", "1", "1", 1);
  struct Case {
    std::string text;
    std::string message;
  };
  // Event 1 starts after "[\n" + good + ",\n".
  const std::string at1 = "event 1 at byte " + std::to_string(2 + good.size() + 2) + ": ";
  // Most rows are placed at the start of the faulty event, even if the fault lies deeper in it.
  // The last is a fault between events, so its offset points at the stray "x", one byte after the
  // good event. 18446744073709551616 is one more than 64 bits hold. A raw 0xFF byte is not UTF-8
  // and an escape cut short is no character, so both strings are invalid JSON.
  const Case cases[] = {
      {Array({good, X("b", "x", "1", 1)}), at1 + "invalid JSON"},
      {Array({good, R"({"ph": "X", "ts": 1, "dur": 1, "args": {"loop": 1.5}})"}),
       at1 + "loop \"args.loop\" \"1.5\" is not an unsigned integer"},
      {Array({good, R"({"ph": "X", "ts": 1, "dur": 1, "args": {"loop": 18446744073709551616}})"}),
       at1 + "loop \"args.loop\" \"18446744073709551616\" overflows"},
      {Array({good, R"({"ph": "X", "ts": 1, "dur": 1, "args": {"loop": 1, "model_name": "m"}})"}),
       at1 + "no op_name (looked for \"name\")"},
      {Array({good, R"({"ph": "X", "ts": 1, "dur": 1, "name": "n", "args": {"loop": 1}})"}),
       at1 + "no model_name (looked for \"args.model_name\")"},
      {Array(
           {good,
            R"({"ph": "X", "ts": 1, "dur": 1, "name": "n", "args": {"loop": 1, "model_name": "m"}})"}),
       at1 + "no op_type (looked for \"args.op_type\", \"cat\")"},
      {Array({good, "[1]"}), at1 + "an event is a JSON object; this is not"},
      {"[\n" + good + ",\n,]", "event 1 at byte " + std::to_string(2 + good.size() + 2) +
                                   ": an event is a JSON object; this is not"},
      {Array({good, R"({"name": "a\u00"})"}), at1 + "invalid JSON"},
      {Array({good, "{\"name\": \"\xff\"}"}), at1 + "invalid JSON"},
      {"[\n" + good + ",\n{\"name\": \"cut", at1 + "the trace ends inside a string"},
      {"[\n" + good + ",\n{\"args\": {}", at1 + "the trace ends inside an event"},
      {"[\n" + good + " x", "event 1 at byte " + std::to_string(2 + good.size() + 1) +
                                ": expected ',' or ']' after an event"},
  };
  for (const Case &c : cases) {
    EXPECT_THAT(ErrorOf(c.text), HasSubstr("t.json: " + c.message)) << c.text;
  }
}

// Outside the event array there is no event to name, so the place is a line and column, both from
// 1. The last check also puts a byte order mark and a space before the object; neither may keep
// the trace from being read.
TEST(TraceReaderTest, FaultsOutsideTheEventsNameLineAndColumn) {
  const std::string events = Array({X("a", "1", "1", 1)});
  struct Case {
    std::string text;
    std::string message;
  };
  // The column is that of the offending value. In the fourth row "{" takes column 1, the quoted
  // name 2 to 14, the colon 15 and a space 16, so the value is at 17. In the fifth, 36 is the
  // second array, not its name. The line break in the sixth starts the column count again.
  const Case cases[] = {
      {"", "t.json:1:1: the trace is empty"},
      {"  x", "t.json:1:3: a trace is a JSON object or array; this starts with \"x\""},
      {"{\"other\": 1}", "t.json:1:1: no \"traceEvents\" member in the trace object"},
      {"{\"traceEvents\": {}}", "t.json:1:17: \"traceEvents\" is not an array"},
      {"{\"traceEvents\": [], \"traceEvents\": []}", "t.json:1:36: a second \"traceEvents\""},
      {"{\"a\":\n tru, \"traceEvents\": []}", "t.json:2:2: invalid JSON"},
      {"{\"traceEvents\": " + events + " \"b\": 1}", "expected ',' or '}' in the trace object"},
      {events + " []", "text after the end of the trace"},
  };
  for (const Case &c : cases) {
    EXPECT_THAT(ErrorOf(c.text), HasSubstr(c.message)) << c.text;
  }
  // An escaped member name is still the event array.
  EXPECT_THAT(Tasks("\xEF\xBB\xBF {\"trace\\u0045vents\": " + events + "}"),
              ElementsAre("1:m:Conv:a:1000:2000"));
}

// Compares the data pointers, not the characters: tasks with the same op name or model name must
// point at the same storage, also across loops. A trace repeats a few names very often, so a copy
// per task would waste memory.
TEST(TraceReaderTest, EqualTextsShareOneBuffer) {
  const Read read =
      ReadTrace(Array({X("a", "1", "1", 1), X("a", "2", "1", 1), X("a", "1", "1", 2)}));
  ASSERT_TRUE(read.ok);
  const ProfilingMetric &first = read.profile.loops[0][0];
  for (const auto &loop : read.profile.loops) {
    for (const ProfilingMetric &task : loop) {
      EXPECT_EQ(task.opName.data(), first.opName.data());
      EXPECT_EQ(task.modelName.data(), first.modelName.data());
    }
  }
}

// A trace with the turns that make cutting hard: strings holding "},{",
// nested arrays of objects, pairs across the cuts, unsorted loops.
std::string HardTrace(int events) {
  // The form repeats after 6 events and the loop after 5. As these share no factor, each form
  // meets each loop within 30 events.
  std::vector<std::string> list;
  for (int i = 0; i < events; ++i) {
    const std::string loop = std::to_string(i % 5);
    switch (i % 6) {
      case 0:
        // Stamps fall as i grows, so these tasks arrive in reverse order of start. With the 600
        // events used below they stay positive.
        list.push_back(X("op" + std::to_string(i % 7), std::to_string(1000 - i), "1.5", i % 5));
        break;
      case 1:
        // The name contains the very characters that separate two events, and the list in args has
        // the same sequence outside a string. A reader that starts in the middle can trust neither
        // as an event boundary.
        list.push_back(R"({"name": "s},{\"x\": 1},{", "ph": "X", "ts": 3, "dur": 1, "args": )"
                       R"({"loop": )" +
                       loop +
                       R"(, "model_name": "m", "op_type": "T", "l": [{"a": 1},{"b": [{}, {}]}]}})");
        break;
      case 2:
        // The matching end comes two events later, so a cut can fall between them. For i = 2 the
        // begin is stamped 2 and the end, at i = 4, is stamped 7.
        list.push_back(R"({"name": "p", "ph": "B", "ts": )" + std::to_string(i) +
                       R"(, "pid": 1, "tid": 1, "args": {"loop": )" + loop +
                       R"(, "model_name": "m", "op_type": "P"}})");
        break;
      case 3:
        list.push_back(R"({"ph": "C", "ts": 1, "args": {"v": 1}})");
        break;
      case 4:
        list.push_back(R"({"ph": "E", "ts": )" + std::to_string(i + 3) +
                       R"(, "pid": 1, "tid": 1})");
        break;
      default:
        // Has no loop and is counted as skipped, which gives the comparison of totals something to
        // add up across pieces.
        list.push_back(R"({"name": "no loop", "ph": "X", "ts": 1, "dur": 1})");
        break;
    }
  }
  return Object(list);
}

// How the text is cut and how many threads read it must not show in the result. The read with
// default options is the reference for tasks, order and skip count.
TEST(TraceReaderTest, ParallelReadingGivesWhatOneThreadGives) {
  const std::string text = HardTrace(600);
  TraceOptions one;
  const Read expected = ReadTrace(text, one);
  ASSERT_TRUE(expected.ok) << expected.error.Message();
  // Piece sizes run from a single byte, far below one event, to several events at a time, so cuts
  // land inside strings, numbers, nested objects and open pairs.
  for (size_t piece : {1, 7, 64, 300, 5000}) {
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      TraceOptions options;
      options.threads = threads;
      options.pieceSize = piece;
      const Read read = ReadTrace(text, options);
      ASSERT_TRUE(read.ok) << read.error.Message();
      EXPECT_EQ(Summary(read.profile), Summary(expected.profile)) << piece << " " << threads;
      EXPECT_EQ(read.profile.skipped.Total(), expected.profile.skipped.Total());
    }
  }
  // Faults far in: the same error with any cuts. The second is a string
  // followed by ':' and a stray '}', which must not pass for a member; the
  // third and fourth a member without its value, which must not let the
  // event end at the stray '}' after it.
  const std::string cut = text.substr(0, text.find("{\"name\": \"p\"", text.size() / 2));
  // The last three texts are cut where a pair's begin event would start in the second half, so the
  // fault replaces that event and a valid one follows. A reader that regains its footing there too
  // early would report another place or none.
  for (const std::string &bad : {text.substr(0, text.size() - 200) + "{\"ph\": 1,, }]}",
                                 cut + "{\"name\": \"r\": 1}}, " + X("a", "1", "1", 1) + "]}",
                                 cut + "{\"naype\":}}, " + X("a", "1", "1", 1) + "]}",
                                 cut + "{\"a\":, \"b\": 1}, " + X("a", "1", "1", 1) + "]}"}) {
    // The message of the plain read is the reference. It holds the event index and byte offset, so
    // pieces must convert their local counts into places in the whole text.
    const std::string message = ErrorOf(bad);
    for (size_t piece : {1, 64, 300, 100000}) {
      for (unsigned threads : {2u, 5u}) {
        TraceOptions options;
        options.threads = threads;
        options.pieceSize = piece;
        EXPECT_EQ(ErrorOf(bad, options), message) << piece << " " << threads;
      }
    }
  }
}

// Binary mode keeps the bytes as they are in the file, with no line-end translation.
std::string FileText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Ties two readers together: the example profile as CSV and as both trace forms must give the same
// loops, names, order and times. A change to one example file therefore needs the same change in
// the others.
TEST(TraceReaderTest, ExampleTraceHoldsTheExampleProfile) {
  Profile from_csv;
  ProfileError error;
  ASSERT_TRUE(ReadProfile(VEMRA_EXAMPLES_DIR "/profile.csv", &from_csv, &error)) << error.Message();
  // Without this, two empty profiles would compare equal and prove nothing.
  ASSERT_FALSE(from_csv.loops.empty());
  for (const char *name : {"/profile.trace.json", "/profile.trace-array.json"}) {
    const std::string trace = FileText(std::string(VEMRA_EXAMPLES_DIR) + name);
    const Read read = ReadTrace(trace);
    ASSERT_TRUE(read.ok) << name << ": " << read.error.Message();
    EXPECT_EQ(read.profile.skipped.Total(), 0u);
    EXPECT_EQ(Summary(read.profile), Summary(from_csv)) << name;
  }
}

// Every form a trace viewer reads gives the clean file's tasks, on one
// thread and cut in many places on several; what is skipped is counted by
// its reason.
TEST(TraceReaderTest, WhatViewersAcceptGivesTheCleanFilesTasks) {
  const std::vector<std::string> events = {X("a", "1", "1", 1), X("b", "3", "1", 1),
                                           X("c", "2", "2", 2), X("d", "5", "1", 2)};
  // The events are joined without brackets, so that each case can leave out, cut or extend the
  // closing part by itself.
  std::string body;
  for (size_t i = 0; i < events.size(); ++i) body += (i > 0 ? ",\n" : "\n") + events[i];
  const std::string clean = Array(events);
  // An end event with no begin before it. The complete events on the same thread open nothing, so
  // it cannot close them.
  const std::string extra_e = R"({"ph": "E", "ts": 0.5, "pid": 1, "tid": 2})";
  const std::string open_x =
      R"({"name": "o", "ph": "X", "ts": 9, "pid": 1, "tid": 2, "args": {"loop": 1}})";
  // One readable but irregular trace, with a part of the note it should leave and the skip counts
  // it should give. The tasks are the same for all cases.
  struct Case {
    std::string text;
    const char *note;  // empty: none
    SkippedEvents skipped;
  };
  SkippedEvents unmatched;
  unmatched.unmatchedEnd = 1;
  SkippedEvents open;
  // Both kinds of event lack an end time, so they share one reason.
  open.noDuration = 2;  // the X without dur and the B never ended
  // The first five rows stop early or end in a comma: the tasks are whole, so they are kept and a
  // note says what was odd. The fifth closes the array but not the object. The last two are well
  // formed and leave no note, only counts.
  const Case cases[] = {
      {"[" + body, "ends before its closing brackets", {}},
      {"[" + body + ",\n", "ends with a comma", {}},
      {"[" + body + ",\n]", "ends with a comma", {}},
      {"{\"traceEvents\": [" + body, "ends before its closing brackets", {}},
      {"{\"traceEvents\": [" + body + "]\n", "ends before its closing brackets", {}},
      {"[" + extra_e + "," + body + "]", "", unmatched},
      {"[" + body + "," + open_x + "," +
           R"({"name": "b", "ph": "B", "ts": 9, "pid": 1, "tid": 7, "args": {"loop": 1}})" + "]",
       "", open},
  };
  const std::vector<std::string> expected = Tasks(clean);
  for (const Case &c : cases) {
    for (const unsigned threads : {1u, 3u}) {
      TraceOptions options;
      options.threads = threads;
      // 40 bytes is less than one event, so with three threads many pieces begin inside an event,
      // and the missing end must still be recognised.
      options.pieceSize = threads == 1 ? 0 : 40;
      const Read read = ReadTrace(c.text, options);
      ASSERT_TRUE(read.ok) << c.text << "\n" << read.error.Message();
      EXPECT_EQ(Summary(read.profile), expected) << c.text;
      // Prints the whole list of notes as one string, so a substring can be looked for without
      // knowing which note holds it.
      const std::string notes = ::testing::PrintToString(read.profile.notes);
      if (*c.note == '\0') {
        EXPECT_TRUE(read.profile.notes.empty()) << notes;
      } else {
        EXPECT_THAT(notes, HasSubstr(c.note)) << c.text;
      }
      // Compares reason by reason, including those expected to be zero. A total would hide an
      // event counted under the wrong reason.
      for (size_t r = 0; r < c.skipped.Reasons().size(); ++r) {
        EXPECT_EQ(read.profile.skipped.Reasons()[r].count, c.skipped.Reasons()[r].count)
            << c.skipped.Reasons()[r].key << ": " << c.text;
      }
    }
  }
  // A negative zero stamp is zero; a negative stamp stays refused.
  EXPECT_THAT(Tasks(Array({X("a", "-0", "-0.0", 1)})), ElementsAre("1:m:Conv:a:0:0"));
  // -0.0001 microseconds is a tenth of a nanosecond and would round to 0, yet it is refused: the
  // sign is judged before rounding.
  EXPECT_THAT(ErrorOf(Array({X("a", "-0.0001", "1", 1)})), HasSubstr("is negative"));
  // Cut inside an event is no capture that stopped.
  EXPECT_THAT(ErrorOf("[" + body + ",\n{\"name\": \"a\""), HasSubstr("ends inside an event"));
}

// In the first pair both halves give a loop and an op type, and the end's 4 and "end" replace 3
// and "begin"; the model name, which the end lacks, stays from the begin. In the second the end's
// op_type must be merged before the lookup falls back to cat, or "C" would win over "T".
TEST(TraceReaderTest, PairsMergeTheirArgsAndTheEndEventsValueWins) {
  const std::string text = Array({
      R"({"name": "n", "cat": "C", "ph": "B", "ts": 1, "pid": 1, "tid": 1, )"
      R"("args": {"loop": 3, "model_name": "m", "op_type": "begin"}})",
      R"({"name": "other", "ph": "E", "ts": 2, "pid": 1, "tid": 1, )"
      R"("args": {"loop": 4, "op_type": "end"}})",
      // The end's args.op_type comes before the begin's category.
      R"({"name": "k", "cat": "C", "ph": "B", "ts": 5, "pid": 1, "tid": 1, )"
      R"("args": {"loop": 4, "model_name": "m"}})",
      R"({"ph": "E", "ts": 6, "pid": 1, "tid": 1, "args": {"op_type": "T"}})",
  });
  // The name is no member of args: the begin's stays.
  EXPECT_THAT(Tasks(text), ElementsAre("4:m:end:n:1000:2000", "4:m:T:k:5000:6000"));
}

// The fault shows only at the end event, so that is the place reported, but the begin is needed to
// find it. The begin is event 0 at byte 2, right after "[\n".
TEST(TraceReaderTest, AnEndStampedBeforeItsBeginNamesBoth) {
  const std::string begin =
      R"({"name": "n", "ph": "B", "ts": 5, "pid": 1, "tid": 1, "args": {"loop": 1, "model_name": "m", "op_type": "T"}})";
  EXPECT_EQ(ErrorOf(Array({begin, R"({"ph": "E", "ts": 4, "pid": 1, "tid": 1})"})),
            "t.json: event 1 at byte " + std::to_string(2 + begin.size() + 2) +
                ": end event (\"E\") stamped before its begin event 0 at byte 2");
}

// A training step as PyTorch's profiler exports it: metadata, step spans on
// the CPU process, gradient-ready events that share one name, kernels on the
// device's process and a counter.
std::string ProfilerSteps(int first_step, int steps, bool pairs = false) {
  // Metadata for both processes comes first. It has no ts and must neither make a task nor be
  // counted.
  std::vector<std::string> events = {
      R"({"name": "process_name", "ph": "M", "pid": 1, "args": {"name": "python"}})",
      R"({"name": "process_name", "ph": "M", "pid": 0, "args": {"name": "GPU 0"}})"};
  // The clock runs on through the steps. The first starts at 100, its operator at 101, the
  // gradients at 110, 120 and 140, and the span ends at 175. The next step starts at 178.
  int ts = 100;
  for (int step = first_step; step < first_step + steps; ++step) {
    const int start = ts;
    std::vector<std::string> body;
    body.push_back(R"({"name": "aten::conv2d", "cat": "cpu_op", "ph": "X", "ts": )" +
                   std::to_string(ts + 1) + R"(, "dur": 5, "pid": 1, "tid": 11, "args": {}})");
    ts += 10;
    for (int k = 0; k < 3; ++k) {
      body.push_back(R"({"name": "torch::autograd::AccumulateGrad", "cat": "cpu_op", "ph": "X", )"
                     R"("ts": )" +
                     std::to_string(ts) + R"(, "dur": 1, "pid": 1, "tid": 12, "args": {}})");
      // Stamped within the step's time but on pid 0, while the step span is on pid 1. Time alone
      // would put it in the loop; the pid keeps it out.
      body.push_back(R"({"name": "kernel", "cat": "kernel", "ph": "X", "ts": )" +
                     std::to_string(ts + 1) + R"(, "dur": 1, "pid": 0, "tid": 7, "args": {}})");
      // The gaps grow by 10 each time: 10, 20, then 30, so the gradient tasks are not evenly
      // spaced and a mixed-up order would show in the stamps.
      ts += 10 * (k + 1);
    }
    body.push_back(R"({"name": "mem", "ph": "C", "ts": )" + std::to_string(ts) +
                   R"(, "pid": 1, "args": {"bytes": 1}})");
    ts += 5;
    const std::string name = "ProfilerStep#" + std::to_string(step);
    // The same span in either of its two forms. As a pair its length is unknown until the end
    // event, after the events it contains; as a complete event it is known before them.
    if (pairs) {
      events.push_back(R"({"name": ")" + name + R"(", "ph": "B", "ts": )" + std::to_string(start) +
                       R"(, "pid": 1, "tid": 11})");
      events.insert(events.end(), body.begin(), body.end());
      events.push_back(R"({"ph": "E", "ts": )" + std::to_string(ts) + R"(, "pid": 1, "tid": 11})");
    } else {
      events.push_back(R"({"name": ")" + name +
                       R"(", "cat": "user_annotation", "ph": "X", "ts": )" + std::to_string(start) +
                       R"(, "dur": )" + std::to_string(ts - start) +
                       R"(, "pid": 1, "tid": 11, "args": {}})");
      events.insert(events.end(), body.begin(), body.end());
    }
    // Leaves a gap between steps, so the spans of one pid do not overlap.
    ts += 3;
  }
  return Object(events);
}

// The loop comes from the span around an event, not from its args. The "*" matches the step
// number, which becomes the loop number. Events with the redirect name become TensorRedirect
// tasks, and the model name, which such a trace lacks, is a constant.
TraceOptions TorchOptions() {
  TraceOptions options;
  options.loopSpan = "ProfilerStep#*";
  options.redirect = "torch::autograd::AccumulateGrad";
  options.constants = {{"model_name", "resnet50"}};
  return options;
}

// Both span forms must give the same tasks. The gradient events share one name, so each gets its
// position within its loop, and the count starts again at #0 in step 4.
TEST(TraceReaderTest, StepSpansMakeTheLoopsAndSharedRedirectNamesAreNumbered) {
  for (const bool pairs : {false, true}) {
    const Read read = ReadTrace(ProfilerSteps(3, 2, pairs), TorchOptions());
    ASSERT_TRUE(read.ok) << read.error.Message();
    EXPECT_THAT(read.profile.loopNumbers, ElementsAre(3, 4));
    const std::string g = "resnet50:TensorRedirect:torch::autograd::AccumulateGrad#";
    EXPECT_THAT(
        Summary(read.profile),
        ElementsAre("3:resnet50:cpu_op:aten::conv2d:101000:106000", "3:" + g + "0:110000:111000",
                    "3:" + g + "1:120000:121000", "3:" + g + "2:140000:141000",
                    "4:resnet50:cpu_op:aten::conv2d:179000:184000", "4:" + g + "0:188000:189000",
                    "4:" + g + "1:198000:199000", "4:" + g + "2:218000:219000"))
        << pairs;
    // The kernels run on the device's pid, in no step span of their own.
    EXPECT_EQ(read.profile.skipped.outsideSpans, 6u);
    // Three kernels in each of two steps make 6. That the total is no higher shows that the spans,
    // the metadata and the counters are not counted as skipped.
    EXPECT_EQ(read.profile.skipped.Total(), 6u);
    // The printer escapes quotes inside a string, hence the backslashes in the expected text.
    EXPECT_THAT(::testing::PrintToString(read.profile.notes),
                HasSubstr("named <name>#<k>, k the task's position among the loop's redirect "
                          "tasks from 0, such as \\\"torch::autograd::AccumulateGrad#0\\\""));
  }
  // Spans without a number are numbered by their order.
  std::string unnumbered = ProfilerSteps(3, 2);
  // Renames both spans to the same plain "step". No number is left in the name, so the order of
  // the spans has to supply 0 and 1.
  for (const char *step : {"ProfilerStep#3", "ProfilerStep#4"}) {
    unnumbered.replace(unnumbered.find(step), std::strlen(step), "step");
  }
  TraceOptions options = TorchOptions();
  options.loopSpan = "step";
  EXPECT_THAT(ReadTrace(unnumbered, options).profile.loopNumbers, ElementsAre(0, 1));

  options.loopSpan = "nothing*";
  EXPECT_THAT(ErrorOf(ProfilerSteps(3, 2), options),
              HasSubstr("no loop span in the trace: no complete event (\"X\") or begin/end pair "
                        "has a name that matches --loop-span \"nothing*\""));
  // Overlapping spans of one pid cannot say which loop a task is in.
  const std::string overlap = Array({R"({"name": "s1", "ph": "X", "ts": 1, "dur": 10, "pid": 1})",
                                     R"({"name": "s2", "ph": "X", "ts": 5, "dur": 10, "pid": 1})"});
  // The first span covers 1 to 11 and the second 5 to 15, so a task at 7 would lie in both. The
  // error names the later span by its place and the earlier one by its index.
  options.loopSpan = "s*";
  const std::string at1 = "event 1 at byte " + std::to_string(overlap.find("{\"name\": \"s2"));
  EXPECT_THAT(ErrorOf(overlap, options),
              HasSubstr(at1 + ": loop span \"s2\" starts inside loop span \"s1\" "
                              "(event 0) on pid \"1\""));
}

// The events --redirect names become redirect tasks whatever their op type
// says, so they need none: complete events and begin/end pairs alike. Any
// other task still needs one.
TEST(TraceReaderTest, RedirectTasksNeedNoOpType) {
  const std::string untyped = R"("args": {"loop": 1, "model_name": "m"})";
  const std::string trace = Array(
      {X("conv", "1", "2", 1),
       R"({"name": "grad", "ph": "X", "ts": 4, "dur": 1, "pid": 1, "tid": 2, )" + untyped + "}",
       R"({"name": "grad", "ph": "B", "ts": 6, "pid": 1, "tid": 2, )" + untyped + "}",
       R"({"name": "grad", "ph": "E", "ts": 8, "pid": 1, "tid": 2})"});
  TraceOptions options;
  options.redirect = "grad";
  EXPECT_THAT(Tasks(trace, options),
              ElementsAre("1:m:Conv:conv:1000:3000", "1:m:TensorRedirect:grad#0:4000:5000",
                          "1:m:TensorRedirect:grad#1:6000:8000"));
  options.redirect = "conv";
  EXPECT_THAT(ErrorOf(trace, options), HasSubstr("no op_type"));
}

TEST(TraceReaderTest, FiltersConstantsAndPathsIntoArraysAndDottedKeys) {
  const std::string text = Array({
      R"({"name": "a", "cat": "cpu_op", "ph": "X", "ts": 1, "dur": 1, "pid": 1, )"
      R"("args": {"step.no": 2, "list": [7, {"m": "g"}], "op_type": "T"}})",
      R"({"name": "b", "cat": "kernel", "ph": "X", "ts": 2, "dur": 1, "pid": 2, )"
      R"("args": {"step.no": 2, "list": [7, {"m": "g"}], "op_type": "T"}})",
      R"({"name": "c", "cat": "user", "ph": "B", "ts": 3, "pid": 1, "tid": 1, )"
      R"("args": {"step.no": 2, "list": [7, {"m": "g"}], "op_type": "T"}})",
      R"({"ph": "E", "ts": 4, "pid": 1, "tid": 1})",
      R"({"name": "d", "cat": "other", "ph": "X", "ts": 5, "dur": 1, "pid": 1, )"
      R"("args": {"step.no": 2, "list": [7, {"m": "g"}], "op_type": "T"}})",
  });
  TraceOptions options;
  // The escaped dot belongs to the key "step.no" instead of leading into a member. In the second
  // path, 1 is a position in the array, counted from 0, so it reaches {"m": "g"}.
  options.fields = {{"loop", "args.step\\.no"}, {"model_name", "args.list.1.m"}};
  // Filters on the same member are alternatives, and filters on different members must all hold:
  // cat is cpu_op or user, and pid is 1. "b" and "d" fail on the category. "c" is judged by its
  // begin event, so the end without a category does not drop the pair.
  options.filters = {{"cat", "cpu_op"}, {"cat", "user"}, {"pid", "1"}};
  const Read read = ReadTrace(text, options);
  ASSERT_TRUE(read.ok) << read.error.Message();
  EXPECT_THAT(Summary(read.profile), ElementsAre("2:g:T:a:1000:2000", "2:g:T:c:3000:4000"));
  EXPECT_EQ(read.profile.skipped.filteredOut, 2u);

  options.filters.clear();
  options.fields = {{"loop", "args.list.0"}};
  // Constants stand in for fields the event lacks; the loop is still read from the array and the
  // op name from name.
  options.constants = {{"model_name", "fixed"}, {"op_type", "Op"}};
  EXPECT_THAT(
      Tasks(Array({R"({"name": "a", "ph": "X", "ts": 1, "dur": 1, "args": {"list": [7]}})"}),
            options),
      ElementsAre("7:fixed:Op:a:1000:2000"));

  // Each row gives constants that must be refused and the message expected. They are faults in the
  // options, so the kind is kUsage rather than a fault of the trace.
  const std::pair<std::vector<std::pair<std::string, std::string>>, const char *> refused[] = {
      {{{"task_start_time", "1"}},
       "--set gives a constant to loop, model_name, op_name or op_type"},
      {{{"loop", "x"}}, "--set loop=x: the loop is an unsigned integer"},
      {{{"loop", "1"}}, "--field and --set both give loop"},
  };
  for (const auto &r : refused) {
    TraceOptions bad;
    bad.fields = {{"loop", "args.list.0"}};
    bad.constants = r.first;
    // The loop mapping stays for the row that tests the clash of --field and --set. In the others
    // it is removed, so that "loop=x" fails for its value and not for that clash.
    if (r.first[0].second != "1" || r.first[0].first != "loop") bad.fields.clear();
    const Read failed = ReadTrace(Array({X("a", "1", "1", 1)}), bad);
    EXPECT_THAT(failed.error.what, HasSubstr(r.second));
    EXPECT_EQ(failed.error.kind, ProfileError::Kind::kUsage);
  }
  // Loop spans already decide the loop, so a mapping for it as well would leave two sources that
  // may disagree.
  TraceOptions both = TorchOptions();
  both.fields = {{"loop", "args.loop"}};
  EXPECT_THAT(ErrorOf(ProfilerSteps(3, 2), both),
              HasSubstr("--loop-span gives the loops; the loop field cannot be mapped or set"));
}

// The check looks at a first stretch of the input and says whether it could still become a trace.
// An opening bracket with nothing after it passes, and so does "[]", although a full read refuses
// it for having no task.
TEST(TraceReaderTest, TheFirstBytesTellWhetherATraceCanBegin) {
  struct Case {
    std::string text;
    const char *error;  // null: it can
  };
  const Case cases[] = {
      {"  {", nullptr},
      {"[ ", nullptr},
      {"[\n{", nullptr},
      {"[]", nullptr},
      {std::string(4, '\0'),
       "s:1:1: a trace is a JSON object or array; this starts with byte 0x00"},
      {"\n x", "s:2:2: a trace is a JSON object or array; this starts with \"x\""},
      {"[[[[", "s: event 0 at byte 1: an event is a JSON object; this is not"},
      {"", "s:1:1: the trace is empty"},
  };
  for (const Case &c : cases) {
    ProfileError error;
    const bool ok = CheckTraceStart(c.text.data(), c.text.size(), "s", &error);
    EXPECT_EQ(ok, c.error == nullptr) << c.text;
    if (c.error != nullptr) {
      EXPECT_EQ(error.Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tools
}  // namespace vemra
