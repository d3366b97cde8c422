// The history journal of the tune bank's writes: records appended, read,
// trimmed, repaired after a cut append, and planned back; and the SHA-256
// that names the inputs in them.
#include "tools/run/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/inputs/sha256.h"

namespace {

using testing::HasSubstr;
using vemra::EntryReport;
using vemra::tools::DamagedLine;
using vemra::tools::DigestFile;
using vemra::tools::EntryArrays;
using vemra::tools::FileDigest;
using vemra::tools::HistoryChange;
using vemra::tools::HistoryRecord;
using vemra::tools::JournalPath;
using vemra::tools::JournalScan;
using vemra::tools::JournalWrite;
using vemra::tools::PlanRevert;
using vemra::tools::ScanJournal;
using vemra::tools::Sha256;
using vemra_test::ReadFile;
using vemra_test::TempDir;

// Goes through the engine the library picks by itself, so comparing with this helper also covers
// that choice.
std::string HexOf(const std::string &bytes) { return Sha256::Hex(Sha256::Of(bytes)); }

// Each engine on its own; one the CPU lacks is skipped.
class Sha256EngineTest : public testing::TestWithParam<Sha256::Engine> {
 protected:
  // A skip in SetUp() keeps the test body from running, so an engine the CPU cannot execute is
  // never constructed.
  void SetUp() override {
    if (!Sha256::Supported(GetParam())) GTEST_SKIP() << "this CPU lacks the SHA instructions";
  }
};

TEST_P(Sha256EngineTest, StandardVectorsWholeAndInPieces) {
  struct Case {
    std::string message;
    const char *digest;
  };
  // The lengths are 0, 3, 56, 112 and 1000000 bytes. Padding adds at least 9 bytes (a marker and
  // the 8-byte length), so 56 + 9 = 65 no longer fits one 64-byte block and spills into a second,
  // while 112 + 9 = 121 still fits two.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case &c : cases) {
    Sha256 whole(GetParam());
    whole.Update(c.message);
    EXPECT_EQ(Sha256::Hex(whole.Finish()), c.digest) << c.message.size() << " bytes";
    // Pieces of uneven sizes cross every block boundary differently.
    Sha256 pieces(GetParam());
    // The steps run 1, 8, 57, 12, 85, 14 and so on, so the pieces start at 0, 1, 9, 66, 78. The
    // remainder plus 1 stays within 1 to 97, so the loop moves on each time, and substr clips the
    // last piece. The empty message gets no Update() at all, which checks Finish() on a fresh
    // hash.
    for (size_t at = 0, step = 1; at < c.message.size(); at += step, step = step * 7 % 97 + 1) {
      pieces.Update(std::string_view(c.message).substr(at, step));
    }
    EXPECT_EQ(Sha256::Hex(pieces.Finish()), c.digest) << c.message.size() << " bytes in pieces";
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Sha256EngineTest,
                         testing::Values(Sha256::Engine::kPortable, Sha256::Engine::kShaNi),
                         [](const testing::TestParamInfo<Sha256::Engine> &info) {
                           // Test names may hold only letters, digits and underscores, so a new
                           // engine needs a name of that form here.
                           return info.param == Sha256::Engine::kShaNi ? "ShaNi" : "Portable";
                         });

// The SHA instructions against the portable code on random bytes: every
// length up to three blocks and one past, a few of several megabytes, each
// whole and fed in pieces cut at random points.
TEST(Sha256Test, ShaNiAgreesWithPortable) {
  if (!Sha256::Supported(Sha256::Engine::kShaNi)) {
    GTEST_SKIP() << "this CPU lacks the SHA instructions";
  }
  // The fixed seed gives the same bytes and cuts on each run, because the standard defines the
  // output of mt19937 exactly. A failure can thus be repeated.
  std::mt19937 random(20261225);
  std::vector<size_t> lengths;
  // Up to 193 bytes, which passes the lengths where padding starts to need one more block: 55
  // bytes fit one block and 56 need two, and the same happens from 119 to 120 and from 183 to 184.
  for (size_t n = 0; n <= 3 * 64 + 1; ++n) lengths.push_back(n);
  for (const size_t n : {size_t{1} << 20, (size_t{3} << 20) + 1, (size_t{5} << 20) - 63}) {
    lengths.push_back(n);
  }
  // As long as the longest message above needs. A longer length in the list must enlarge this
  // buffer too, since substr would quietly hand out fewer bytes than n.
  std::string bytes((size_t{5} << 20), '\0');
  for (char &byte : bytes) byte = static_cast<char>(random());
  for (const size_t n : lengths) {
    const std::string_view message = std::string_view(bytes).substr(0, n);
    Sha256 portable(Sha256::Engine::kPortable);
    portable.Update(message);
    const std::string expected = Sha256::Hex(portable.Finish());
    Sha256 whole(Sha256::Engine::kShaNi);
    whole.Update(message);
    EXPECT_EQ(Sha256::Hex(whole.Finish()), expected) << n << " bytes";
    EXPECT_EQ(HexOf(std::string(message)), expected) << n << " bytes, default engine";
    Sha256 pieces(Sha256::Engine::kShaNi);
    for (size_t at = 0; at < n;) {
      // Mostly short pieces, now and then a run of many blocks.
      const size_t step = random() % 8 == 0 ? random() % (n + 1) + 1 : random() % 130 + 1;
      pieces.Update(message.substr(at, step));
      // May pass n, since the last piece is clipped by substr; the loop condition ends the loop
      // then. A step is at least 1, so the loop cannot stall.
      at += step;
    }
    EXPECT_EQ(Sha256::Hex(pieces.Finish()), expected) << n << " bytes in pieces";
  }
}

// A file of at most one piece is named by its SHA-256, a longer one by the
// SHA-256 of its pieces' digests as hex lines, whatever the thread count.
TEST(FileDigestTest, WholeUpToOnePieceThenThePiecesDigests) {
  // Passed to DigestFile in place of its default piece size, so that files of a few kilobytes
  // already split into pieces.
  constexpr uint64_t kPiece = 4096;
  TempDir dir;
  std::mt19937 random(7);
  for (const size_t length :
       {size_t{0}, size_t{1}, size_t{4096}, size_t{4097}, size_t{3 * 4096}, size_t{3 * 4096 + 5}}) {
    std::string content(length, '\0');
    for (char &byte : content) byte = static_cast<char>(random());
    std::string expected = HexOf(content);
    // A file of exactly 4096 bytes is still one piece and keeps its plain SHA-256. At 4097 bytes
    // there are two pieces, of 4096 bytes and 1 byte, and the digest is taken over two lines of 64
    // hex digits, each ended by a newline.
    if (length > kPiece) {
      std::string lines;
      for (size_t at = 0; at < length; at += kPiece)
        lines += HexOf(content.substr(at, kPiece)) + "\n";
      expected = HexOf(lines);
    }
    const std::string path = dir.Write("f" + std::to_string(length), content);
    // One and several threads must agree: the lines are hashed in file order, not in the order in
    // which the pieces are finished.
    for (const unsigned threads : {1u, 4u}) {
      FileDigest digest;
      std::string error;
      ASSERT_TRUE(DigestFile(path, threads, &digest, &error, kPiece)) << error;
      EXPECT_EQ(digest.hex, expected) << length << " bytes, " << threads << " threads";
      EXPECT_EQ(digest.size, length);
      // A pieceBytes of 0 marks a plain SHA-256 of the whole file; otherwise it is the piece size
      // needed to compute the digest again.
      EXPECT_EQ(digest.pieceBytes, length > kPiece ? kPiece : 0) << length << " bytes";
    }
  }
  FileDigest digest;
  std::string error;
  EXPECT_FALSE(DigestFile(dir.Path("missing"), 1, &digest, &error));
  EXPECT_THAT(error, HasSubstr("No such file"));
}

// The command the documentation gives to check a digest of pieces by hand.
TEST(FileDigestTest, MatchesTheDocumentedShellCommand) {
  TempDir dir;
  // Six pieces, the last of only 17 bytes, so the command and DigestFile must also agree on a
  // short final piece.
  std::string content(5 * 4096 + 17, '\0');
  std::mt19937 random(11);
  for (char &byte : content) byte = static_cast<char>(random());
  const std::string path = dir.Write("dump.csv", content);
  FileDigest digest;
  std::string error;
  ASSERT_TRUE(DigestFile(path, 3, &digest, &error, 4096)) << error;
  // split runs the filter once per piece. sha256sum prints the digest followed by a file name, and
  // cut keeps the 64 hex digits and the newline, which gives the very lines that DigestFile
  // hashes. The second sha256sum digests those lines.
  const std::string command =
      "split -b 4096 --filter='sha256sum | cut -c1-64' '" + path + "' | sha256sum | cut -c1-64";
  FILE *shell = popen(command.c_str(), "r");
  ASSERT_NE(shell, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, shell), nullptr);
  ASSERT_EQ(pclose(shell), 0);
  EXPECT_EQ(std::string(line), digest.hex + "\n");
}

