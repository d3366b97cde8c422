// The history journal of the tune bank's writes: records appended, read,
// trimmed, repaired after a cut append, and planned back; and the SHA-256
// that names the inputs in them.
#include "tools/run/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/inputs/sha256.h"

namespace {

using testing::HasSubstr;
using vemra::EntryReport;
using vemra::tools::DigestFile;
using vemra::tools::EntryArrays;
using vemra::tools::FileDigest;
using vemra::tools::HistoryChange;
using vemra::tools::HistoryRecord;
using vemra::tools::Journal;
using vemra::tools::JournalPath;
using vemra::tools::JournalWrite;
using vemra::tools::PlanRevert;
using vemra::tools::ReadJournal;
using vemra::tools::Sha256;
using vemra_test::ReadFile;
using vemra_test::TempDir;

std::string HexOf(const std::string &bytes) { return Sha256::Hex(Sha256::Of(bytes)); }

// Each engine on its own; one the CPU lacks is skipped.
class Sha256EngineTest : public testing::TestWithParam<Sha256::Engine> {
 protected:
  void SetUp() override {
    if (!Sha256::Supported(GetParam())) GTEST_SKIP() << "this CPU lacks the SHA instructions";
  }
};

TEST_P(Sha256EngineTest, StandardVectorsWholeAndInPieces) {
  struct Case {
    std::string message;
    const char *digest;
  };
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
    for (size_t at = 0, step = 1; at < c.message.size(); at += step, step = step * 7 % 97 + 1) {
      pieces.Update(std::string_view(c.message).substr(at, step));
    }
    EXPECT_EQ(Sha256::Hex(pieces.Finish()), c.digest) << c.message.size() << " bytes in pieces";
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Sha256EngineTest,
                         testing::Values(Sha256::Engine::kPortable, Sha256::Engine::kShaNi),
                         [](const testing::TestParamInfo<Sha256::Engine> &info) {
                           return info.param == Sha256::Engine::kShaNi ? "ShaNi" : "Portable";
                         });

// The SHA instructions against the portable code on random bytes: every
// length up to three blocks and one past, a few of several megabytes, each
// whole and fed in pieces cut at random points.
TEST(Sha256Test, ShaNiAgreesWithPortable) {
  if (!Sha256::Supported(Sha256::Engine::kShaNi)) {
    GTEST_SKIP() << "this CPU lacks the SHA instructions";
  }
  std::mt19937 random(20261225);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 3 * 64 + 1; ++n) lengths.push_back(n);
  for (const size_t n : {size_t{1} << 20, (size_t{3} << 20) + 1, (size_t{5} << 20) - 63}) {
    lengths.push_back(n);
  }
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
      at += step;
    }
    EXPECT_EQ(Sha256::Hex(pieces.Finish()), expected) << n << " bytes in pieces";
  }
}

