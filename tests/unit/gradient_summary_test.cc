// The gradient summary reader: file format, row filter, number conversion.
#include "src/gradient_summary.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "src/globals.h"
#include "tests/support/child_run.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "vemra/gradient_split_tune.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One line per node: trace|group|type|size|graph.
std::vector<std::string> Rows(const std::vector<GradientNode> &nodes) {
  std::vector<std::string> rows;
  for (const GradientNode &node : nodes) {
    rows.push_back(node.traceNodeName + "|" + node.groupName + "|" + node.dataType + "|" +
                   std::to_string(node.gradientSize) + "|" + std::to_string(node.graphId));
  }
  return rows;
}

// The model name is a number here, so one cell serves both the text filter and the conversion to a
// graph id.
class GradientSummaryTest : public vemra_test::LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    saved_model_name_ = g_modelName;
    g_modelName = "7";
  }
  void TearDown() override { g_modelName = saved_model_name_; }

  // Reads `content` as a summary file; expects success.
  std::vector<GradientNode> Read(const std::string &content) {
    // A helper with a return value cannot use ASSERT, so a failed read is recorded and the nodes
    // gathered so far are still returned.
    std::vector<GradientNode> nodes;
    EXPECT_EQ(FileStreamRead(dir_.Write("gradient_summary.csv", content), nodes), TUNE_OK);
    return nodes;
  }

  vemra_test::TempDir dir_;

 private:
  std::string saved_model_name_;
};

constexpr const char *kHeader =
    "trace_node_name,group_name,data_type,gradient_size(byte),graph_id\n";

// The columns are shuffled between two unknown ones, so fields must be found by header name. Row 2
// belongs to graph 8, and row 4 is dropped because the filter compares text: "07" is not "7".
TEST_F(GradientSummaryTest, KeepsRowsOfTheModelInFileOrderAfterExistingNodes) {
  std::vector<GradientNode> nodes = {{"old", "g", "t", 1, 2}};
  const std::string path = dir_.Write("gradient_summary.csv",
                                      "x,graph_id,data_type,gradient_size(byte),trace_node_name,"
                                      "group_name,unused\n"
                                      "1,7,float16,4096,conv1,group0,u\n"
                                      "2,8,float16,1024,other_model,group0,u\n"
                                      "3,7,float32,512,conv2,group1,u\n"
                                      "4,07,float32,512,leading_zero,group1,u\n"
                                      "5,7,float32,64,conv1,group2,u\n");
  ASSERT_EQ(FileStreamRead(path, nodes), TUNE_OK);
  // Rows that share a name are all kept; the join picks the first.
  EXPECT_THAT(Rows(nodes), ElementsAre("old|g|t|1|2", "conv1|group0|float16|4096|7",
                                       "conv2|group1|float32|512|7", "conv1|group2|float32|64|7"));
  // The log line leaves out the group column; its index 5 shows only through the group values in
  // the rows.
  EXPECT_THAT(Messages(), ElementsAre("gradientSizeIndex:3, dataTypeIndex:2, graphIdIndex:1, "
                                      "traceNodeNameIndex:4"));
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].Function(), "GetIndexInfo");
  EXPECT_EQ(Lines()[0].level, vemra_test::kInfo);
}