TEST(JournalPathTest, BesideTheFusionLibraryFile) {
  // A name ending in _gradient_fusion.json swaps .json for the journal's suffix; the other name
  // keeps its whole text and gets the suffix appended.
  EXPECT_EQ(JournalPath("/bank/SoC1_gradient_fusion.json"),
            "/bank/SoC1_gradient_fusion.history.jsonl");
  EXPECT_EQ(JournalPath("/bank/odd.json"), "/bank/odd.json.history.jsonl");
}

// Entries of a bank as the update reports them.
EntryReport Entry(size_t position, const std::string &name, const std::string &time,
                  const std::string &size) {
  EntryReport entry;
  entry.position = position;
  entry.modelName = name;
  entry.timeBefore = time;
  entry.sizeBefore = size;
  return entry;
}

// Arrays are held as compact JSON text and compared as such, so the spelling matters: a space
// after a comma would make an entry count as changed.
const EntryArrays kWaiting = {"[0,0,0,0,0]", "[0,0,0,0,0]"};
const EntryArrays kTuned = {"[120,45,30]", "[4096,1024,512]"};

// A record as a tuning run hands it over, with the id left for Append() to fill in. Its single
// change takes entry 0 from kWaiting to kTuned, and the tests choose the `current` entries to
// match one side or the other.
HistoryRecord TuneRecord() {
  HistoryRecord record;
  record.time = "2026-12-25T20:00:00Z";
  record.toolVersion = "1.0";
  // Three kinds of input: a file with a plain digest, one without size or digest, and a file above
  // 4 GiB whose digest is made of pieces, so that its size needs more than 32 bits.
  record.inputs.push_back({"profile", "/p.csv", 12, std::string(64, 'a')});
  record.inputs.push_back({"profile", "-", std::nullopt, ""});
  record.inputs.push_back({"profile", "/big.csv", uint64_t{5} << 30, std::string(64, 'b'), 4096});
  record.loops = {3, 4, 5, 6};
  record.tunedRank = 1;
  record.tunedRankLabel = "rank1";
  record.changes.push_back({0, "resnet", kWaiting, kTuned});
  return record;
}

