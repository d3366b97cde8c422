// Reading profiles as users hand them over: CSV dialects, time units, gzip,
// format detection, and the parallel CSV reader against the sequential one.
#include "tools/inputs/profile_input.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_run.h"
#include "tests/support/temp_dir.h"
#include "tools/inputs/decompress.h"
#include "tools/inputs/parallel.h"
#include "tools/inputs/trace_reader.h"

namespace vemra {
namespace tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kHeader = "loop,model_name,op_name,op_type,task_start_time,task_end_time\n";

// Everything a read gives, as text: the loops with their tasks, or the error.
std::string Describe(bool ok, const Profile &profile, const ProfileError &error) {
  if (!ok) return "error " + error.Message();
  std::string out = profile.writtenIn ? "ns\n" : "as is\n";
  for (size_t l = 0; l < profile.loops.size(); ++l) {
    out += "loop " + std::to_string(profile.loopNumbers.at(l)) + "\n";
    for (const ProfilingMetric &task : profile.loops[l]) {
      out += task.modelName + "|" + task.opName + "|" + task.opType + "|" +
             std::to_string(task.taskStartTime) + "|" + std::to_string(task.taskEndTime) + "\n";
    }
  }
  return out;
}

// The reference for Parallel below: both parse from memory under the name "p.csv", so their error
// messages can be compared letter for letter.
std::string Sequential(const std::string &text, const CsvOptions &options = CsvOptions()) {
  Profile profile;
  ProfileError error;
  const bool ok = ParseProfile(text.data(), text.size(), "p.csv", options, &profile, &error);
  return Describe(ok, profile, error);
}

// Takes the number of threads and the chunk size from the caller, so that a test can move the cuts
// through the text. The result has the same form as that of Sequential.
std::string Parallel(const std::string &text, unsigned threads, size_t chunk,
                     const CsvOptions &options = CsvOptions()) {
  Profile profile;
  ProfileError error;
  const bool ok = ParseProfileParallel(text.data(), text.size(), "p.csv", options, threads, chunk,
                                       false, &profile, &error);
  return Describe(ok, profile, error);
}

// Goes through the path rather than a buffer, so opening, decompression and the choice of format
// are covered too. Error messages start with the path given here.
std::string ReadInput(const std::string &path, const InputOptions &options) {
  Profile profile;
  ProfileError error;
  const bool ok = ReadProfileInput(path, options, &profile, &error);
  return Describe(ok, profile, error);
}

// A gzip member of stored (uncompressed) deflate blocks, which any inflater
// reads; made here so that the test needs no zlib of its own.
std::string Gzip(const std::string &text) {
  // CRC-32 as gzip defines it, one bit at a time: the register starts as all ones and is inverted
  // at the end.
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : text) {
    crc ^= c;
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied just when the bit shifted out was 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xffffffffu;
  // Gzip and stored blocks keep their numbers with the lowest byte first: 0x1234 in two bytes is
  // 34 12.
  const auto little = [](std::string *out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  // The length 10 is needed because the header holds zero bytes; without it the string would end
  // after the third byte. The flags are zero, so no file name or other optional field follows and
  // the first block starts at index 10.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  size_t done = 0;
  // The body runs once even for an empty text, since a deflate stream needs a final block.
  do {
    // A stored block has a 16-bit length, so it holds at most 65535 bytes: a text of 70000 becomes
    // blocks of 65535 and 4465.
    const size_t n = std::min<size_t>(text.size() - done, 65535);
    // The low bit marks the last block and the two type bits above it are zero for "stored". The
    // length starts at the next byte boundary, so one whole byte serves as the block header.
    out.push_back(done + n == text.size() ? 1 : 0);
    little(&out, static_cast<uint32_t>(n), 2);
    // The length again with its bits inverted, which an inflater checks: for 5 the pair is 0x0005
    // and 0xfffa.
    little(&out, static_cast<uint32_t>(~n & 0xffff), 2);
    out.append(text, done, n);
    done += n;
  } while (done < text.size());
  // The trailer of eight bytes, checksum and then length, describes the text before compression
  // and covers all blocks of the member.
  little(&out, crc, 4);
  little(&out, static_cast<uint32_t>(text.size()), 4);
  return out;
}

// Quoted fields with separators, doubled quotes and line breaks (LF and
// CRLF), quotes inside unquoted fields, CRLF rows, rows of loops that come
// back, and no final line feed.
const char *const kGoodBodies[] = {
    "1,m,\"a,b\",T,1,2\n2,m,\"say \"\"hi\"\"\",T,3,4\n1,m,\"two\nlines\",\"\",5,6\n1,m,e,T,7,8",
    "3,m,\"x\r\n\r\ny\",T,1,2\r\n1,m,b\"c,T,3,4\r\n3,m,\"\n\",\"\n,\n\",5,6\r\n",
    "1,m,\"\"\"\n\"\"\",T,1,2\n1,\"m\nm\",a,T,3,4\n2,m,\"a\"\"\n,\"\"b\",T,5,6\n\"1\",m,q,T,7,8\n",
    "5,m,a,T,1,2\n5,m,a,T,1,2\n4,m,\"\n5,m,a,T,1,2\n5,m,a,T,1,2\n\",T,9,9\n5,m,z,T,3,4\n",
};

// Faults in several places; the first one in the file must win with its
// line and column, also when later rows are fine or bad in other ways.
const char *const kBadBodies[] = {
    "1,m,a,T,1,2\n1,m,\"a\nb\",T,1,x\n1,m,a,T\n",
    "1,m,a,T,1,2\n1,m,\"never closed,T,1,2\n1,m,a,T,1,2\n",
    "1,m,a,T,1,2\n\n1,m,a,T,1,2\n",
    "1,m,\"a\nb\",T,1,2\n1,m,\"a\"b,T,1,2\n1,m,a,T,-1,2\n",
    "1,m,\"x\n2,m,\"y\",T,1,2\n3,m,a,T,1,2\n1,m,a,T,1,2\n",
    "1,m,a,T,1,2\n1,m,a,T,1,18446744073709551616\n1,m,a,T\n",
    "1,m,\"a\nb\nc\nd\",T,1,2\n1,m,b,T,1,2\r\n2,m,c,T,1,2,\n2,m,c\n",
};

// Chunk sizes run from one byte to one more than the text, so cuts fall inside quoted fields,
// between CR and LF and inside the header, and the last size takes the text in one chunk. What
// Sequential gives is the expected result, faults included.
TEST(ProfileInputTest, ParallelReaderGivesTheSequentialTasksAndErrorsAtEveryChunkSize) {
  std::vector<std::string> texts;
  for (const char *body : kGoodBodies) texts.push_back(kHeader + body);
  for (const char *body : kBadBodies) texts.push_back(kHeader + body);
  texts.push_back(
      "\"loop\",model_name,\"op\nname\",op_name,op_type,task_start_time,task_end_time\n"
      "1,m,\"x\ny\",a,T,1,2\n1,m,z,b,T,3,x\n");
  // A header with no rows, with its line feed and then without it.
  texts.push_back(kHeader);
  texts.push_back(kHeader.substr(0, kHeader.size() - 1));
  for (const std::string &text : texts) {
    const std::string expected = Sequential(text);
    for (size_t chunk = 1; chunk <= text.size() + 1; ++chunk) {
      for (unsigned threads : {1u, 3u}) {
        // ASSERT ends the test at the first mismatch; with EXPECT one fault could be reported
        // again for each chunk size.
        ASSERT_EQ(Parallel(text, threads, chunk), expected)
            << "chunk " << chunk << ", threads " << threads << ", text:\n"
            << text;
      }
    }
  }
}

// Large enough for the default chunks; line numbers of a late fault count
// every line break before it, quoted ones included.
// A fault on any thread of a parallel step reaches the caller once every
// thread has ended, and the other items are still done.
TEST(ProfileInputTest, AFaultOnAWorkerThreadReachesTheCaller) {
  for (const size_t threads : {1, 4}) {
    // Both counters are shared by the threads of one round and made anew for the next, so the
    // counts of the two rounds do not mix.
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    const auto work = [&] {
      // The atomic increment hands each number to one thread only. The counter may end above 64,
      // as each thread that finishes draws one number too many.
      for (int item = next++; item < 64; item = next++) {
        // Thrown before the count goes up, so item 5 is never counted as done.
        if (item == 5) throw std::runtime_error("item 5");
        ++done;
      }
    };
    try {
      vemra::tools::RunOnThreads(threads, work);
      // Reached only if RunOnThreads returns normally, that is, if the exception was lost.
      ADD_FAILURE() << "no exception with " << threads << " threads";
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "item 5");
    }
    // The thread that met item 5 stopped; the others took the rest.
    EXPECT_EQ(done.load(), threads == 1 ? 5 : 63) << threads << " threads";
  }
}

// Seven loops take turns row by row, so rows of one loop are spread over the whole text and have
// to come together again in file order. The same text is read with chunk size 0 and with 100000
// bytes.
TEST(ProfileInputTest, ParallelReaderOnALargeProfile) {
  std::string text = kHeader;
  // Grows the text to at least 9 MiB; the number of rows follows from their length.
  for (int i = 0; text.size() < (size_t{9} << 20); ++i) {
    // Row 5, for example, is loop 5 with the name "op5", a line break and "second line", type T2,
    // times 5 and 6, and a CRLF end. One name in five holds a line break and every second row ends
    // in CRLF.
    text += std::to_string(i % 7) + ",m,\"op" + std::to_string(i % 1001) +
            (i % 5 == 0 ? "\nsecond line" : "") + "\",T" + std::to_string(i % 3) + "," +
            std::to_string(i) + "," + std::to_string(i + 1) + (i % 2 ? "\r\n" : "\n");
  }
  const std::string expected = Sequential(text);
  EXPECT_EQ(Parallel(text, 4, 0), expected);
  EXPECT_EQ(Parallel(text, 7, 100000), expected);
  // The fault is on the very last line, so its line number is right only if the breaks in all
  // chunks before it were counted.
  const std::string bad = text + "1,m,a,T,1,bad\n";
  EXPECT_EQ(Parallel(bad, 4, 0), Sequential(bad));
  // Pins the message itself, as the comparison above would also hold if both readers failed in
  // some other way.
  EXPECT_THAT(Sequential(bad), HasSubstr("task_end_time \"bad\" is not an unsigned integer"));
}

// The pages of a mapped trace are dropped behind the parse and read again
// from the file where a later step looks back: the tasks, the kept tasks
// and their counts, and the place of a fault are those of the trace in
// memory.
TEST(ProfileInputTest, AMappedTraceReadsAsTheTraceInMemory) {
  std::string events;
  // At least 6 MiB of events, many times the piece size of 64 KiB used below. Every ninth event
  // has the type that the filter keeps, and the loop number goes up after each 20000 events.
  for (int i = 0; events.size() < (size_t{6} << 20); ++i) {
    const bool redirect = i % 9 == 0;
    events += std::string(i == 0 ? "" : ",\n") + "{\"ph\": \"X\", \"name\": \"op" +
              std::to_string(i % 900) +
              "\", \"pid\": 1, \"tid\": 2, \"ts\": " + std::to_string(10 * i) +
              ", \"dur\": 3, \"args\": {\"loop\": " + std::to_string(i / 20000) +
              ", \"model_name\": \"m\", \"op_type\": \"" + (redirect ? "TensorRedirect" : "Conv") +
              "\"}}";
  }
  vemra_test::TempDir dir;
  // The second tail lacks the comma between two members, so that trace is broken only after all
  // the good events, far from its start.
  for (const std::string &tail : {std::string(), std::string(",\n{\"ph\": \"X\" \"ts\": 1}")}) {
    const std::string text = "{\"traceEvents\": [\n" + events + tail + "]}";
    // The same path is handed to ParseTrace below as the name of the text, so that both error
    // messages begin alike.
    const std::string path = dir.Write("trace.json", text);
    for (const std::string &kept : {std::string(), std::string("TensorRedirect")}) {
      for (const unsigned threads : {1u, 4u}) {
        // Describe leaves the task counts out, so they are put into text here and appended to its
        // result.
        const auto counts = [](const Profile &profile) {
          std::string out;
          for (const uint64_t count : profile.taskCounts) out += std::to_string(count) + " ";
          return out;
        };
        // The in-memory parse must get the same threads, size and filter as the read of the path;
        // what one calls pieceSize the other calls chunkSize.
        TraceOptions in_memory;
        in_memory.threads = threads;
        in_memory.pieceSize = 64 << 10;
        in_memory.onlyOpType = kept;
        Profile expected, read;
        ProfileError expected_error, read_error;
        const bool expected_ok =
            ParseTrace(text.data(), text.size(), path, in_memory, &expected, &expected_error);
        InputOptions options;
        options.threads = threads;
        options.chunkSize = 64 << 10;
        options.onlyOpType = kept;
        const bool ok = ReadProfileInput(path, options, &read, &read_error);
        EXPECT_EQ(Describe(ok, read, read_error) + counts(read),
                  Describe(expected_ok, expected, expected_error) + counts(expected))
            << threads << " threads, kept \"" << kept << "\", tail \"" << tail << "\"";
        // Equal results could also be two failures: the trace with the empty tail has to be read,
        // the other refused.
        EXPECT_EQ(ok, tail.empty());
        // The flag is set only when a filter was given and the read succeeded; an empty filter
        // leaves it off.
        EXPECT_EQ(read.kept, ok && !kept.empty());
      }
    }
  }
}

TEST(ProfileInputTest, ParallelReaderSharesEqualTexts) {
  std::string text = kHeader;
  for (int i = 0; i < 4000; ++i) {
    // Rows are 21 or 22 bytes long, so 512 bytes hold about 23 of them, while a name comes back
    // every 50 rows. Equal names therefore lie well apart, in different chunks.
    text += std::to_string(i % 4) + ",model,op" + std::to_string(i % 50) + ",Type,1,2\n";
  }
  Profile profile;
  ProfileError error;
  ASSERT_TRUE(ParseProfileParallel(text.data(), text.size(), "p.csv", CsvOptions(), 4, 512, false,
                                   &profile, &error));
  // Texts used a few times share one buffer across the threads.
  const std::string &first = profile.loops[0][0].opName;
  size_t seen = 0;
  for (const auto &loop : profile.loops) {
    for (const ProfilingMetric &task : loop) {
      if (task.opName != first) continue;
      // The texts are known to be equal here; the same address shows that they are one buffer and
      // not two copies.
      EXPECT_EQ(task.opName.data(), first.data());
      ++seen;
    }
  }
  // Row numbers divisible by 50 among 4000 rows: 80. Without this count the loop could pass after
  // comparing nothing but the first task with itself.
  EXPECT_EQ(seen, 80u);
}

// Each case is read by both readers, but only its first task or its error message is spelled out.
// Sequential is held to the expected text, and Parallel to everything Sequential gave.
TEST(ProfileInputTest, DialectsAndUnits) {
  struct Case {
    std::string text;
    CsvOptions options;
    std::string expected;  // the first task, or the error's message
  };
  // A delimiter set here is final, even if the header then lacks columns. With default options the
  // tab, semicolon and comma headers below are all read without being told.
  CsvOptions tab;
  tab.delimiter = '\t';
  CsvOptions renamed;
  // The pairs run from the field to the column's name in the text: the loop is read from
  // "Iteration".
  renamed.columns = {{"loop", "Iteration"}, {"task_start_time", "Start"}};
  CsvOptions us;
  us.timeUnit = TimeUnit::kMicrosecond;
  CsvOptions s;
  s.timeUnit = TimeUnit::kSecond;
  CsvOptions unknown;
  // "duration" is not one of the six fields, so the mapping itself is at fault and the message
  // names no line.
  unknown.columns = {{"duration", "d"}};
  const std::string tsv = "loop\tmodel_name\top_name\top_type\ttask_start_time\ttask_end_time\n";
  const std::string semi = "loop;model_name;op_name;op_type;task_start_time;task_end_time\n";
  // Converted times are rounded to whole nanoseconds with halves going up: 1700000050001.0005
  // microseconds give 1700000050001001, and 1.5e-9 seconds give 2. The largest time that fits is
  // 18446744073.709551615 seconds, 2^64 - 1 nanoseconds; one nanosecond more is refused. Blanks
  // around a number are dropped, also inside quotes, but not within it. A loop number stays a
  // whole number whatever the time unit, so "1.0" is refused.
  const Case cases[] = {
      {tsv + "1\tm\ta,b\tT\t1\t2\n", CsvOptions(), "m|a,b|T|1|2"},
      {semi + "1;m;\"a;b\";T;1;2\n", CsvOptions(), "m|a;b|T|1|2"},
      {"\xEF\xBB\xBF" + kHeader + "1,m,a,T,1,2\n", CsvOptions(), "m|a|T|1|2"},
      {"\"a;b;c;d\",loop,model_name,op_name,op_type,task_start_time,task_end_time\n"
       "x,1,m,a,T,1,2\n",
       CsvOptions(), "m|a|T|1|2"},
      {tsv + "1\tm\ta,b\tT\t1\t2\n", tab, "m|a,b|T|1|2"},
      {"loop,model_name\top_name\top_type\ttask_start_time\ttask_end_time\n1,m\ta\tT\t1\t2\n", tab,
       "p.csv:1:1: missing column \"loop\", \"model_name\"; the "
       "header has \"loop,model_name\", \"op_name\", \"op_type\", \"task_start_time\", "
       "\"task_end_time\""},
      {"Iteration,model_name,op_name,op_type,Start,task_end_time\n1,m,a,T,1,2\n", renamed,
       "m|a|T|1|2"},
      {"LOOP,model_name,op_name,op_type,task_start_time,task_end_time\n1,m,a,T,1,2\n", CsvOptions(),
       "p.csv:1:1: missing column \"loop\" (closest: \"LOOP\"); the header has \"LOOP\", "
       "\"model_name\", \"op_name\", \"op_type\", \"task_start_time\", \"task_end_time\""},
      {"loop,model_name,op_name,op_type,task_start_tme,End\n", CsvOptions(),
       "p.csv:1:1: missing column \"task_start_time\" (closest: \"task_start_tme\"), "
       "\"task_end_time\"; the header has \"loop\", \"model_name\", \"op_name\", \"op_type\", "
       "\"task_start_tme\", \"End\""},
      {kHeader, unknown,
       "p.csv: unknown field \"duration\" in a column mapping: the fields are loop, model_name, "
       "op_name, op_type, task_start_time and task_end_time"},
      {kHeader + " 1 ,m,a,T,\" 1700000050000000\",\t2 \n", CsvOptions(),
       "m|a|T|1700000050000000|2"},
      {kHeader + "1,m,a,T,1700000050000.000, 1700000050001.0005 \n", us,
       "m|a|T|1700000050000000|1700000050001001"},
      {kHeader + "1,m,a,T,1.5e-9,18446744073.709551615\n", s, "m|a|T|2|18446744073709551615"},
      {kHeader + "1,m,a,T,1,18446744073.709551616\n", s,
       "p.csv:2:11: task_end_time \"18446744073.709551616\" does not fit 64 bits in nanoseconds"},
      {kHeader + "1,m,a,T,-0.5,2\n", us, "p.csv:2:9: task_start_time \"-0.5\" is negative"},
      {kHeader + "1,m,a,T,1.5,2\n", CsvOptions(),
       "p.csv:2:9: task_start_time \"1.5\" is not an unsigned integer"},
      {kHeader + "1.0,m,a,T,1,2\n", us, "p.csv:2:1: loop \"1.0\" is not an unsigned integer"},
      {kHeader + "1,m,a,T,1 2,2\n", us,
       "p.csv:2:9: task_start_time \"1 2\" is not a decimal number"},
  };
  for (const Case &c : cases) {
    const std::string got = Sequential(c.text, c.options);
    // An error loses its prefix of six characters. Otherwise the unit line and the loop line are
    // skipped: "as is\nloop 1\nm|a|T|1|2\n" leaves what follows the line feed after "loop 1".
    const std::string first = got.rfind("error ", 0) == 0
                                  ? got.substr(6)
                                  : got.substr(got.find('\n', got.find("loop")) + 1);
    // Cuts off any further tasks. An error has no line feed, so find gives npos and the whole
    // message is compared.
    EXPECT_EQ(first.substr(0, first.find('\n')), c.expected) << c.text;
    EXPECT_EQ(Parallel(c.text, 2, 3, c.options), got) << c.text;
  }
}

TEST(ProfileInputTest, GzipFilesAndFormatChoice) {
  // Skips the whole test, its uncompressed reads included.
  if (!GzipSupported()) GTEST_SKIP() << "built without zlib";
  vemra_test::TempDir dir;
  const std::string text = kHeader + "2,m,a,T,1,2\n1,m,\"b\nc\",T,3,4\n";
  const std::string expected = Sequential(text);
  InputOptions options;
  options.threads = 3;
  // With five bytes to a chunk even this text of 90 bytes is cut many times.
  options.chunkSize = 5;
  EXPECT_EQ(ReadInput(dir.Write("p.csv", text), options), expected);
  EXPECT_EQ(ReadInput(dir.Write("p.csv.gz", Gzip(text)), options), expected);
  // Members one after another, as concatenated gzip files are.
  const std::string halves = Gzip(text.substr(0, 70)) + Gzip(text.substr(70));
  EXPECT_EQ(ReadInput(dir.Write("two.gz", halves), options), expected);

  const std::string compressed = Gzip(text);
  // Nine bytes are the trailer of eight and the last byte of the text, so the data itself is cut
  // short and not only its checksum.
  const std::string cut = dir.Write("cut.gz", compressed.substr(0, compressed.size() - 9));
  EXPECT_EQ(ReadInput(cut, options),
            "error " + cut + ": cannot decompress: the compressed data ends early");
  std::string broken = compressed;
  // Index 12 is the high byte of the first block's length, after ten header bytes, the block byte
  // and the low byte. The length then no longer matches its inverted copy.
  broken[12] ^= 0x55;
  EXPECT_THAT(ReadInput(dir.Write("bad.gz", broken), options), StartsWith("error "));
  EXPECT_THAT(ReadInput(dir.Write("bad.gz", broken), options), HasSubstr("cannot decompress"));

  // A text that starts like JSON is a trace unless the format says CSV.
  const std::string json = dir.Write("p.json", " \n[" + text);
  // With the format set, the bracket is just part of the first column's name, and the columns are
  // reported missing.
  options.format = ProfileFormat::kCsv;
  EXPECT_THAT(ReadInput(json, options), HasSubstr(json + ":1:1: missing column"));
  options.format = ProfileFormat::kAuto;
  // Only the CSV complaint is ruled out; the wording of the trace reader's error is left open. Not
  // has no using declaration and is found through the namespace of its argument.
  EXPECT_THAT(ReadInput(json, options), Not(HasSubstr("missing column")));
  EXPECT_THAT(ReadInput(dir.Write("p.json.gz", Gzip("{}")), options),
              Not(HasSubstr("missing column")));
  EXPECT_EQ(ReadInput(dir.Path("absent.csv"), options),
            "error " + dir.Path("absent.csv") + ": cannot open: No such file or directory");
}

// What a read gives when the bytes come through a pipe, as from standard
// input: read front to back, never mapped.
std::string ThroughPipe(const std::string &bytes, const InputOptions &options) {
  // With the signal ignored, writing to a pipe without a reader returns -1 and the loop below
  // ends; by default the signal would end the test program. The setting stays in force for the
  // whole process.
  std::signal(SIGPIPE, SIG_IGN);  // the reader may stop early at a fault
  vemra_test::TempDir dir;
  const std::string path = dir.Path("pipe");
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO for writing waits until someone opens it for reading, and the other way round,
  // so the two ends need two threads.
  std::thread writer([&] {
    const int fd = open(path.c_str(), O_WRONLY);
    for (size_t done = 0; done < bytes.size();) {
      // A write may take only part of the bytes, so the loop goes on from where the last one
      // stopped.
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Closing the only write end is what gives the reader its end of file.
    close(fd);
  });
  const std::string got = ReadInput(path, options);
  // Joined only after the read, since the writer waits for a reader to open the pipe and then to
  // empty it. The thread also uses the path and bytes by reference, so it must end before this
  // function returns.
  writer.join();
  return got;
}

// A writer that is done before the reader looks at the pipe: its bytes wait
// in the pipe, held open here, and the read takes them and ends.
TEST(ProfileInputTest, APipeWhoseWriterIsDoneIsReadToItsEnd) {
  vemra_test::TempDir dir;
  const std::string path = dir.Path("pipe");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Opened without blocking, as there is no writer yet. This read end lets the open for writing
  // below succeed at once, and it keeps the bytes in the pipe after the writer closes.
  const int holder = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string text = kHeader + "1,m,a,T,1,2\n";
  // These 74 bytes fit into the pipe's buffer, so the write ends although nobody reads yet.
  ASSERT_EQ(write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Closed before the read starts, so that the reader finds bytes but no writer.
  close(writer);
  const std::string expected = Sequential(text);
  // The read runs in a child, so that one which waits for ever shows up as a failed check and does
  // not hang the tests. The exit code 0 stands for the expected text.
  const vemra_test::ChildRun run =
      vemra_test::RunInChild([&] { return ReadInput(path, InputOptions()) == expected ? 0 : 1; });
  // Must come after the child has ended: closed earlier, it could leave the pipe without any open
  // end, and the waiting bytes would be lost.
  close(holder);
  EXPECT_TRUE(run.ended) << "the read waited for a writer that had come and gone";
  EXPECT_EQ(run.code, 0);
}

TEST(ProfileInputTest, PipesPlainAndCompressed) {
  if (!GzipSupported()) GTEST_SKIP() << "built without zlib";
  std::string text = kHeader;
  // Some half a million bytes, more than a pipe commonly holds at once, so the text arrives in
  // many reads. The names hold line breaks, and the tab before the start time has to be dropped as
  // a blank.
  for (int i = 0; i < 20000; ++i) {
    text += std::to_string(i % 3) + ",m,\"op\n" + std::to_string(i % 97) + "\",T,\t" +
            std::to_string(i) + "," + std::to_string(i + 5) + "\r\n";
  }
  const std::string expected = Sequential(text);
  const InputOptions options;
  EXPECT_EQ(ThroughPipe(text, options), expected);
  // The empty first line is taken as the header; blank lines before the real one are not skipped.
  EXPECT_THAT(ThroughPipe("\n\n" + text, options), HasSubstr("/pipe:1:1: missing column \"loop\""));
  EXPECT_EQ(ThroughPipe(Gzip(text), options), expected);
  EXPECT_EQ(ThroughPipe(Gzip(text.substr(0, 1000)) + Gzip(text.substr(1000)), options), expected);
  const std::string compressed = Gzip(text);
  EXPECT_THAT(ThroughPipe(compressed.substr(0, compressed.size() / 2), options),
              HasSubstr(": cannot decompress: the compressed data ends early"));
  EXPECT_THAT(ThroughPipe("", options), HasSubstr(": the profile is empty: no header line"));

  InputOptions us;
  us.timeUnit = TimeUnit::kMicrosecond;
  // 0.0015 microseconds are 1.5 nanoseconds, rounded up to 2, and 2e-3 are exactly 2. The unit
  // line is "ns" because the times were converted.
  EXPECT_EQ(ThroughPipe(kHeader + "1,m,a,T,0.0015,2e-3\n", us), "ns\nloop 1\nm|a|T|2|2\n");
  InputOptions csv;
  csv.format = ProfileFormat::kCsv;
  EXPECT_THAT(ThroughPipe("  [" + text, csv), HasSubstr(":1:1: missing column"));
  // The format is chosen from the inflated text, past its leading blanks.
  EXPECT_THAT(ThroughPipe(Gzip("\r\n {\"traceEvents\": []}"), options),
              Not(HasSubstr("missing column")));
}

// What a read gives of a pipe that hands over `head` and then `block` again
// and again until the reader stops.
std::string ThroughEndlessPipe(const std::string &head, const std::string &block,
                               const InputOptions &options = InputOptions()) {
  // Needed for more than early stops here: with a block that is not empty, the failing write after
  // the reader closes is all that ends the writer.
  std::signal(SIGPIPE, SIG_IGN);
  vemra_test::TempDir dir;
  const std::string path = dir.Path("pipe");
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = open(path.c_str(), O_WRONLY);
    // An empty head writes 0 bytes and passes this check. If the reader leaves before the head is
    // through, no block is sent.
    if (write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
      // An empty block makes write return 0, so the stream ends right after the head; the gzip
      // case below uses this.
      while (write(fd, block.data(), block.size()) > 0) {
      }
    }
    close(fd);
  });
  const std::string got = ReadInput(path, options);
  // Returns only once the writer has failed to write, so the read must have closed its end of the
  // pipe, also after an error.
  writer.join();
  return got;
}

// A stream that never ends a line would be read until memory runs out.
TEST(ProfileInputTest, PipesThatNeverEndALineAreRefused) {
  const std::string zeros(4096, '\0');
  const std::string refused = ": no line end within 16 MiB: this is not a CSV profile";
  // The place named is the start of the overlong line, not the byte at which the limit was
  // reached.
  EXPECT_THAT(ThroughEndlessPipe("", zeros), HasSubstr("/pipe:1:1" + refused));
  EXPECT_THAT(ThroughEndlessPipe("", std::string(4096, ' ')), HasSubstr("/pipe:1:1" + refused));
  EXPECT_THAT(ThroughEndlessPipe(kHeader + "1,m,\"op", std::string(4096, 'x')),
              HasSubstr("/pipe:2:1" + refused));
  if (GzipSupported()) {
    // The limit counts inflated bytes: 40 MiB of zeros are given up after 16 MiB of one line.
    EXPECT_THAT(ThroughEndlessPipe(Gzip(std::string(size_t{40} << 20, '\0')), ""),
                HasSubstr("/pipe:1:1" + refused));
  }
}

// A trace from a stream is held whole: its first bytes must begin one, and
// it is read up to the limit only.
TEST(ProfileInputTest, EndlessTraceStreamsAreRefused) {
  InputOptions trace;
  trace.format = ProfileFormat::kTrace;
  EXPECT_THAT(
      ThroughEndlessPipe("", std::string(4096, '\0'), trace),
      HasSubstr("/pipe:1:1: a trace is a JSON object or array; this starts with byte 0x00"));
  EXPECT_THAT(ThroughEndlessPipe("", std::string(4096, '[')),
              HasSubstr("/pipe: event 0 at byte 1: an event is a JSON object; this is not"));
  InputOptions limited;
  limited.maxInput = size_t{1} << 20;
  const std::string beyond = ": more than 1MiB to hold in memory, the most --max-input allows";
  EXPECT_THAT(ThroughEndlessPipe("{\"a\": ", std::string(4096, '['), limited),
              HasSubstr("/pipe" + beyond));
  if (GzipSupported()) {
    vemra_test::TempDir dir;
    const std::string inflated =
        dir.Write("big.json.gz", Gzip("[" + std::string(size_t{2} << 20, ' ') + "]"));
    EXPECT_THAT(ReadInput(inflated, limited), HasSubstr("big.json.gz" + beyond));
  }
}

// UTF-16 and UTF-32 texts, with or without a byte order mark, are named as
// such instead of read as a CSV without its columns.
TEST(ProfileInputTest, WideTextIsNamedByItsEncoding) {
  // Pads each character with zero bytes to the width asked for, which is right for ASCII text
  // only.
  const auto widen = [](const std::string &text, int width, bool big, bool mark) {
    std::string out;
    // The four-byte marks contain zero bytes and so need their length given. The little-endian
    // UTF-32 mark begins with the whole UTF-16 one, FF FE, so two bytes are not enough to tell
    // them apart.
    const std::string bom =
        width == 2 ? (big ? "\xFE\xFF" : "\xFF\xFE")
                   : (big ? std::string("\0\0\xFE\xFF", 4) : std::string("\xFF\xFE\0\0", 4));
    if (mark) out += bom;
    for (char c : text) {
      std::string unit(width, '\0');
      // The character goes into the last byte for big-endian and the first for little-endian: "l"
      // becomes 00 6C or 6C 00 in two bytes.
      unit[big ? width - 1 : 0] = c;
      out += unit;
    }
    return out;
  };
  vemra_test::TempDir dir;
  for (const int width : {2, 4}) {
    for (const bool big : {false, true}) {
      // Without a mark, only the places of the zero bytes tell the encoding.
      for (const bool mark : {false, true}) {
        const std::string text = widen(kHeader + "1,m,a,T,1,2\n", width, big, mark);
        const std::string name = std::string(width == 2 ? "UTF-16" : "UTF-32") +
                                 (big ? " (big-endian)" : " (little-endian)");
        const std::string want = "the profile is " + name + " text; vemra-tune reads UTF-8";
        EXPECT_THAT(ReadInput(dir.Write("wide.csv", text), InputOptions()), HasSubstr(want))
            << name << mark;
        EXPECT_THAT(ThroughPipe(text, InputOptions()), HasSubstr(want)) << name << mark;
      }
    }
  }
  // A UTF-8 byte order mark is no wide text.
  EXPECT_THAT(
      ReadInput(dir.Write("bom.csv", "\xEF\xBB\xBF" + kHeader + "1,m,a,T,1,2\n"), InputOptions()),
      HasSubstr("loop 1"));
}

TEST(ProfileInputTest, OptionsOfTheOtherFormatAreAUsageError) {
  vemra_test::TempDir dir;
  const std::string csv = dir.Write("p.csv", kHeader + "1,m,a,T,1,2\n");
  const std::string trace = dir.Write(
      "p.json",
      R"([{"name": "a", "ph": "X", "ts": 1, "dur": 1, "args": {"loop": 1, "model_name": "m", "op_type": "T"}}])");
  InputOptions fields;
  fields.fields = {{"loop", "args.step"}};
  fields.loopSpan = "ProfilerStep*";
  InputOptions columns;
  columns.columns = {{"loop", "Iteration"}};
  Profile profile;
  ProfileError error;
  // The format is left to be detected, so the clash between the options and the content can only
  // be found once the input has been looked at.
  EXPECT_FALSE(ReadProfileInput(csv, fields, &profile, &error));
  EXPECT_EQ(error.kind, ProfileError::Kind::kUsage);
  // Both options that do not fit are named in one message, not just the first.
  EXPECT_EQ(error.Message(), csv + ": --field, --loop-span read traces, and " + csv +
                                 " is a CSV profile (its columns are named by --column)");
  EXPECT_FALSE(ReadProfileInput(trace, columns, &profile, &error));
  EXPECT_EQ(error.kind, ProfileError::Kind::kUsage);
  EXPECT_THAT(error.what, HasSubstr("--column reads CSV profiles, and " + trace + " is a trace"));
}

TEST(ProfileInputTest, LoopsKeepsTheChosenLoopNumbersOfEitherFormat) {
  vemra_test::TempDir dir;
  std::string csv = kHeader;
  std::string trace = "[";
  for (int loop = 1; loop <= 12; ++loop) {
    csv += std::to_string(loop) + ",m,a,T," + std::to_string(loop) + "," +
           std::to_string(loop + 1) + "\n";
    trace += std::string(loop > 1 ? "," : "") + R"({"name": "a", "ph": "X", "ts": )" +
             std::to_string(loop) + R"(, "dur": 1, "args": {"loop": )" + std::to_string(loop) +
             R"(, "model_name": "m", "op_type": "T"}})";
  }
  trace += "]";
  // --loops by number, then --skip-loops by place; the notes say what was
  // left out, and that a range left out nothing.
  struct Case {
    const char *loops;  // empty: no --loops
    size_t skip;
    const char *kept;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"3-", 0, "3 4 5 6 7 8 9 10 11 12 ", {"--loops 3- keeps 10 of 12 loops; left out: 1, 2"}},
      {"2-4,9",
       0,
       "2 3 4 9 ",
       {"--loops 2-4,9 keeps 4 of 12 loops; left out: 1, 5, 6, 7, 8, 10, 11, 12"}},
      {"1,3,5",
       0,
       "1 3 5 ",
       {"--loops 1,3,5 keeps 3 of 12 loops; left out: 2, 4, 6, 7, 8, 9, "
        "10, 11, 12"}},
      {"20-",
       0,
       "",
       {"--loops 20- keeps 0 of 12 loops; left out: 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ..."}},
      {"1-",
       0,
       "1 2 3 4 5 6 7 8 9 10 11 12 ",
       {"--loops 1- left out no loop: every loop number of the profile (1, 2, 3, 4, 5, 6, 7, 8, "
        "9, 10, ...) is in it; --skip-loops N leaves out the first N loops"}},
      {"",
       2,
       "3 4 5 6 7 8 9 10 11 12 ",
       {"--skip-loops 2 leaves out loops 1, 2; 10 of 12 loops kept"}},
      {"",
       1,
       "2 3 4 5 6 7 8 9 10 11 12 ",
       {"--skip-loops 1 leaves out loop 1; 11 of 12 loops kept"}},
      {"3-,1",
       1,
       "3 4 5 6 7 8 9 10 11 12 ",
       {"--loops 3-,1 keeps 11 of 12 loops; left out: 2",
        "--skip-loops 1 leaves out loop 1; 10 of 12 loops kept"}},
      {"20-",
       3,
       "",
       {"--loops 20- keeps 0 of 12 loops; left out: 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ...",
        "--skip-loops 3 leaves out no loop; 0 of 12 loops kept"}},
  };
  for (const Case &c : cases) {
    InputOptions options;
    std::string why;
    if (*c.loops != '\0') {
      ASSERT_TRUE(ParseLoopSelection(c.loops, &options.loops, &why)) << why;
    }
    options.loops.skip = c.skip;
    for (const std::string &path : {dir.Write("p.csv", csv), dir.Write("p.json", trace)}) {
      Profile profile;
      ProfileError error;
      ASSERT_TRUE(ReadProfileInput(path, options, &profile, &error)) << error.Message();
      std::string kept;
      for (const uint64_t loop : profile.loopNumbers) kept += std::to_string(loop) + " ";
      EXPECT_EQ(kept, c.kept) << c.loops << " " << c.skip << " " << path;
      EXPECT_EQ(profile.notes, c.notes) << c.loops << " " << c.skip << " " << path;
    }
  }
  InputOptions options;
  std::string why;
  for (const char *bad : {"", "x", "5-3", "1,,2", "-4", "1-2-3"}) {
    EXPECT_FALSE(ParseLoopSelection(bad, &options.loops, &why)) << bad;
    EXPECT_THAT(why, HasSubstr("is not a list of loop numbers and ranges")) << bad;
  }
}

