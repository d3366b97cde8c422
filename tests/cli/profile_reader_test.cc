/*
 * Checks how CSV text with a header line becomes tasks grouped by loop, and how a bad profile is
 * reported. The tests feed ParseProfile text from memory through Parse, flatten the loops with
 * Summary and compare the strings; ReadProfile gets files from a temporary directory and must
 * agree with the memory parse. Failures are compared field by field, because line, column and
 * wording all reach the user.
 */
#include "tools/inputs/profile_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vemra {
namespace tools {
namespace {

using ::testing::HasSubstr;

// EXPECT_TRUE does not stop the test: after a failed parse the message is logged and whatever is
// in loops is still returned, so callers that index it assert the size first.
LoopList Parse(const std::string &text) {
  LoopList loops;
  ProfileError error;
  EXPECT_TRUE(ParseProfile(text.data(), text.size(), "p.csv", &loops, &error)) << error.Message();
  return loops;
}

// loop:op_name:start:end for every task, loops in output order.
std::vector<std::string> Summary(const LoopList &loops) {
  // The leading number is the position in the list, not the loop number of the file: loops 3 and 7
  // come out as 0 and 1.
  std::vector<std::string> out;
  for (size_t l = 0; l < loops.size(); ++l) {
    for (const ProfilingMetric &task : loops[l]) {
      out.push_back(std::to_string(l) + ":" + task.modelName + ":" + task.opType + ":" +
                    task.opName + ":" + std::to_string(task.taskStartTime) + ":" +
                    std::to_string(task.taskEndTime));
    }
  }
  return out;
}

// The header is shuffled and has an unknown column, so cells must be found by name. The end time
// 18446744073709551615 is 2^64 - 1, the largest value that still fits.
TEST(ProfileReaderTest, GroupsByLoopInLoopOrderAndKeepsFileOrderWithinLoop) {
  const LoopList loops = Parse(
      "task_end_time,extra,op_type,loop,op_name,model_name,task_start_time\n"
      "20,x,TensorRedirect,7,b,m,10\n"
      "40,y,Add,3,a,m,30\n"
      "18446744073709551615,z,Mul,7,c,m,0\n"
      "6,,Add,3,d,m,5\n");
  EXPECT_THAT(Summary(loops), ::testing::ElementsAre("0:m:Add:a:30:40", "0:m:Add:d:5:6",
                                                     "1:m:TensorRedirect:b:10:20",
                                                     "1:m:Mul:c:0:18446744073709551615"));
}

// A CR counts as part of the line end only before a line feed: the one after "end" is followed by
// a comma and stays in the name. Inside quotes, CR LF is text too.
TEST(ProfileReaderTest, QuotedFieldsCrlfAndMissingFinalLineFeed) {
  const LoopList loops = Parse(
      "\"loop\",model_name,op_name,op_type,task_start_time,task_end_time\r\n"
      "1,m,\"a,b\",T,\"1\",2\r\n"
      "1,m,\"say \"\"hi\"\"\",T,3,4\r\n"
      "1,m,\"two\r\nlines\",\"\",5,6\r\n"
      "1,m,end\r,T,7,8");
  EXPECT_THAT(Summary(loops), ::testing::ElementsAre("0:m:T:a,b:1:2", "0:m:T:say \"hi\":3:4",
                                                     "0:m::two\r\nlines:5:6", "0:m:T:end\r:7:8"));
}

// Compares data() pointers, not contents: equal texts must share storage across rows and loops,
// whether or not the cell was quoted. The unescaped o"p has to be shared as well, though its bytes
// differ from those in the file.
TEST(ProfileReaderTest, EqualTextsShareOneBuffer) {
  const LoopList loops = Parse(
      "loop,model_name,op_name,op_type,task_start_time,task_end_time\n"
      "0,model,op,TensorRedirect,1,2\n"
      "0,model,other,Add,3,4\n"
      "1,model,op,TensorRedirect,1,2\n"
      "1,\"model\",\"o\"\"p\",TensorRedirect,1,2\n"
      "1,model,\"o\"\"p\",Add,1,2\n");
  ASSERT_EQ(loops.size(), 2u);
  const ProfilingMetric &first = loops[0][0];
  EXPECT_EQ(loops[1][0].modelName.data(), first.modelName.data());
  EXPECT_EQ(loops[1][1].modelName.data(), first.modelName.data());
  EXPECT_EQ(loops[1][0].opName.data(), first.opName.data());
  EXPECT_EQ(loops[1][0].opType.data(), first.opType.data());
  EXPECT_EQ(loops[1][2].opName.data(), loops[1][1].opName.data());
  EXPECT_NE(loops[0][1].opName.data(), first.opName.data());
}

TEST(ProfileReaderTest, HeaderOnlyGivesNoLoop) {
  EXPECT_TRUE(Parse("loop,model_name,op_name,op_type,task_start_time,task_end_time\n").empty());
}

TEST(ProfileReaderTest, BadProfilesNameLineAndColumn) {
  const std::string header = "loop,model_name,op_name,op_type,task_start_time,task_end_time\n";
  struct Case {
    std::string text;
    uint64_t line;
    uint64_t column;
    std::string what;
  } cases[] = {
      {"", 1, 1, "the profile is empty: no header line"},
      {"loop,model_name,op_name,op_type,start,task_end_time\n", 1, 1,
       "missing column \"task_start_time\"; the header has \"loop\", \"model_name\", "
       "\"op_name\", \"op_type\", \"start\", \"task_end_time\""},
      {"loop,model_name,op_name,op_type,task_start_time,loop,task_end_time\n", 1, 1,
       "the header names the column \"loop\" twice (cells 1 and 6); rename one"},
      {"loop,model_name,op_name\n", 1, 1,
       "missing column \"op_type\", \"task_start_time\", \"task_end_time\"; the header has "
       "\"loop\", \"model_name\", \"op_name\""},
      {header + "1,m,a,T,1,2\n1,m,a,T,1\n", 3, 10, "short row: only 5 of the header's 6 fields"},
      {header + "1,m,a,T,1,2\n\n", 3, 1, "short row: only 1 of the header's 6 fields"},
      {header + "1,m,a,T,1x,2\n", 2, 9, "task_start_time \"1x\" is not an unsigned integer"},
      {header + "-1,m,a,T,1,2\n", 2, 1, "loop \"-1\" is not an unsigned integer"},
      {header + "1,m,a,T,1, 2 3\n", 2, 11, "task_end_time \" 2 3\" is not an unsigned integer"},
      {header + "1,m,a,T,,2\n", 2, 9, "task_start_time \"\" is not an unsigned integer"},
      {header + "1,m,a,T,1,18446744073709551616\n", 2, 11,
       "task_end_time \"18446744073709551616\" overflows an unsigned 64-bit integer"},
      {header + "1,m,\"a\nb\nc\",T,1,x\n", 4, 8, "task_end_time \"x\" is not an unsigned integer"},
      {header + "1,m,\"a,T,1,2\n", 2, 5, "quoted field is not closed"},
      {header + "1,m,\"a\"b,T,1,2\n", 2, 8, "unexpected text after the closing quote of a field"},
  };
  for (const Case &c : cases) {
    LoopList loops;
    ProfileError error;
    EXPECT_FALSE(ParseProfile(c.text.data(), c.text.size(), "p.csv", &loops, &error)) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text;
    EXPECT_EQ(error.column, c.column) << c.text;
    EXPECT_EQ(error.what, c.what) << c.text;
    EXPECT_EQ(error.Message(),
              "p.csv:" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": " + c.what);
    // Rows before the bad one must not leak out: the short-row cases have a good row first, and
    // still no loop is handed over.
    EXPECT_TRUE(loops.empty());
  }
}

// Larger than one read block, with a record that spans a block boundary and
// one that is longer than the block: the file gives what the memory parse
// gives.
TEST(ProfileReaderTest, FileReadInBlocksMatchesMemoryParse) {
  std::string text = "op_name,loop,model_name,op_type,task_start_time,task_end_time\n";
  // Fills 9 MiB with rows spread over loops 0 to 4. The names repeat after 977 rows, so sharing of
  // texts is exercised across blocks too.
  for (int i = 0; text.size() < (size_t{9} << 20); ++i) {
    text += "\"gradients/layer" + std::to_string(i % 977) + "/Conv2DBackpropFilter\"," +
            std::to_string(i % 5) + ",resnet,TensorRedirect," + std::to_string(i) + "," +
            std::to_string(i + 7) + "\n";
    // About 3 MB of rows precede this one, so the 5 MiB name starts well inside the file and
    // ordinary rows follow it.
    if (i == 40000) text += "\"" + std::string(size_t{5} << 20, 'n') + "\",3,resnet,Add,1,2\n";
  }
  vemra_test::TempDir dir;
  const std::string path = dir.Write("big.csv", text);

  LoopList from_file;
  ProfileError error;
  ASSERT_TRUE(ReadProfile(path, &from_file, &error)) << error.Message();
  const LoopList from_memory = Parse(text);
  ASSERT_EQ(from_file.size(), 5u);
  EXPECT_EQ(Summary(from_file), Summary(from_memory));
}

TEST(ProfileReaderTest, ErrorLineCountsAcrossBlocks) {
  std::string text = "loop,model_name,op_name,op_type,task_start_time,task_end_time\n";
  // Counts the lines written so far, header included; each row adds two because its quoted name
  // holds a line feed.
  uint64_t lines = 1;
  while (text.size() < (size_t{6} << 20)) {
    text += "1,m,\"multi\nline\",T,1,2\n";
    lines += 2;
  }
  // The row with a seventh cell is accepted, so the error belongs to the row after it, at lines +
  // 2. Column 9 is where "oops" starts, counted within its own line and not within the block.
  text += "1,m,a,T,1,2,extra\n1,m,a,T,oops,2\n";
  vemra_test::TempDir dir;
  LoopList loops;
  ProfileError error;
  EXPECT_FALSE(ReadProfile(dir.Write("p.csv", text), &loops, &error));
  EXPECT_EQ(error.line, lines + 2);
  EXPECT_EQ(error.column, 9u);
}

TEST(ProfileReaderTest, MissingFileHasNoPlace) {
  vemra_test::TempDir dir;
  LoopList loops;
  ProfileError error;
  EXPECT_FALSE(ReadProfile(dir.Path("absent.csv"), &loops, &error));
  EXPECT_EQ(error.line, 0u);
  EXPECT_EQ(error.Message(), dir.Path("absent.csv") + ": cannot open: No such file or directory");
}

}  // namespace
}  // namespace tools
}  // namespace vemra