// A journal read whole, as --history reads it.
struct Read {
  std::vector<HistoryRecord> records;
  JournalScan scan;
  std::vector<uint64_t> Ids() const {
    std::vector<uint64_t> ids;
    for (const HistoryRecord &record : records) ids.push_back(record.id);
    return ids;
  }
};

Read ReadJournal(const std::string &path) {
  Read read;
  std::string error;
  EXPECT_TRUE(ScanJournal(
      path, [&read](HistoryRecord &record) { read.records.push_back(record); }, &read.scan, &error))
      << error;
  return read;
}

class JournalTest : public ::testing::Test {
 protected:
  std::string Append(HistoryRecord record, const std::vector<EntryReport> &current, size_t keep,
                     std::vector<std::string> *notes = nullptr) {
    JournalWrite write(path_, keep);
    if (!write.Append(&record, current)) return write.problem();
    if (!write.Finish(true)) return write.problem();
    if (notes != nullptr) *notes = write.notes();
    return "";
  }
  std::vector<uint64_t> Ids() { return ReadJournal(path_).Ids(); }

  // Must stay declared before path_, whose initializer calls dir_.Path(); members are initialized
  // in the order of their declaration.
  TempDir dir_;
  std::string path_ = dir_.Path("S_gradient_fusion.history.jsonl");
  // The bank after the tuning of TuneRecord().
  std::vector<EntryReport> tuned_ = {Entry(0, "resnet", kTuned.time, kTuned.size)};
};

