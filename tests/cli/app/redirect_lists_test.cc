// A tuning reads only the redirect tasks of a profile (CSV or trace) and
// hands the core the redirect lists with each loop's task count. Over tables
// of profiles and the fuzz corpora, that path must give what reading every
// task and handing the core the full lists gives: the same read or the same
// error, the same diagnosis of the checks, and the same lines, codes and
// results of the core.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "src/globals.h"
#include "src/profiling_analysis.h"
#include "src/tuning_driver.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tools/checks/checks.h"
#include "tools/inputs/profile_reader.h"
#include "tools/inputs/trace_reader.h"
#include "tools/run/ranks.h"

namespace vemra {
namespace tools {
namespace {

// The column numbers passed to WithCell count along this header: 1 is the model, 2 the op name, 3
// the op type, 4 and 5 the stamps. Several cases cut the header off a dump by this string's
// length, which works because Dump writes it first and unchanged.
const std::string kHeader = "loop,model_name,op_name,op_type,task_start_time,task_end_time\n";

// `loops` loops of two "Mul" tasks around the redirect tasks g0, g1 and g2,
// with steady gaps; `row` may change each row as it is written.
template <typename Row>
std::string Dump(int loops, Row row) {
  std::string text = kHeader;
  for (int l = 0; l < loops; ++l) {
    for (int m = 0; m < 3; ++m) {
      // The loop number shifts the whole loop, so the distances between its tasks stay the same
      // from loop to loop. Loop 2 with m = 1 starts at 1002: mul1 runs from 1002 to 1007 and g1
      // from 1012 to 1022.
      const uint64_t start = 1000 * m + l;
      std::vector<std::string> cells = {std::to_string(l),         "m",
                                        "mul" + std::to_string(m), "Mul",
                                        std::to_string(start),     std::to_string(start + 5)};
      // The callback sees the six tasks of a loop numbered 0 to 5, with the redirect tasks at 1, 3
      // and 5. It runs before the cells are joined, so it can change their text or their number.
      row(l, 2 * m, &cells);
      std::vector<std::string> redirect = {std::to_string(l),          "m",
                                           "g" + std::to_string(m),    "TensorRedirect",
                                           std::to_string(start + 10), std::to_string(start + 20)};
      row(l, 2 * m + 1, &redirect);
      for (const std::vector<std::string> *line : {&cells, &redirect}) {
        // A callback that clears the cells drops the row; joining them would leave a blank line
        // instead.
        if (line->empty()) continue;
        for (size_t i = 0; i < line->size(); ++i) text += (i > 0 ? "," : "") + (*line)[i];
        text += "\n";
      }
    }
  }
  return text;
}

std::string Dump(int loops) {
  return Dump(loops, [](int, int, std::vector<std::string> *) {});
}

// Dump(loops) with one cell changed: column `column` of task `task` of loop
// `loop` (tasks count from 0 in each loop; odd ones are redirect tasks).
std::string WithCell(int loops, int loop, int task, size_t column, const std::string &value) {
  return Dump(loops, [&](int l, int t, std::vector<std::string> *cells) {
    // A loop or task number outside the dump matches no row, and the text would then be the plain
    // Dump(loops) under another case name.
    if (l == loop && t == task) (*cells)[column] = value;
  });
}

// Dump(5) with the rows of loops 3 and 4 before the others.
std::string LoopsThreeAndFourFirst() {
  const std::string rows = Dump(5).substr(kHeader.size());
  // The newline in the pattern ties the match to the start of a row, so a 3 in another column
  // cannot match. Adding 1 leaves that newline with the rows before the cut, and both halves
  // remain whole rows when they change places.
  const size_t loop3 = rows.find("\n3,") + 1;
  return kHeader + rows.substr(loop3) + rows.substr(0, loop3);
}

// One CSV text with the options both reads share. The filter on the op type is not part of a case:
// the tests set it on a copy of the options.
struct Case {
  std::string name;
  std::string text;
  CsvOptions options;
};

// The names are more than labels: the last test expects some of them in the order they have here,
// so renaming or moving a case can mean changing that list too.
std::vector<Case> Cases() {
  CsvOptions plain;
  CsvOptions us;
  us.timeUnit = TimeUnit::kMicrosecond;
  CsvOptions renamed;
  // The reader has to look for the op type under the heading "kind", so picking out the redirect
  // rows depends on the renaming as well.
  renamed.columns = {{"op_type", "kind"}};
  std::vector<Case> cases = {
      {"well formed", Dump(5), plain},
      {"in microseconds", Dump(6), us},
      {"op type column renamed",
       "loop,model_name,op_name,kind,task_start_time,task_end_time\n" +
           Dump(5).substr(kHeader.size()),
       renamed},
      {"quoted texts with escapes and CRLF",
       Dump(5,
            [](int, int, std::vector<std::string> *cells) {
              (*cells)[1] = "\"m\"\"x\"";
              (*cells)[2] = "\"" + (*cells)[2] + ",\"\"q\"\"\"";
              (*cells)[5] += "\r";
            }),
       plain},
      {"loops of different lengths",
       Dump(5,
            [](int l, int t, std::vector<std::string> *cells) {
              // The comma operator puts both changes under the one condition: the row gets a
              // longer name and a seventh cell. The row appended after the dump then gives loop 3
              // seven tasks where the others have six.
              if (l == 3 && t == 2) (*cells)[2] = "longer name", cells->push_back("extra cell");
            }) +
           "3,m,add,Add,9000,9001\n",
       plain},
      {"loops in another order than the file's", LoopsThreeAndFourFirst(), plain},
      {"foreign model in a non-redirect row", WithCell(6, 3, 4, 1, "m2"), plain},
      {"foreign model in a redirect row", WithCell(5, 2, 3, 1, "m "), plain},
      {"first model empty, later ones not", WithCell(5, 0, 0, 1, ""), plain},
      {"every model empty",
       Dump(5, [](int, int, std::vector<std::string> *cells) { (*cells)[1] = ""; }), plain},
      {"loop without redirect",
       Dump(5,
            [](int l, int t, std::vector<std::string> *cells) {
              // The lower-case r keeps the type from being equal to the redirect type, so loop 2
              // has tasks but no redirect task. The last test expects this profile to be read with
              // every task.
              if (l == 2 && t % 2 == 1) (*cells)[3] = "Tensorredirect";
            }),
       plain},
      {"op types near the redirect type",
       Dump(5,
            [](int, int t, std::vector<std::string> *cells) {
              // A trailing space here and a missing last letter below: a comparison by prefix or
              // after trimming would take these tasks for redirect tasks and lengthen the kept
              // lists.
              if (t == 0) (*cells)[3] = "TensorRedirect ";
              if (t == 2) (*cells)[3] = "TensorRedirec";
            }),
       plain},
      {"three loops", Dump(3), plain},
      {"op name differs in loop 2", WithCell(5, 2, 3, 2, "g1x"), plain},
      {"redirect task starting early", WithCell(5, 4, 3, 4, "11"), plain},
      {"unsteady gaps",
       Dump(8,
            [](int l, int t, std::vector<std::string> *cells) {
              // Task 5 is g2. Its start moves by 40 a loop, from 2010 in loop 0 to 2290 in loop 7,
              // while g0 and g1 move by 1, so the distance from g1 to g2 changes with the loop.
              if (t == 5) (*cells)[4] = std::to_string(2010 + 40 * l), (*cells)[5] = "99999";
            }),
       plain},
      {"redirect tasks only", kHeader + "1,m,g0,TensorRedirect,1,2\n2,m,g0,TensorRedirect,1,2\n",
       plain},
      {"header only", kHeader, plain},
      {"empty", "", plain},
      {"short non-redirect row", Dump(5) + "2,m,x,Mul,1\n", plain},
      {"bad stamp in a non-redirect row", WithCell(5, 3, 2, 5, "1x"), us},
      {"bad loop in a non-redirect row", Dump(5) + "-1,m,x,Mul,1,2\n", plain},
      {"bad row after a foreign model",
       Dump(5,
            [](int l, int t, std::vector<std::string> *cells) {
              // The foreign model stands three loops ahead of the row with the empty start stamp.
              // Meeting the model first must not keep the filtered read from ending as the full
              // read does.
              if (l == 1 && t == 0) (*cells)[1] = "other";
              if (l == 4 && t == 4) (*cells)[4] = "";
            }),
       plain},
      {"quoted field not closed", Dump(5) + "2,m,\"x,Mul,1,2\n", plain},
  };
  return cases;
}

// Every file of a fuzz corpus, as a case: the CSV reader's corpus as it is,
// the parallel reader's with its first three bytes read as that target reads
// them (the dialect options; the threads and chunk size are the test's).
std::vector<Case> CorpusCases() {
  std::vector<Case> cases;
  for (const std::string corpus : {"profile_reader_fuzz", "csv_parallel_fuzz"}) {
    const std::string dir = std::string(VEMRA_EXAMPLES_DIR) + "/../fuzz/corpus/" + corpus;
    DIR *listing = opendir(dir.c_str());
    EXPECT_NE(listing, nullptr) << dir;
    // This function returns a value, so it cannot use a fatal assertion. The failure is recorded
    // above and the corpus skipped, because readdir needs an open directory.
    if (listing == nullptr) continue;
    std::vector<std::string> names;
    while (const dirent *entry = readdir(listing)) {
      // Leaves out the entries "." and "..", along with hidden files.
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(listing);
    // readdir promises no order; sorting makes the cases run in the same order on each machine.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
      std::string text = vemra_test::ReadFile(dir + "/" + name);
      CsvOptions options;
      if (corpus == std::string("csv_parallel_fuzz")) {
        // A shorter file has no third byte to take the options from.
        if (text.size() < 3) continue;
        // The options sit in the low three bits of the third byte and combine freely: 5 sets
        // microseconds and the renamed column and leaves the delimiter alone. The first two bytes
        // are dropped unused.
        if (text[2] & 1) options.timeUnit = TimeUnit::kMicrosecond;
        if (text[2] & 2) options.delimiter = '\t';
        if (text[2] & 4) options.columns = {{"op_name", "name"}};
        text = text.substr(3);
      }
      cases.push_back({corpus + "/" + name, text, options});
    }
  }
  return cases;
}

// The trace counterpart of Case; here too the op type filter, the thread count and the piece size
// are set by the tests and not by the case.
struct TraceCase {
  std::string name;
  std::string text;
  TraceOptions options;
};

// A task of Trace(), as it is written; `raw` replaces the event.
struct TraceTask {
  // Written as the "loop" argument of the event, and left out when spans give the loop.
  int loop;
  std::string model, name, type;
  uint64_t ts, dur;  // microseconds
  bool pair = false;
  std::string raw;
};

// `loops` loops of two "Mul" tasks around the redirect tasks g0, g1 and g2,
// with steady gaps, as complete events (or begin/end pairs) in file order;
// `task` may change each task as it is written. With `spans`, the loop is no
// member: a span "step<l>" on pid 1 holds each loop's tasks.
template <typename Change>
std::string Trace(int loops, Change task, bool spans = false) {
  std::vector<std::string> events;
  for (int l = 0; l < loops; ++l) {
    // Loops lie 10000 apart and their unchanged tasks end within about 2020 of the base, so each
    // loop fits in its span of 9000 and leaves a stretch before the next loop that belongs to no
    // span.
    const uint64_t base = 10000 * static_cast<uint64_t>(l);
    if (spans) {
      events.push_back(R"({"name": "step)" + std::to_string(l) + R"(", "ph": "X", "ts": )" +
                       std::to_string(base) + R"(, "dur": 9000, "pid": 1, "tid": 1})");
    }
    for (int t = 0; t < 6; ++t) {
      const int m = t / 2;
      const bool redirect = t % 2 == 1;
      // The values follow the order of the struct's members. Task 3 of loop 2 becomes g1 with
      // start 20000 + 1000 + 10 + 2 = 21012 and duration 10.
      TraceTask written{l,
                        "m",
                        redirect ? "g" + std::to_string(m) : "mul" + std::to_string(m),
                        redirect ? "TensorRedirect" : "Mul",
                        base + 1000 * m + (redirect ? 10 : 0) + l,
                        redirect ? 10u : 5u,
                        false,
                        ""};
      // The change comes before any text is built, so it can alter a field, ask for a pair or
      // supply a raw event that is taken as it stands.
      task(l, t, &written);
      if (!written.raw.empty()) {
        events.push_back(written.raw);
        continue;
      }
      // The text closes both the args object and the event, so it has to come last in whatever it
      // is appended to.
      const std::string args =
          R"("args": {)" + (spans ? "" : R"("loop": )" + std::to_string(written.loop) + ", ") +
          R"("model_name": ")" + written.model + R"(", "op_type": ")" + written.type + R"("}})";
      // "Mul" tasks go to thread 2 and redirect tasks to thread 3, apart from the spans on thread
      // 1. Begin and end events are matched by process and thread, so pairs of the two kinds do
      // not nest in each other.
      const std::string thread = R"(, "pid": 1, "tid": )" + std::to_string(2 + t % 2) + ", ";
      if (written.pair) {
        events.push_back(R"({"name": ")" + written.name + R"(", "ph": "B", "ts": )" +
                         std::to_string(written.ts) + thread + args);
        // The end event carries no args, so the two characters ", " that lead up to them are cut
        // from the thread text before the brace.
        events.push_back(R"({"ph": "E", "ts": )" + std::to_string(written.ts + written.dur) +
                         thread.substr(0, thread.size() - 2) + "}");
      } else {
        events.push_back(R"({"name": ")" + written.name + R"(", "cat": "c", "ph": "X", "ts": )" +
                         std::to_string(written.ts) + R"(, "dur": )" + std::to_string(written.dur) +
                         thread + args);
      }
    }
  }
  std::string text = "{\"traceEvents\": [";
  // The comma goes in front of each event but the first, so the array has no trailing comma, which
  // JSON does not allow.
  for (size_t i = 0; i < events.size(); ++i) text += (i > 0 ? ",\n" : "\n") + events[i];
  return text + "\n]}";
}

std::string Trace(int loops) {
  return Trace(loops, [](int, int, TraceTask *) {});
}

// Trace(loops) with one task changed.
template <typename Change>
std::string TraceWith(int loops, int loop, int task, Change change) {
  return Trace(loops, [&](int l, int t, TraceTask *written) {
    // The other tasks keep their plain form, so a difference between the two reads comes from this
    // one task.
    if (l == loop && t == task) change(written);
  });
}

// Trace(loops) with one task's event replaced.
std::string TraceWithEvent(int loops, int loop, int task, const std::string &event) {
  return TraceWith(loops, loop, task, [&](TraceTask *t) { t->raw = event; });
}

std::vector<TraceCase> TraceCases() {
  const TraceOptions plain;
  TraceOptions spans;
  // Matches the names "step0", "step1" and so on that Trace gives its spans.
  spans.loopSpan = "step*";
  // The filters name the two op types Trace writes. The case that uses them turns task 4 into an
  // "Add" task, which neither filter matches.
  TraceOptions where;
  where.filters = {{"args.op_type", "TensorRedirect"}, {"args.op_type", "Mul"}};
  TraceOptions set_model;
  // The constant is the model the gradient summary in the work directory uses, while the events of
  // that case say "ignored".
  set_model.constants = {{"model_name", "m"}};
  TraceOptions renaming;
  renaming.redirect = "grad*";
  // Turns a change of one task into a callback for Trace that touches the odd tasks, which are the
  // redirect tasks. The change receives the loop number but not the task number.
  const auto every = [](auto change) {
    return [change](int l, int t, TraceTask *task) {
      if (t % 2 == 1) change(l, task);
    };
  };
  return {
      {"well formed", Trace(5), plain},
      {"tasks out of start order",
       Trace(6, [](int, int t, TraceTask *task) { task->ts += t == 1 ? 3000 : 0; }), plain},
      {"loops in another order than the file's",
       Trace(5, [](int l, int, TraceTask *task) { task->loop = (l + 2) % 5; }), plain},
      {"redirect tasks as pairs", Trace(5, every([](int, TraceTask *task) { task->pair = true; })),
       plain},
      {"other tasks as pairs",
       Trace(5, [](int, int t, TraceTask *task) { task->pair = t % 2 == 0; }), plain},
      {"foreign model in another task", TraceWith(6, 3, 4, [](TraceTask *t) { t->model = "m2"; }),
       plain},
      {"foreign model in a redirect task",
       TraceWith(5, 2, 3, [](TraceTask *t) { t->model = "m "; }), plain},
      {"foreign model in a pair",
       TraceWith(5, 4, 2, [](TraceTask *t) { t->model = "x", t->pair = true; }), plain},
      {"foreign model in loop 0's first task",
       TraceWith(5, 0, 0, [](TraceTask *t) { t->model = ""; }), plain},
      {"loop without redirect",
       Trace(5,
             [](int l, int t, TraceTask *task) {
               if (l == 2 && t % 2 == 1) task->type = "Tensorredirect";
             }),
       plain},
      {"loop of other tasks only", TraceWith(5, 4, 0, [](TraceTask *t) { t->loop = 9; }), plain},
      {"three loops", Trace(3), plain},
      {"op name differs in loop 2", TraceWith(5, 2, 3, [](TraceTask *t) { t->name = "g1x"; }),
       plain},
      {"redirect task starting early", TraceWith(5, 4, 3, [](TraceTask *t) { t->ts -= 999; }),
       plain},
      {"filtered by --where",
       Trace(5,
             [](int, int t, TraceTask *task) {
               if (t == 4) task->type = "Add";
             }),
       where},
      {"model given by --set", Trace(5, [](int, int, TraceTask *task) { task->model = "ignored"; }),
       set_model},
      {"redirect tasks named by --redirect and numbered",
       Trace(5, every([](int, TraceTask *task) { task->name = "grad", task->type = "Hook"; })),
       renaming},
      {"loops by spans",
       Trace(
           5, [](int, int, TraceTask *) {}, true),
       spans},
      {"spans with redirect pairs and tasks outside them",
       Trace(
           5,
           [](int l, int t, TraceTask *task) {
             // Redirect tasks are written as pairs, and so is task 2 of loop 2, which is moved out
             // of its span below; this mixes both event forms with the lookup of loops by span.
             task->pair = t % 2 == 1 || (l == 2 && t == 2);
             // The task starts at 10000 + 1 + 9500 = 19501, after span 1 ends at 19000 and before
             // span 2 begins at 20000.
             if (l == 1 && t == 0) task->ts += 9500;
             // The same for a pair: it begins at 20000 + 1000 + 2 + 8500 = 29502, past the end of
             // span 2 at 29000.
             if (l == 2 && t == 2) task->ts += 8500;
           },
           true),
       spans},
      {"bad stamp in another task",
       TraceWithEvent(5, 3, 2,
                      R"({"name": "a", "ph": "X", "ts": "1x", "dur": 1, "args": {"loop": 3}})"),
       plain},
      {"another task without op type",
       TraceWithEvent(
           5, 1, 4,
           R"({"name": "a", "ph": "X", "ts": 1, "dur": 1, "args": {"loop": 1, "model_name": "m"}})"),
       plain},
      {"op name that is no text in another task",
       TraceWithEvent(
           5, 1, 4,
           R"({"name": [1], "ph": "X", "ts": 1, "dur": 1, "args": {"loop": 1, "model_name": "m", "op_type": "Mul"}})"),
       plain},
      {"bad loop after a foreign model",
       Trace(5,
             [](int l, int t, TraceTask *task) {
               // As in the CSV case, the foreign model comes first and the bad event three loops
               // later, and the two reads must still agree on the outcome.
               if (l == 1 && t == 0) task->model = "other";
               if (l == 4 && t == 4) {
                 task->raw = R"({"name": "a", "ph": "X", "ts": 1, "dur": 1, "args": {"loop": -1}})";
               }
             }),
       plain},
      {"begin without its end",
       TraceWithEvent(
           5, 2, 2,
           R"({"name": "a", "ph": "B", "ts": 1, "pid": 7, "tid": 7, "args": {"loop": 2, "model_name": "m", "op_type": "Mul"}})"),
       plain},
      {"no event with the loop",
       R"([{"name": "a", "ph": "X", "ts": 1, "dur": 1, "args": {"op_type": "TensorRedirect"}}])",
       plain},
      {"cut inside an event", Trace(5).substr(0, Trace(5).size() / 2), plain},
  };
}

// The trace reader's fuzz corpus, in the three forms its target reads.
std::vector<TraceCase> TraceCorpusCases() {
  std::vector<TraceCase> cases;
  const std::string dir = std::string(VEMRA_EXAMPLES_DIR) + "/../fuzz/corpus/trace_reader_fuzz";
  for (const std::string &name : vemra_test::DirectoryEntries(dir)) {
    const std::string text = vemra_test::ReadFile(dir + "/" + name);
    // The file's bytes may be a whole trace or a piece of one. The two wrapped forms put the same
    // bytes where the events of an array and of a "traceEvents" member stand, the latter with
    // another member after it.
    cases.push_back({name, text, {}});
    cases.push_back({name + " as an array", "[" + text + "]", {}});
    cases.push_back(
        {name + " as an object", "{\"traceEvents\": [" + text + "], \"other\": [{}]}", {}});
  }
  return cases;
}

// Turns a read into one text, so two reads can be compared by one string check and a mismatch
// shows the parts that differ. After a failed read the profile is not looked at.
std::string Describe(bool ok, const Profile &profile, const ProfileError &error) {
  if (!ok) return "error " + error.Message();
  std::string out = profile.kept ? "kept\n" : "every task\n";
  for (const SkippedEvents::Reason &reason : profile.skipped.Reasons()) {
    if (reason.count > 0)
      out += std::string(reason.key) + " " + std::to_string(reason.count) + "\n";
  }
  for (const std::string &note : profile.notes) out += "note " + note + "\n";
  for (size_t l = 0; l < profile.loops.size(); ++l) {
    out += "loop " + std::to_string(profile.loopNumbers[l]);
    // The count stands for the tasks that were left out. A loop of Dump(5) prints as "loop 0 of 6
    // tasks" followed by three tasks.
    if (profile.kept) out += " of " + std::to_string(profile.taskCounts[l]) + " tasks";
    out += "\n";
    for (const ProfilingMetric &task : profile.loops[l]) {
      out += task.modelName + "|" + task.opName + "|" + task.opType + "|" +
             std::to_string(task.taskStartTime) + "|" + std::to_string(task.taskEndTime) + "\n";
    }
  }
  return out;
}

// The full profile as the kept one would stand for it: each loop's redirect
// tasks and its task count.
std::string DescribeAsKept(const Profile &full) {
  Profile kept;
  kept.kept = true;
  kept.loopNumbers = full.loopNumbers;
  kept.skipped = full.skipped;
  kept.notes = full.notes;
  for (const std::vector<ProfilingMetric> &loop : full.loops) {
    // Counts the loop before filtering. The list added next stays empty if no task matches, so the
    // lists and the counts keep one entry for each loop.
    kept.taskCounts.push_back(loop.size());
    kept.loops.emplace_back();
    for (const ProfilingMetric &task : loop) {
      // The comparison is exact, which makes it the measure for the reader's own filter in the
      // cases with nearly equal op types.
      if (task.opType == g_tensorRedirect) kept.loops.back().push_back(task);
    }
  }
  return Describe(true, kept, ProfileError());
}

std::string DescribeDiagnosis(bool ok, const Diagnosis &diagnosis) {
  // A passed check compares as one word, so whatever the diagnosis holds then plays no part.
  if (ok) return "passed";
  return diagnosis.error + "|" + std::to_string(diagnosis.status) + "|" + diagnosis.file + "|" +
         diagnosis.message + "|" + diagnosis.details.dump();
}

// What the core wrote and found.
struct CoreRun {
  int code;
  std::vector<std::string> lines;  // "function|level|message"
  std::string result;