// A file of at most one piece is named by its SHA-256, a longer one by the
// SHA-256 of its pieces' digests as hex lines, whatever the thread count.
TEST(FileDigestTest, WholeUpToOnePieceThenThePiecesDigests) {
  constexpr uint64_t kPiece = 4096;
  TempDir dir;
  std::mt19937 random(7);
  for (const size_t length :
       {size_t{0}, size_t{1}, size_t{4096}, size_t{4097}, size_t{3 * 4096}, size_t{3 * 4096 + 5}}) {
    std::string content(length, '\0');
    for (char &byte : content) byte = static_cast<char>(random());
    std::string expected = HexOf(content);
    if (length > kPiece) {
      std::string lines;
      for (size_t at = 0; at < length; at += kPiece)
        lines += HexOf(content.substr(at, kPiece)) + "\n";
      expected = HexOf(lines);
    }
    const std::string path = dir.Write("f" + std::to_string(length), content);
    for (const unsigned threads : {1u, 4u}) {
      FileDigest digest;
      std::string error;
      ASSERT_TRUE(DigestFile(path, threads, &digest, &error, kPiece)) << error;
      EXPECT_EQ(digest.hex, expected) << length << " bytes, " << threads << " threads";
      EXPECT_EQ(digest.size, length);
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
  std::string content(5 * 4096 + 17, '\0');
  std::mt19937 random(11);
  for (char &byte : content) byte = static_cast<char>(random());
  const std::string path = dir.Write("dump.csv", content);
  FileDigest digest;
  std::string error;
  ASSERT_TRUE(DigestFile(path, 3, &digest, &error, 4096)) << error;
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

const EntryArrays kWaiting = {"[0,0,0,0,0]", "[0,0,0,0,0]"};
const EntryArrays kTuned = {"[120,45,30]", "[4096,1024,512]"};

HistoryRecord TuneRecord() {
  HistoryRecord record;
  record.time = "2026-12-25T20:00:00Z";
  record.toolVersion = "1.0";
  record.inputs.push_back({"profile", "/p.csv", 12, std::string(64, 'a')});
  record.inputs.push_back({"profile", "-", std::nullopt, ""});
  record.inputs.push_back({"profile", "/big.csv", uint64_t{5} << 30, std::string(64, 'b'), 4096});
  record.loops = {3, 4, 5, 6};
  record.tunedRank = 1;
  record.tunedRankLabel = "rank1";
  record.changes.push_back({0, "resnet", kWaiting, kTuned});
  return record;
}

class JournalTest : public ::testing::Test {
 protected:
  std::string Append(HistoryRecord record, const std::vector<EntryReport> &current, size_t keep) {
    JournalWrite write(path_, keep);
    if (!write.Append(&record, current)) return write.problem();
    if (!write.Finish(true)) return write.problem();
    return "";
  }
  std::vector<uint64_t> Ids() {
    std::vector<uint64_t> ids;
    for (const HistoryRecord &record : ReadJournal(path_).records) ids.push_back(record.id);
    return ids;
  }

  TempDir dir_;
  std::string path_ = dir_.Path("S_gradient_fusion.history.jsonl");
  // The bank after the tuning of TuneRecord().
  std::vector<EntryReport> tuned_ = {Entry(0, "resnet", kTuned.time, kTuned.size)};
};

TEST_F(JournalTest, RecordsRoundTripWithIncreasingIds) {
  EXPECT_EQ(ReadJournal(path_).state, Journal::State::kAbsent);
  const std::vector<EntryReport> waiting = {Entry(0, "resnet", kWaiting.time, kWaiting.size)};
  ASSERT_EQ(Append(TuneRecord(), waiting, 100), "");
  ASSERT_EQ(Append(TuneRecord(), tuned_, 100), "");
  const Journal journal = ReadJournal(path_);
  ASSERT_EQ(journal.state, Journal::State::kRead);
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

TEST_F(JournalTest, KeepsTheLastRecordsWithoutLeavingTemporaryFiles) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Append(TuneRecord(), tuned_, 2), "");
  EXPECT_EQ(Ids(), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(vemra_test::DirectoryEntries(dir_.path()),
            (std::set<std::string>{"S_gradient_fusion.history.jsonl"}));
}

TEST_F(JournalTest, ACutAppendIsNoRecordAndIsCutOffByTheNextOne) {
  ASSERT_EQ(Append(TuneRecord(), tuned_, 100), "");
  const std::string whole = ReadFile(path_);
  vemra_test::WriteFile(path_, whole + whole.substr(0, whole.size() / 2));
  EXPECT_EQ(ReadJournal(path_).records.size(), 1u);
  ASSERT_EQ(Append(TuneRecord(), tuned_, 100), "");
  EXPECT_EQ(Ids(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(ReadJournal(path_).end, ReadFile(path_).size());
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
    const Journal journal = ReadJournal(path_);
    EXPECT_EQ(Ids(), landed ? (std::vector<uint64_t>{1, 2, 3}) : (std::vector<uint64_t>{1, 2}));
    for (const HistoryRecord &kept : journal.records) EXPECT_TRUE(kept.committed) << kept.id;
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
  ASSERT_TRUE(write.Finish(false));
  EXPECT_EQ(ReadFile(path_), before);
}

TEST_F(JournalTest, AnUnreadableJournalIsNamedAndLeftAsItIs) {
  struct Case {
    std::string content;
    const char *problem;
  };
  const std::string good =
      "{\"id\":2,\"time\":\"t\",\"tool_version\":\"1\",\"action\":\"tune\","
      "\"inputs\":[],\"loops\":[],\"tuned_rank\":null,\"entries\":[]}\n";
  const Case cases[] = {
      {"not json\n", "line 1 is not a record: it is not JSON"},
      {good + "{\"id\":3}\n", "line 2 is not a record: it has no \"time\""},
      {good + good, "line 2 is not a record: its id 2 does not follow id 2"},
      {std::string("{\"id\":1,\"time\":\"t\",\"tool_version\":\"1\",\"action\":\"undo\"}\n"),
       "its action \"undo\" is neither"},
  };
  for (const Case &c : cases) {
    vemra_test::WriteFile(path_, c.content);
    HistoryRecord record = TuneRecord();
    JournalWrite write(path_, 100);
    EXPECT_FALSE(write.Append(&record, tuned_));
    EXPECT_THAT(write.problem(), HasSubstr(path_));
    EXPECT_THAT(write.problem(), HasSubstr(c.problem));
    EXPECT_EQ(ReadFile(path_), c.content);
  }
}

TEST(PlanRevertTest, RestoresTheBeforeArraysOnlyWhileEveryEntryHoldsTheAfterArrays) {
  HistoryRecord record = TuneRecord();
  record.id = 4;
  record.changes.push_back({2, "bert", kWaiting, kTuned});
  const std::vector<HistoryRecord> records = {record};
  std::vector<EntryReport> current = {Entry(0, "resnet", kTuned.time, kTuned.size),
                                      Entry(1, "other", "[1]", "[1]"),
                                      Entry(2, "bert", kTuned.time, kTuned.size)};

  const auto plan = PlanRevert(records, 4, current);
  ASSERT_TRUE(plan.found);
  EXPECT_TRUE(plan.changedSince.empty());
  ASSERT_EQ(plan.changes.size(), 2u);
  EXPECT_EQ(plan.changes[1].position, 2u);
  EXPECT_EQ(plan.changes[1].before, kTuned);
  EXPECT_EQ(plan.changes[1].after, kWaiting);

  EXPECT_FALSE(PlanRevert(records, 3, current).found);

  // Retuned since, and an entry that moved.
  current[0].timeBefore = "[1,2,3]";
  current[2].modelName = "gpt";
  const auto refused = PlanRevert(records, 4, current);
  EXPECT_TRUE(refused.changes.empty());
  EXPECT_EQ(refused.changedSince,
            (std::vector<std::string>{"\"resnet\" (entry 0)", "\"bert\" (entry 2)"}));
}

}  // namespace