TEST_F(GradientSummaryTest, HeaderStepFindsWholeCellsAndTheLastOccurrence) {
  struct Case {
    std::vector<std::string> cells;
    // traceNodeName, groupName, dataType, gradientSize, graphId
    std::vector<int32_t> indexes;
  };
  // Index 0 means both "first column" and "not found", so an absent column cannot be told from a
  // leading one. With graph_id at 1 and 4 the later position wins.
  const Case cases[] = {
      {{"trace_node_name", "group_name", "data_type", "gradient_size(byte)", "graph_id"},
       {0, 1, 2, 3, 4}},
      {{"a", "graph_id", "b", "trace_node_name", "graph_id"}, {3, 0, 0, 0, 4}},
      {{"group_name", "data_type", "group_name", "x"}, {0, 2, 1, 0, 0}},
      // No trimming, case-sensitive, a carriage return belongs to the cell.
      {{"Graph_id", " data_type", "gradient_size(byte) ", "group_name\r", "trace_node_name,"},
       {0, 0, 0, 0, 0}},
      {{}, {0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.cells));
    vemra_test::LogCapture::Get().Reset();
    // A new object per case keeps indexes found in one header from standing in for columns the
    // next one lacks.
    vemra::SummaryColumns columns;
    vemra::GetIndexInfo(c.cells, columns);
    EXPECT_THAT((std::vector<int32_t>{columns.traceNodeNameIndex, columns.groupNameIndex,
                                      columns.dataTypeIndex, columns.gradientSizeIndex,
                                      columns.graphIdIndex}),
                ::testing::ElementsAreArray(c.indexes));
    // The line prints size, type, graph and name, which are entries 3, 2, 4 and 0 of the expected
    // list.
    EXPECT_THAT(Messages(), ElementsAre("gradientSizeIndex:" + std::to_string(c.indexes[3]) +
                                        ", dataTypeIndex:" + std::to_string(c.indexes[2]) +
                                        ", graphIdIndex:" + std::to_string(c.indexes[4]) +
                                        ", traceNodeNameIndex:" + std::to_string(c.indexes[0])));
    EXPECT_THAT(Levels(), ElementsAre(vemra_test::kInfo));
  }
}

// Reading succeeds without nodes, and the header step is not reached, since it would have logged
// its line. A file holding just a line feed does have a header, an empty one.
TEST_F(GradientSummaryTest, EmptyFileHasNoHeaderLine) {
  EXPECT_THAT(Read(""), IsEmpty());
  EXPECT_THAT(Lines(), IsEmpty());
}

// Name is at 3 and graph at 4; the other fields fall back to cell 0, so "s" becomes group and type
// and converts to size 0. Empty cells inside a line do count: ",,,,7" has five and is kept with
// empty texts.
TEST_F(GradientSummaryTest, RowNeedsMoreCellsThanTheLargestIndex) {
  // Largest index 4: a row needs five cells; a trailing comma adds none.
  const std::vector<GradientNode> nodes = Read(
      "a,graph_id,b,trace_node_name,graph_id\n"
      "s,x,x,four_cells\n"
      "s,x,x,trailing_comma,\n"
      "s,x,x,five_cells,7\n"
      "s,x,x,five_and_comma,7,\n"
      ",,,,7\n");
  EXPECT_THAT(Rows(nodes), ElementsAre("five_cells|s|s|0|7", "five_and_comma|s|s|0|7", "|||0|7"));
}

// In the second file all indexes are 0, so one cell is enough for a row. "8,7" is dropped because
// its cell 0 is 8, while "7,8" is kept and supplies 7 for every field.
TEST_F(GradientSummaryTest, MissingColumnsTakeTheFirstCell) {
  // No "group_name" and no "data_type": both come from cell 0.
  EXPECT_THAT(Rows(Read("gradient_size(byte),trace_node_name,graph_id\n12,n,7\n")),
              ElementsAre("n|12|12|12|7"));
  // An empty header: every field is cell 0, which must equal the model name.
  EXPECT_THAT(Rows(Read("\n7\n8,7\n7,8\n")), ElementsAre("7|7|7|7|7", "7|7|7|7|7"));
}

// The first row keeps "a\r" as its name. The last row is dropped because "7\r" differs from the
// model name. Size, type and group come from cell 0, the graph cell, and so read 7.
TEST_F(GradientSummaryTest, CarriageReturnsStayInTheirCells) {
  const std::vector<GradientNode> nodes = Read(
      "graph_id,trace_node_name,group_name\r\n"  // "group_name\r" names no column
      "7,a\r\n"
      "7,b,g\r\n"
      "7\r,c\r\n");
  EXPECT_THAT(Rows(nodes), ElementsAre("a\r|7|7|7|7", "b|7|7|7|7"));
  EXPECT_THAT(Messages(), ElementsAre("gradientSizeIndex:0, dataTypeIndex:0, graphIdIndex:0, "
                                      "traceNodeNameIndex:1"));
}