  // EXPECT_EQ needs this to compare two runs; PrintTo below is what googletest calls to show them
  // when they differ.
  bool operator==(const CoreRun &other) const {
    return code == other.code && lines == other.lines && result == other.result;
  }
};

void PrintTo(const CoreRun &run, std::ostream *out) {
  *out << "code " << run.code << "\n" << run.result;
  for (const std::string &line : run.lines) *out << line << "\n";
}

std::vector<std::string> CapturedLines() {
  std::vector<std::string> lines;
  for (const vemra_test::LogLine &line : vemra_test::LogCapture::Get().lines()) {
    lines.push_back(line.Function() + "|" + std::to_string(line.level) + "|" + line.Message());
  }
  return lines;
}

// The analysis alone, every level enabled.
CoreRun Analyse(const ProfileTasks &tasks) {
  // Clears the lines of the run before; CapturedLines would otherwise return them along with this
  // run's.
  vemra_test::LogCapture::Get().Reset();
  std::vector<BPTimeInfo> times;
  AnalysisDetail detail;
  CoreRun run;
  run.code = GetBPTimeFromProfiling(tasks, times, &detail);
  run.lines = CapturedLines();
  for (const BPTimeInfo &info : times) {
    run.result += info.opName + "=" + std::to_string(info.time) + "\n";
  }
  // One line for each gradient position: the deviation, the flag, then that position's gap in each
  // loop. The inner loop walks down a column, so each row of gaps must be as long as the deviation
  // list. std::to_string writes six decimals, and smaller differences in a deviation do not show.
  for (size_t j = 0; j < detail.deviation.size(); ++j) {
    run.result += std::to_string(detail.deviation[j]) + (detail.unsteady[j] ? " unsteady" : "");
    for (const std::vector<uint64_t> &row : detail.gaps) run.result += " " + std::to_string(row[j]);
    run.result += "\n";
  }
  return run;
}

// The entry point with debug lines off, as the tool runs it on kept tasks.
// No SoC version is set: a run that gets past the analysis and the join
// stops at the path search, and no tune bank is touched.
CoreRun Tune(const ProfileTasks &tasks, const std::string &work_path) {
  vemra_test::LogCapture::Get().Reset();
  // Has to follow the Reset above and come before the run, so that the captured lines are those of
  // the three levels named here.
  vemra_test::LogCapture::Get().EnableOnly(
      {vemra_test::kInfo, vemra_test::kWarning, vemra_test::kError});
  // The name is a global that outlives a run. Both runs start from the same odd value, so one that
  // fails to set the name cannot pass by finding the right name left by the other.
  g_modelName = "left from an earlier run";
  TuneOutcome outcome;
  CoreRun run;
  run.code = VemraGradientFusionTune(tasks, work_path, UpdateRequest(), &outcome);
  run.lines = CapturedLines();
  run.result = g_modelName + "\n";
  for (const GradientInfo &info : outcome.gradients) {
    run.result += info.opName + "=" + std::to_string(info.time) + "/" +
                  std::to_string(info.gradientSize) + "\n";
  }
  return run;
}

class RedirectListsTest : public ::testing::Test {
 protected:
  RedirectListsTest() {
    // The environment of whoever runs the tests could hold a SoC version, which would take the
    // runs further than Tune intends.
    unsetenv("VEMRA_SOC_VERSION");
    // The rows cover g0, g1 and g2 of model "m", the names most cases use. The three sizes differ,
    // so sizes joined to the wrong gradient would show in the result of Tune.
    work_.Write("gradient_summary.csv",
                "graph_id,trace_node_name,group_name,data_type,gradient_size(byte)\n"
                "m,g0,grp,float32,4096\n"
                "m,g1,grp,float16,1024\n"
                "m,g2,grp,float16,512\n");
  }