// A file filled with zeros where its rows should be (a crashed writer's
// preallocated file): refused after 16 MiB of one line, not read to its end.
TEST(ProfileInputTest, FilesWithoutLineEndsAreRefusedAtTheLongestLine) {
  vemra_test::TempDir dir;
  const std::string zeros = dir.Write("zeros.csv", "");
  // Lengthening a file with truncate fills it with zeros that need not take up disk space; 20 MiB
  // is past the limit of 16.
  ASSERT_EQ(truncate(zeros.c_str(), off_t{20} << 20), 0);
  const std::string tail = dir.Write("tail.csv", kHeader + "1,m,a,T,1,2\n");
  ASSERT_EQ(truncate(tail.c_str(), off_t{20} << 20), 0);
  const std::string refused = ": no line end within 16 MiB: this is not a CSV profile";
  for (const unsigned threads : {1u, 4u}) {
    InputOptions options;
    options.threads = threads;
    EXPECT_THAT(ReadInput(zeros, options), HasSubstr("zeros.csv:1:1" + refused)) << threads;
    EXPECT_THAT(ReadInput(tail, options), HasSubstr("tail.csv:3:1" + refused)) << threads;
  }
}

// The bundled example in several forms gives the same tasks.
class SameTasksTest : public ::testing::Test {
 protected:
  // Splits at every comma without regard to quotes, so the example must not have quoted fields
  // with commas or line breaks. An empty cell at the end of a line would be lost, as getline gives
  // nothing after the last comma.
  static std::vector<std::vector<std::string>> Rows() {
    std::istringstream in(vemra_test::ReadFile(std::string(VEMRA_EXAMPLES_DIR) + "/profile.csv"));
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> cells;
      std::istringstream cellsIn(line);
      for (std::string cell; std::getline(cellsIn, cell, ',');) cells.push_back(cell);
      rows.push_back(cells);
    }
    return rows;
  }
  // Puts no quotes around cells, so none may contain the separator. The last row gets a line end
  // too.
  static std::string Join(const std::vector<std::vector<std::string>> &rows, char separator,
                          const std::string &line_end) {
    std::string text;
    for (const auto &row : rows) {
      for (size_t i = 0; i < row.size(); ++i)
        text += (i > 0 ? std::string(1, separator) : "") + row[i];
      text += line_end;
    }
    return text;
  }
};

