// The rooms of the tool follow its flow: main.cc, then cli/, run/, checks/,
// report/, plan/, inputs/, base/. A file may include files of its own room
// and of the rooms below it, never of a room above, and no files include
// each other in a loop. Read from the tree's #include lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The rooms from the top of the flow down; main.cc stands alone at the top.
const std::vector<std::string> kRooms = {"main",   "cli",  "run",    "checks",
                                         "report", "plan", "inputs", "base"};

// "tools/report/json.h" -> "report"; "tools/main.cc" -> "main"; else empty.
std::string RoomOf(const std::string &path) {
  if (path.rfind("tools/", 0) != 0) return "";
  const std::string rest = path.substr(6);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return rest == "main.cc" ? "main" : "";
  return rest.substr(0, slash);
}

int Rank(const std::string &room) {
  const auto found = std::find(kRooms.begin(), kRooms.end(), room);
  return found == kRooms.end() ? -1 : static_cast<int>(found - kRooms.begin());
}

// The tool's quoted includes of each of its files, by the file's path from
// the tree's root.
std::map<std::string, std::vector<std::string>> ToolIncludes(const fs::path &root) {
  std::map<std::string, std::vector<std::string>> includes;
  for (const auto &entry : fs::recursive_directory_iterator(root / "tools")) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cc")) continue;
    const std::string path = fs::relative(entry.path(), root).generic_string();
    std::vector<std::string> &list = includes[path];
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line.compare(start, 8, "#include") != 0) continue;
      const size_t open = line.find('"', start);
      const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
      if (close == std::string::npos) continue;
      const std::string included = line.substr(open + 1, close - open - 1);
      if (included.rfind("tools/", 0) == 0) list.push_back(included);
    }
  }
  return includes;
}

fs::path SourceRoot() {
  const char *root = std::getenv("VEMRA_SOURCE_DIR");
  return root != nullptr ? fs::path(root) : fs::path(".");
}

TEST(ToolLayersTest, NoRoomIncludesARoomAboveIt) {
  const auto includes = ToolIncludes(SourceRoot());
  std::set<std::string> rooms_seen;
  std::vector<std::string> against_the_flow;
  for (const auto &[file, list] : includes) {
    const std::string room = RoomOf(file);
    ASSERT_NE(Rank(room), -1) << file << " lies in no room of the flow";
    rooms_seen.insert(room);
    for (const std::string &included : list) {
      const int rank = Rank(RoomOf(included));
      if (rank == -1 || rank < Rank(room)) against_the_flow.push_back(file + " -> " + included);
    }
  }
  // Every room was read: a moved tree fails rather than passes empty.
  EXPECT_EQ(rooms_seen.size(), kRooms.size());
  EXPECT_EQ(against_the_flow, std::vector<std::string>());
}

TEST(ToolLayersTest, NoFilesIncludeEachOtherInALoop) {
  const auto includes = ToolIncludes(SourceRoot());
  // Depth-first, marking the files on the current path; a file met again on
  // its own path closes a loop.
  enum class Mark { kNone, kOnPath, kDone };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::vector<std::string> loops;
  std::function<void(const std::string &)> visit = [&](const std::string &file) {
    marks[file] = Mark::kOnPath;
    path.push_back(file);
    const auto found = includes.find(file);
    if (found != includes.end()) {
      for (const std::string &next : found->second) {
        if (marks[next] == Mark::kOnPath) {
          std::string loop;
          for (auto at = std::find(path.begin(), path.end(), next); at != path.end(); ++at) {
            loop += *at + " -> ";
          }
          loops.push_back(loop + next);
        } else if (marks[next] == Mark::kNone) {
          visit(next);
        }
      }
    }
    path.pop_back();
    marks[file] = Mark::kDone;
  };
  for (const auto &[file, list] : includes) {
    if (marks[file] == Mark::kNone) visit(file);
  }
  EXPECT_GT(includes.size(), 100u);
  EXPECT_EQ(loops, std::vector<std::string>());
}

}  // namespace