  // Reads c with every task and with the redirect tasks only, and compares
  // what the reader, the checks and the core make of both.
  void Compare(const Case &c) {
    SCOPED_TRACE(c.name);
    CsvOptions every = c.options;
    Profile full;
    ProfileError full_error;
    const bool full_ok =
        ParseProfile(c.text.data(), c.text.size(), "p.csv", every, &full, &full_error);

    CsvOptions only = c.options;
    only.onlyOpType = g_tensorRedirect;
    Profile kept;
    ProfileError kept_error;
    const bool kept_ok =
        ParseProfile(c.text.data(), c.text.size(), "p.csv", only, &kept, &kept_error);
    const std::string described = Describe(kept_ok, kept, kept_error);
    // A plain row such as "0,m,mul0,Mul,0,5" has 16 characters, so chunks of 1 and 7 bytes cut
    // inside rows and one of 40 takes in more than one. Each must give what the serial read of the
    // redirect tasks gives, errors included.
    for (const size_t chunk : {size_t{1}, size_t{7}, size_t{40}}) {
      Profile parallel;
      ProfileError parallel_error;
      const bool parallel_ok = ParseProfileParallel(c.text.data(), c.text.size(), "p.csv", only, 3,
                                                    chunk, false, &parallel, &parallel_error);
      EXPECT_EQ(Describe(parallel_ok, parallel, parallel_error), described) << "chunk " << chunk;
    }

    CompareReads(full_ok, full, full_error, kept_ok, kept, kept_error, "p.csv");
  }