TEST_F(SameTasksTest, CsvMicrosecondsTabsRenamedGzipAndTraces) {
  vemra_test::TempDir dir;
  const std::string example = std::string(VEMRA_EXAMPLES_DIR) + "/profile.csv";
  const std::string trace = std::string(VEMRA_EXAMPLES_DIR) + "/profile.trace.json";
  const std::string trace_array = std::string(VEMRA_EXAMPLES_DIR) + "/profile.trace-array.json";
  InputOptions plain;
  const std::string reference = ReadInput(example, plain);
  // Must hold before the next step, which replaces the first five characters, "as is", by "ns" to
  // get the same tasks with converted times.
  ASSERT_THAT(reference, StartsWith("as is\nloop "));
  const std::string in_ns = "ns" + reference.substr(5);

  auto rows = Rows();
  // Refers into rows, which therefore stays unchanged; the variants below are made in copies.
  const std::vector<std::string> &header = rows[0];
  // An unknown name gives the number of columns, one past the last cell, so callers may only ask
  // for names in the example's header.
  const auto column = [&](const std::string &name) {
    return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  // Microseconds with a fraction of three digits: exactly the nanoseconds.
  auto micro = rows;
  // Starts at 1 to leave the header row alone.
  for (size_t r = 1; r < micro.size(); ++r) {
    for (size_t c : {column("task_start_time"), column("task_end_time")}) {
      std::string &cell = micro[r][c];
      // Moves the last three digits behind a point: "1234567" becomes "1234.567". A cell needs at
      // least three characters, or the second substr throws.
      cell = cell.substr(0, cell.size() - 3) + "." + cell.substr(cell.size() - 3);
    }
  }
  // Tabs, CRLF and other column names.
  auto renamed = rows;
  // The lookup goes to the header in rows, so the old names are still found after a cell of this
  // copy has been renamed.
  renamed[0][column("loop")] = "Iteration";
  renamed[0][column("op_name")] = "Name";
  renamed[0][column("task_end_time")] = "End";

  InputOptions us;
  us.timeUnit = TimeUnit::kMicrosecond;
  InputOptions mapped;
  mapped.columns = {{"loop", "Iteration"}, {"op_name", "Name"}, {"task_end_time", "End"}};
  InputOptions parallel;
  parallel.threads = 4;
  parallel.chunkSize = 1000;
  // The two forms of expected text differ only in their first line: "ns" where the times are
  // converted from microseconds, "as is" where nanoseconds are read unchanged.
  struct Case {
    std::string name;
    std::string text;
    InputOptions options;
    std::string expected;
  } cases[] = {
      {"micro.csv", Join(micro, ',', "\n"), us, in_ns},
      {"renamed.tsv", Join(renamed, '\t', "\r\n"), mapped, reference},
      {"semicolons.csv", "\xEF\xBB\xBF" + Join(rows, ';', "\n"), plain, reference},
      {"profile.csv.gz", Gzip(vemra_test::ReadFile(example)), plain, reference},
      {"micro.csv.gz", Gzip(Join(micro, ',', "\r\n")), us, in_ns},
      {"chunks.csv", vemra_test::ReadFile(example), parallel, reference},
      // The example as a trace, in microseconds: both forms, and compressed.
      {"profile.trace.json", vemra_test::ReadFile(trace), plain, in_ns},
      {"profile.trace-array.json", vemra_test::ReadFile(trace_array), plain, in_ns},
      {"pieces.trace.json", vemra_test::ReadFile(trace), parallel, in_ns},
      {"trace.json.gz", Gzip(vemra_test::ReadFile(trace)), plain, in_ns},
  };
  for (const Case &c : cases) {
    // The length is checked first so that the subtraction cannot wrap below zero for a short name.
    if (!GzipSupported() && c.name.size() > 3 && c.name.substr(c.name.size() - 3) == ".gz") {
      continue;  // a build without zlib
    }
    EXPECT_EQ(ReadInput(dir.Write(c.name, c.text), c.options), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tools
}  // namespace vemra
