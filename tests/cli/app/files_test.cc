// The tool's one safe write and the sweep of the temporary files a killed
// write leaves.
#include "tools/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using vemra_test::DirectoryEntries;
using vemra_test::ReadFile;

TEST(FilesTest, AReplacementTakesItsModeAndLeavesNoTemporaryFile) {
  vemra_test::TempDir dir;
  const std::string path = dir.Write("journal.jsonl", "old\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(vemra::tools::ReplaceFile(path, "new\n", 0644), 0);
  EXPECT_EQ(ReadFile(path), "new\n");
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(DirectoryEntries(dir.path()), std::set<std::string>{"journal.jsonl"});

  // A directory in the way is a failure with its reason; nothing is left.
  dir.MakeDir("taken");
  EXPECT_EQ(vemra::tools::ReplaceFile(dir.Path("taken"), "x", 0644), EISDIR);
  EXPECT_EQ(DirectoryEntries(dir.path()), (std::set<std::string>{"journal.jsonl", "taken"}));
}

TEST(FilesTest, TheSweepRemovesOnlyTheTemporaryFilesOfItsFile) {
  vemra_test::TempDir dir;
  dir.Write("journal.jsonl", "kept\n");
  dir.Write(".journal.jsonl.tmp-a1B2c3", "left by a killed write");
  dir.Write(".journal.jsonl.tmp-a1B2", "not the pattern");
  dir.Write(".journal.jsonl.tmp-a1B2c!", "not the pattern");
  dir.Write(".other.jsonl.tmp-a1B2c3", "another file's");
  vemra::tools::RemoveStaleTemporaryFiles(dir.path(), "journal.jsonl");
  EXPECT_EQ(DirectoryEntries(dir.path()),
            (std::set<std::string>{"journal.jsonl", ".journal.jsonl.tmp-a1B2",
                                   ".journal.jsonl.tmp-a1B2c!", ".other.jsonl.tmp-a1B2c3"}));
}

}  // namespace