TEST_F(GradientSummaryTest, GraphFilterComparesTheWholeCell) {
  struct Case {
    std::string model_name;
    std::string graph_cell;
    bool kept;
    uint32_t graph_id;
  };
  // The filter decides on the text alone; the conversion comes afterwards and cannot reject a row.
  // It keeps the low 32 bits, so -1 becomes 4294967295, and text without digits gives 0.
  const Case cases[] = {
      {"12", "12", true, 12},
      {"12", " 12", false, 0},
      {" 12", " 12", true, 12},
      {"12", "12 ", false, 0},
      {"4294967297", "4294967297", true, 1},  // low 32 bits of 2^32 + 1
      {"-1", "-1", true, 4294967295u},
      {"model", "model", true, 0},
      {"model", "Model", false, 0},
      {"", "", true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("model[" + c.model_name + "] cell[" + c.graph_cell + "]");
    g_modelName = c.model_name;
    // The group column stands behind the graph cell because a trailing comma adds no cell: with an
    // empty graph cell at the end, the row would be too short.
    const std::vector<GradientNode> nodes =
        Read("trace_node_name,graph_id,group_name\nn," + c.graph_cell + ",g\n");
    if (!c.kept) {
      EXPECT_THAT(nodes, IsEmpty());
      continue;
    }
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].graphId, c.graph_id);
  }
}

TEST_F(GradientSummaryTest, SizeConvertsLikeStrtolWithSaturation) {
  struct Case {
    const char *cell;
    uint64_t size;
  };
  // The cell is read as a signed base-10 number up to the first character that does not fit, so
  // "0x10" stops after 0. Values outside the signed 64-bit range are clamped first and then turned
  // unsigned: the clamp at -2^63 becomes 9223372036854775808, and even the unsigned maximum ends
  // at 9223372036854775807.
  const Case cases[] = {
      {"4096", 4096},
      {" 12", 12},
      {"\t\v\f\r 12", 12},
      {"+12", 12},
      {"12abc", 12},
      {"12 34", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"- 5", 0},
      {"--5", 0},
      {"0x10", 0},
      {"-1", UINT64_MAX},
      {"-4096", static_cast<uint64_t>(-4096)},
      {"9223372036854775807", 9223372036854775807u},
      {"9223372036854775808", 9223372036854775807u},
      {"99999999999999999999999999", 9223372036854775807u},
      {"-9223372036854775808", 9223372036854775808u},
      {"-9223372036854775809", 9223372036854775808u},
      {"18446744073709551615", 9223372036854775807u},
  };
  std::string content = kHeader;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    content += "n" + std::to_string(i) + ",g,t," + cases[i].cell + ",7\n";
  }
  const std::vector<GradientNode> nodes = Read(content);
  // The rows are paired with the cases by position, so a dropped row must stop the test before the
  // loop.
  ASSERT_EQ(nodes.size(), sizeof(cases) / sizeof(cases[0]));
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i].gradientSize, cases[i].size) << "cell[" << cases[i].cell << "]";
  }
}

TEST_F(GradientSummaryTest, LongLinesAreReadWholeAndReadingGoesOn) {
  // Cells far beyond one read block, in the header and in a row, with the
  // row's number after the long cell.
  const std::string long_column(5000, 'h');
  // The size 123456 behind the 600 KiB name shows that the rest of the line is neither lost nor
  // read as a line of its own, and the row after it that the reader is still in step.
  const std::string long_name(600 * 1024, 'n');
  const std::vector<GradientNode> nodes =
      Read(long_column + "," + kHeader + "x,first,g,t,1,7\n" + "x," + long_name +
           ",g,t,123456,7\n" + "x,after,g,t,3,7");
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[1].traceNodeName, long_name);
  EXPECT_EQ(nodes[1].gradientSize, 123456u);
  EXPECT_EQ(Rows({nodes[2]}), std::vector<std::string>{"after|g|t|3|7"});
}