  // What the reader, the checks and the core make of a read with every task
  // and of one with the redirect tasks only.
  void CompareReads(bool full_ok, const Profile &full, const ProfileError &full_error, bool kept_ok,
                    const Profile &kept, const ProfileError &kept_error,
                    const std::string &source) {
    const std::string described = Describe(kept_ok, kept, kept_error);
    // A fatal failure leaves this function alone; the caller goes on to its next step. The text
    // attached shows what the filtered read made of the input.
    ASSERT_EQ(kept_ok, full_ok) << described;
    // Both reads failed here, so there is no profile for the checks or the core, and the errors
    // are what is left to compare.
    if (!full_ok) {
      EXPECT_EQ(kept_error.Message(), full_error.Message());
      EXPECT_EQ(kept_error.kind, full_error.kind);
      return;
    }
    // If the reader kept the redirect tasks, the full profile is first cut down to the same form.
    // If it fell back to every task, the two profiles must match as they are.
    EXPECT_EQ(described, kept.kept ? DescribeAsKept(full) : Describe(true, full, full_error));
    if (!kept.kept) return;  // read again with every task: the same profile

    Diagnosis full_diagnosis;
    Diagnosis kept_diagnosis;
    const bool full_passed = CheckProfile(full, source, &full_diagnosis);
    const bool kept_passed = CheckProfile(kept, source, &kept_diagnosis);
    EXPECT_EQ(DescribeDiagnosis(kept_passed, kept_diagnosis),
              DescribeDiagnosis(full_passed, full_diagnosis));
    EXPECT_EQ(GradientNames(kept), GradientNames(full));

    // The left side passes the redirect lists with their task counts, the right side the full
    // lists. Codes, log lines and results must all agree, so a message that mentions a task count
    // is compared too.
    EXPECT_EQ(Analyse(TasksOf(kept)), Analyse(ProfileTasks(full.loops)));
    EXPECT_EQ(Tune(TasksOf(kept), work_.path()), Tune(ProfileTasks(full.loops), work_.path()));
  }