TEST_F(JournalTest, RecordsRoundTripWithIncreasingIds) {
  EXPECT_TRUE(ReadJournal(path_).scan.absent);
  const std::vector<EntryReport> waiting = {Entry(0, "resnet", kWaiting.time, kWaiting.size)};
  ASSERT_EQ(Append(TuneRecord(), waiting, 100), "");
  ASSERT_EQ(Append(TuneRecord(), tuned_, 100), "");
  const Read journal = ReadJournal(path_);
  EXPECT_FALSE(journal.scan.absent);
  EXPECT_EQ(journal.scan.damagedCount, 0u);
  ASSERT_EQ(journal.records.size(), 2u);
  const HistoryRecord &read = journal.records[1];
  EXPECT_EQ(read.id, 2u);
  EXPECT_EQ(read.loops, (std::vector<uint64_t>{3, 4, 5, 6}));
  EXPECT_EQ(read.tunedRankLabel, "rank1");
  ASSERT_EQ(read.inputs.size(), 3u);
  EXPECT_EQ(read.inputs[0].size, 12u);
  EXPECT_EQ(read.inputs[0].pieceBytes, 0u);
  EXPECT_FALSE(read.inputs[1].size.has_value());
  EXPECT_EQ(read.inputs[2].sha256, std::string(64, 'b'));
  EXPECT_EQ(read.inputs[2].pieceBytes, 4096u);
  ASSERT_EQ(read.changes.size(), 1u);
  EXPECT_EQ(read.changes[0].before, kWaiting);
  EXPECT_EQ(read.changes[0].after, kTuned);
  // One compact line per record, and one confirming it.
  const std::string text = ReadFile(path_);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_THAT(text, HasSubstr("\n{\"commit\":2}\n"));
  EXPECT_TRUE(journal.records[1].committed);
  EXPECT_THAT(text, HasSubstr("\"after\":{\"gradientTime\":[120,45,30]"));
  EXPECT_THAT(text, HasSubstr("\"sha256\":null,\"sha256_pieces\":\"bbbb"));
}

// The journal is cut to the last `keep` records only once it holds twice
// that many, so that the rewrite's cost spreads over `keep` writes.
TEST_F(JournalTest, IsCutToTheLastRecordsOnceItHoldsTwiceAsMany) {
  const std::vector<std::vector<uint64_t>> expected = {{1},    {1, 2},    {1, 2, 3},
                                                       {3, 4}, {3, 4, 5}, {5, 6}};
  for (const std::vector<uint64_t> &ids : expected) {
    ASSERT_EQ(Append(TuneRecord(), tuned_, 2), "");
    EXPECT_EQ(Ids(), ids);
  }
  EXPECT_EQ(vemra_test::DirectoryEntries(dir_.path()),
            (std::set<std::string>{"S_gradient_fusion.history.jsonl"}));
  // Damaged lines among the records cut off go with them, with a word;
  // those among the records kept stay.
  const std::string journal = ReadFile(path_);
  const size_t second = journal.find("{\"id\":6,");
  vemra_test::WriteFile(
      path_, "garbage\n" + journal.substr(0, second) + "more garbage\n" + journal.substr(second));
  std::vector<std::string> notes;
  ASSERT_EQ(Append(TuneRecord(), tuned_, 2, &notes), "");
  ASSERT_EQ(Append(TuneRecord(), tuned_, 2, &notes), "");
  EXPECT_EQ(Ids(), (std::vector<uint64_t>{7, 8}));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_THAT(notes[0], HasSubstr("was cut to its last 2 records; 2 damaged lines among the older "
                                  "records went with them"));
}

TEST_F(JournalTest, ACutAppendIsNoRecordAndIsCutOffByTheNextOne) {
  ASSERT_EQ(Append(TuneRecord(), tuned_, 100), "");
  const std::string whole = ReadFile(path_);
  vemra_test::WriteFile(path_, whole + whole.substr(0, whole.size() / 2));
  const Read cut = ReadJournal(path_);
  EXPECT_EQ(cut.Ids(), (std::vector<uint64_t>{1}));
  ASSERT_EQ(cut.scan.damaged.size(), 1u);
  EXPECT_TRUE(cut.scan.damaged[0].torn);
  EXPECT_EQ(cut.scan.damaged[0].number, 3u);
  EXPECT_EQ(vemra::tools::DamagedLineText(cut.scan.damaged[0]),
            "line 3 (byte " + std::to_string(whole.size()) +
                ") is cut short: the journal ends without its line feed, as a crash during an "
                "append (or a cut by hand) leaves it");
  std::vector<std::string> notes;
  ASSERT_EQ(Append(TuneRecord(), tuned_, 100, &notes), "");
  // The cut line named id 1 again: the next record is #2 whatever it was.
  EXPECT_EQ(Ids(), (std::vector<uint64_t>{1, 2}));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_THAT(notes[0], HasSubstr("ended in a line cut short (" + std::to_string(whole.size() / 2) +
                                  " bytes without a line feed"));
  EXPECT_EQ(ReadJournal(path_).scan.damagedCount, 0u);
  // A journal cut short by hand to its first bytes holds no record, says
  // so, and the next record does not take the id it named.
  vemra_test::WriteFile(path_, whole.substr(0, 100));
  EXPECT_EQ(ReadJournal(path_).records.size(), 0u);
  EXPECT_EQ(ReadJournal(path_).scan.damagedCount, 1u);
  ASSERT_EQ(Append(TuneRecord(), tuned_, 100), "");
  EXPECT_EQ(Ids(), (std::vector<uint64_t>{2}));
}

