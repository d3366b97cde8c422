// The ranks' names in the reports: the shortest tail of each path that no
// other path ends with, or the label given.
#include "tools/report/labels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using vemra::tools::ShortestUniqueTails;

TEST(LabelsTest, ShortestUniqueTails) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {{"a.csv", "b.csv"}, {"a.csv", "b.csv"}},
      // One base name: the directories tell them apart.
      {{"/job/node-0/prof/profile.csv", "/job/node-1/prof/profile.csv"},
       {"node-0/prof/profile.csv", "node-1/prof/profile.csv"}},
      // Each path as short as it can be on its own.
      {{"/x/r0/p.csv", "/x/r1/p.csv", "/x/r1/q.csv"}, {"r0/p.csv", "r1/p.csv", "q.csv"}},
      // A path that is the tail of another names the whole of itself.
      {{"p.csv", "d/p.csv"}, {"p.csv", "d/p.csv"}},
      // The same file twice keeps its text and gets its rank.
      {{"same.csv", "same.csv", "other.csv"},
       {"same.csv (rank 0)", "same.csv (rank 1)", "other.csv"}},
      {{"-"}, {"-"}},
  };
  for (const Case &c : cases) EXPECT_EQ(ShortestUniqueTails(c.paths), c.labels);
}

TEST(LabelsTest, AGivenLabelWins) {
  std::vector<vemra::tools::RankReport> ranks(2);
  ranks[0].file = "/a/node-0/profile.csv";
  ranks[1].file = "/a/node-1/profile.csv";
  ranks[1].label = "worker 1";
  EXPECT_THAT(vemra::tools::RankLabels(ranks), ElementsAre("node-0/profile.csv", "worker 1"));
}

}  // namespace