  // Reads a trace with every task on one thread, and with the redirect
  // tasks only on several threads cut in small pieces, and compares.
  void CompareTrace(const TraceCase &c) {
    SCOPED_TRACE(c.name);
    Profile full;
    ProfileError full_error;
    const bool full_ok =
        ParseTrace(c.text.data(), c.text.size(), "t.json", c.options, &full, &full_error);
    std::string described;
    // The single-thread entry has to stay first: it sets the text that the later entries are
    // compared with.
    for (const auto &cut : {std::make_pair(1u, size_t{0}), std::make_pair(3u, size_t{1}),
                            std::make_pair(2u, size_t{40}), std::make_pair(4u, size_t{300})}) {
      TraceOptions only = c.options;
      only.onlyOpType = g_tensorRedirect;
      only.threads = cut.first;
      only.pieceSize = cut.second;
      Profile kept;
      ProfileError kept_error;
      const bool kept_ok =
          ParseTrace(c.text.data(), c.text.size(), "t.json", only, &kept, &kept_error);
      if (cut.first == 1) {
        described = Describe(kept_ok, kept, kept_error);
        // The checks and the core run once for each case, on the single-thread read. The other
        // cuts need no more than the same description.
        CompareReads(full_ok, full, full_error, kept_ok, kept, kept_error, "t.json");
      } else {
        EXPECT_EQ(Describe(kept_ok, kept, kept_error), described)
            << cut.first << " threads, pieces of " << cut.second;
      }
    }
  }