// A process killed between the append and the confirmation: the next
// write settles the record by what the file holds.
TEST_F(JournalTest, AnUnconfirmedRecordIsSettledByTheNextWrite) {
  const std::vector<EntryReport> waiting = {Entry(0, "resnet", kWaiting.time, kWaiting.size)};
  for (const bool landed : {false, true}) {
    SCOPED_TRACE(landed);
    unlink(path_.c_str());
    ASSERT_EQ(Append(TuneRecord(), waiting, 100), "");
    HistoryRecord record = TuneRecord();
    ASSERT_TRUE(JournalWrite(path_, 100).Append(&record, tuned_));  // killed before Finish()
    EXPECT_FALSE(ReadJournal(path_).records.back().committed);
    // Not landed: the bank still holds record 2's before arrays.
    ASSERT_EQ(Append(TuneRecord(), landed ? tuned_ : waiting, 100), "");
    const Read journal = ReadJournal(path_);
    EXPECT_EQ(journal.Ids(),
              landed ? (std::vector<uint64_t>{1, 2, 3}) : (std::vector<uint64_t>{1, 2}));
    for (const HistoryRecord &kept : journal.records) EXPECT_TRUE(kept.committed) << kept.id;
    EXPECT_EQ(journal.scan.damagedCount, 0u);
  }
  // A confirmed record stays whatever the file holds now (it was restored
  // by hand).
  ASSERT_EQ(Append(TuneRecord(), tuned_, 100), "");
  ASSERT_EQ(Append(TuneRecord(), tuned_, 100), "");
  EXPECT_EQ(Ids().size(), 5u);
}

TEST_F(JournalTest, AFailedWriteTakesItsRecordBack) {
  ASSERT_EQ(Append(TuneRecord(), tuned_, 100), "");
  const std::string before = ReadFile(path_);
  HistoryRecord record = TuneRecord();
  JournalWrite write(path_, 100);
  ASSERT_TRUE(write.Append(&record, tuned_));
  EXPECT_EQ(record.id, 2u);
  // Finish(false) reports whether the record could be taken back, so true here means a successful
  // undo and not a successful write.
  ASSERT_TRUE(write.Finish(false));
  EXPECT_EQ(ReadFile(path_), before);
}

