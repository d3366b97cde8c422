#include "tools/report/labels.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>

namespace vemra {
namespace tools {
namespace {

// The last `parts` components of `path` ("a/b/c", 2: "b/c"); the whole
// path when it has no more.
std::string Tail(const std::string &path, size_t parts) {
  size_t at = path.size();
  for (size_t k = 0; k < parts; ++k) {
    const size_t slash = at == 0 ? std::string::npos : path.rfind('/', at - 1);
    if (slash == std::string::npos) return path;
    at = slash;
  }
  return path.substr(at + 1);
}

size_t Components(const std::string &path) {
  size_t n = 1;
  for (const char c : path) n += c == '/' ? 1 : 0;
  return n;
}

}  // namespace

std::vector<std::string> ShortestUniqueTails(const std::vector<std::string> &paths) {
  std::vector<std::string> labels(paths.size());
  std::vector<bool> done(paths.size(), false);
  std::unordered_map<std::string, size_t> whole;
  for (const std::string &path : paths) ++whole[path];
  size_t max_parts = 1;
  for (const std::string &path : paths) max_parts = std::max(max_parts, Components(path));
  // Tails grow a component at a time; a path's label is its first tail that
  // no other path ends with.
  for (size_t parts = 1; parts <= max_parts; ++parts) {
    std::unordered_map<std::string, size_t> count;
    for (const std::string &path : paths) ++count[Tail(path, parts)];
    for (size_t i = 0; i < paths.size(); ++i) {
      if (done[i] || whole[paths[i]] > 1) continue;
      const std::string tail = Tail(paths[i], parts);
      // A shorter path counts with its whole text: it ends with this tail too.
      if (count[tail] == 1) {
        labels[i] = tail;
        done[i] = true;
      }
    }
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!done[i]) labels[i] = paths[i] + " (rank " + std::to_string(i) + ")";
  }
  return labels;
}

std::vector<std::string> RankLabels(const std::vector<RankReport> &ranks) {
  std::vector<std::string> paths;
  for (const RankReport &rank : ranks) paths.push_back(rank.file);
  std::vector<std::string> labels = ShortestUniqueTails(paths);
  for (size_t r = 0; r < ranks.size(); ++r) {
    if (!ranks[r].label.empty()) labels[r] = ranks[r].label;
  }
  return labels;
}

}  // namespace tools
}  // namespace vemra