// Every third row, from 0 to 39999, has graph 8 and is dropped: (40000 + 2) / 3 is 13334, which
// leaves 26666. Rows whose number divides by 17 have an empty group cell and are kept.
TEST_F(GradientSummaryTest, ManyRowsAcrossReadBlocks) {
  // Rows of varying length put the block boundaries at every position of a line.
  std::string content = kHeader;
  const int row_count = 40000;
  for (int i = 0; i < row_count; ++i) {
    content += "node" + std::to_string(i) + "," + std::string(i % 17, 'g') + ",t," +
               std::to_string(i) + "," + (i % 3 == 0 ? "8" : "7") + "\n";
  }
  const std::vector<GradientNode> nodes = Read(content);
  ASSERT_EQ(nodes.size(), static_cast<size_t>(row_count - (row_count + 2) / 3));
  // This counter moves only for kept rows, so one lost or doubled row shifts all later comparisons
  // and fails at once.
  size_t next = 0;
  for (int i = 0; i < row_count; ++i) {
    if (i % 3 == 0) continue;
    ASSERT_EQ(Rows({nodes[next++]}),
              std::vector<std::string>{"node" + std::to_string(i) + "|" + std::string(i % 17, 'g') +
                                       "|t|" + std::to_string(i) + "|7"});
  }
}

TEST_F(GradientSummaryTest, ZeroByteEndsTheLineText) {
  using std::string_literals::operator""s;
  // The suffix covers the joined literal, so the string keeps its zero bytes; a plain char pointer
  // would end at the first. "b,\0" and "7" are separate pieces because "\07" would be read as one
  // octal escape. Row b is cut to "b,", has one cell where two are needed, and is dropped.
  const std::vector<GradientNode> nodes = Read(
      "trace_node_name,graph_id\0,group_name\n"s  // "group_name" is cut off
      "a,7\0,g\n"s
      "b,\0"
      "7\n"s
      "c,7\n"s);
  EXPECT_THAT(Rows(nodes), ElementsAre("a|a|a|0|7", "c|c|c|0|7"));
}

// The end of the file closes a row as well as a line feed does, so the final row is not lost.
TEST_F(GradientSummaryTest, LastRowWithoutLineFeed) {
  EXPECT_THAT(Rows(Read(std::string(kHeader) + "a,g,t,1,7\nb,g,t,2,7")),
              ElementsAre("a|g|t|1|7", "b|g|t|2|7"));
}

TEST_F(GradientSummaryTest, UnreadableFileFailsAndKeepsTheOutput) {
  // A directory can be opened for reading on Linux, so it has to be refused explicitly rather than
  // by a failing open.
  const std::string paths[] = {dir_.Path("missing.csv"), dir_.MakeDir("a_directory"), ""};
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    vemra_test::LogCapture::Get().Reset();
    std::vector<GradientNode> nodes = {{"old", "g", "t", 1, 2}};
    EXPECT_EQ(FileStreamRead(path, nodes), TUNE_ERR_FILE);
    EXPECT_THAT(Rows(nodes), ElementsAre("old|g|t|1|2"));
    EXPECT_THAT(Messages(), ElementsAre("open file:" + path + " failed"));
    EXPECT_THAT(Levels(), ElementsAre(vemra_test::kError));
  }
}

TEST_F(GradientSummaryTest, AFileThatIsNotRegularIsRefusedWithoutBlocking) {
  const std::string fifo = dir_.Path("gradient_summary.csv");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // The device /dev/null would open at once and read as an empty file, which counts as success, so
  // its refusal rests on the file type.
  for (const std::string &path : {fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    // A FIFO without a writer would block an open that waits for one.
    const vemra_test::ChildRun run = vemra_test::RunInChild([&] {
      std::vector<GradientNode> nodes;
      return FileStreamRead(path, nodes);
    });
    // The read runs in a child process so that a blocked open cannot hang the test program. The
    // exit code has a meaning only once the child has ended.
    ASSERT_TRUE(run.ended) << "wait status " << run.status;
    EXPECT_EQ(run.code, TUNE_ERR_FILE);
    EXPECT_THAT(run.messages, ElementsAre("open file:" + path + " failed"));
  }
  struct stat status;
  // The path must still be the FIFO afterwards; lstat looks at the entry itself.
  ASSERT_EQ(lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

}  // namespace