// A line that is not a record is named with its line number and passed
// over; the records around it stay; the next write keeps its bytes, takes
// an id above every record and says what it found at the journal's end.
TEST_F(JournalTest, DamagedLinesAreNamedAndKeptAndHideNothing) {
  ASSERT_EQ(Append(TuneRecord(), tuned_, 100), "");
  ASSERT_EQ(Append(TuneRecord(), tuned_, 100), "");
  const std::string two = ReadFile(path_);
  const size_t second = two.find("{\"id\":2,");
  const std::string first = two.substr(0, second);  // record 1 and its confirmation
  const std::string rest = two.substr(second);
  std::string zero = rest;  // record 2, damaged, and its confirmation
  zero[40] = '\0';
  const std::string zero_line = zero.substr(0, zero.find('\n') + 1);
  const std::string other =
      "{\"id\":7,\"time\":\"t\",\"tool_version\":\"1\",\"action\":\"undo\",\"inputs\":[],"
      "\"loops\":[],\"tuned_rank\":null,\"entries\":[]}\n";
  struct Case {
    std::string content;
    std::vector<uint64_t> ids;  // intact records
    uint64_t line;              // the damaged one
    std::string problem;
    uint64_t next;  // the id of the next record; 0: not appended
    bool noted;     // the damage lies after the last record
  };
  const Case cases[] = {
      {"not json\n" + two, {1, 2}, 1, "it is not JSON", 3, false},
      {first + "{\"hello\":\"world\"}\n" + rest, {1, 2}, 3, "it has no \"id\"", 3, false},
      {first + zero_line + rest, {1, 2}, 3, "it holds a zero byte", 3, false},
      // The confirmation of a damaged record says nothing more.
      {first + zero, {1}, 3, "it holds a zero byte", 3, true},
      {first + other + rest, {1, 2}, 3, "its action \"undo\" is neither", 3, false},
      {two + "{\"id\":3}\n", {1, 2}, 5, "it has no \"time\"", 4, true},
      // A record copied back by hand: ids are trusted to grow, so the next
      // write numbers itself from the copy and is itself out of order. Not
      // checked past the read.
      {two + first, {1, 2}, 5, "its id 1 does not follow id 2", 0, false},
      {two + "{\"commit\":9}\n",
       {1, 2},
       5,
       "it confirms record 9, which is not the record before it",
       10,
       true},
      {rest + first, {2}, 3, "its id 1 does not follow id 2", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.problem);
    vemra_test::WriteFile(path_, c.content);
    const Read read = ReadJournal(path_);
    EXPECT_EQ(read.Ids(), c.ids);
    ASSERT_EQ(read.scan.damagedCount, 1u);
    EXPECT_EQ(read.scan.damaged[0].number, c.line);
    EXPECT_THAT(read.scan.damaged[0].problem, HasSubstr(c.problem));
    EXPECT_THAT(vemra::tools::DamagedLineText(read.scan.damaged[0]),
                HasSubstr("line " + std::to_string(c.line) + " (byte "));
    // A revert of the record after the damage is planned from it.
    const HistoryRecord &last = read.records.back();
    EXPECT_EQ(PlanRevert(last, tuned_).changes.size(), 1u);

    if (c.next == 0) continue;
    std::vector<std::string> notes;
    ASSERT_EQ(Append(TuneRecord(), tuned_, 100, &notes), "");
    const std::string after = ReadFile(path_);
    EXPECT_EQ(after.substr(0, c.content.size()), c.content) << "damaged bytes not kept";
    std::vector<uint64_t> ids = c.ids;
    ids.push_back(c.next);
    EXPECT_EQ(ReadJournal(path_).Ids(), ids);
    EXPECT_EQ(notes.size(), c.noted ? 1u : 0u);
    if (c.noted) {
      EXPECT_THAT(notes[0], HasSubstr("holds 1 damaged line after its last record (at byte " +
                                      std::to_string(read.scan.damaged[0].offset)));
      EXPECT_THAT(notes[0], HasSubstr("they are kept as they are and this write is recorded "
                                      "after them as #" +
                                      std::to_string(c.next)));
    }
  }
}

TEST(PlanRevertTest, RestoresTheBeforeArraysOnlyWhileEveryEntryHoldsTheAfterArrays) {
  HistoryRecord record = TuneRecord();
  record.id = 4;
  record.changes.push_back({2, "bert", kWaiting, kTuned});
  std::vector<EntryReport> current = {Entry(0, "resnet", kTuned.time, kTuned.size),
                                      Entry(1, "other", "[1]", "[1]"),
                                      Entry(2, "bert", kTuned.time, kTuned.size)};

  const auto plan = PlanRevert(record, current);
  EXPECT_TRUE(plan.changedSince.empty());
  EXPECT_FALSE(plan.undone);
  ASSERT_EQ(plan.changes.size(), 2u);
  EXPECT_EQ(plan.changes[1].position, 2u);
  EXPECT_EQ(plan.changes[1].before, kTuned);
  EXPECT_EQ(plan.changes[1].after, kWaiting);

  // Reverted already: every entry holds the before arrays.
  std::vector<EntryReport> reverted = current;
  for (EntryReport &entry : reverted) {
    entry.timeBefore = kWaiting.time;
    entry.sizeBefore = kWaiting.size;
  }
  EXPECT_TRUE(PlanRevert(record, reverted).undone);

  // Retuned since, and an entry that moved.
  current[0].timeBefore = "[1,2,3]";
  current[2].modelName = "gpt";
  const auto refused = PlanRevert(record, current);
  EXPECT_TRUE(refused.changes.empty());
  EXPECT_FALSE(refused.undone);
  EXPECT_EQ(refused.changedSince,
            (std::vector<std::string>{"\"resnet\" (entry 0)", "\"bert\" (entry 2)"}));
}

}  // namespace