  vemra_test::TempDir work_;
};

TEST_F(RedirectListsTest, KeptTasksGiveWhatEveryTaskGives) {
  for (const Case &c : Cases()) Compare(c);
  for (const TraceCase &c : TraceCases()) CompareTrace(c);
}

TEST_F(RedirectListsTest, FuzzCorporaGiveWhatEveryTaskGives) {
  const std::vector<Case> cases = CorpusCases();
  // An empty corpus would let the loop below pass without testing anything.
  EXPECT_GE(cases.size(), 5u);
  for (const Case &c : cases) Compare(c);
  const std::vector<TraceCase> traces = TraceCorpusCases();
  // Each file gives three cases, so this asks for at least five files.
  EXPECT_GE(traces.size(), 15u);
  for (const TraceCase &c : traces) CompareTrace(c);
}

// The names of the cases that a read of the redirect tasks only, by `read`,
// reads again with every task.
template <typename Case, typename Read>
std::vector<std::string> ReadWithEveryTask(const std::vector<Case> &cases, Read read) {
  std::vector<std::string> names;
  for (const Case &c : cases) {
    Profile profile;
    ProfileError error;
    // A failed read is left out whatever its profile holds, so cases with errors do not appear in
    // the lists below.
    if (read(c, &profile, &error) && !profile.kept) names.push_back(c.name);
  }
  return names;
}

// The cases where the kept tasks stand for the profile keep only those;
// the others are read again with every task.
TEST_F(RedirectListsTest, OnlyProfilesOfOneModelWithRedirectsInEveryLoopAreKept) {
  // ElementsAre checks the order as well, and a case that newly falls back or stops doing so fails
  // here. "every model empty" is not in the list: an empty model shared by every row still counts
  // as one model.
  EXPECT_THAT(ReadWithEveryTask(Cases(),
                                [](const Case &c, Profile *profile, ProfileError *error) {
                                  CsvOptions only = c.options;
                                  only.onlyOpType = g_tensorRedirect;
                                  return ParseProfile(c.text.data(), c.text.size(), "p.csv", only,
                                                      profile, error);
                                }),
              ::testing::ElementsAre("foreign model in a non-redirect row",
                                     "foreign model in a redirect row",
                                     "first model empty, later ones not", "loop without redirect"));
  EXPECT_THAT(
      ReadWithEveryTask(TraceCases(),
                        [](const TraceCase &c, Profile *profile, ProfileError *error) {
                          // Threads and piece size stay at their defaults here; CompareTrace is
                          // what varies them.
                          TraceOptions only = c.options;
                          only.onlyOpType = g_tensorRedirect;
                          return ParseTrace(c.text.data(), c.text.size(), "t.json", only, profile,
                                            error);
                        }),
      ::testing::ElementsAre("foreign model in another task", "foreign model in a redirect task",
                             "foreign model in a pair", "foreign model in loop 0's first task",
                             "loop without redirect", "loop of other tasks only"));
}

}  // namespace
}  // namespace tools
}  // namespace vemra
