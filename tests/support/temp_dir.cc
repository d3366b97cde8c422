/*
 * Gives a test its own directory on disk, with helpers to fill and inspect it. The constructor
 * picks a unique path that the other members build on, and the destructor deletes the tree. A
 * failed directory creation, file read or file write is recorded as a test failure without ending
 * the test.
 */
#include "tests/support/temp_dir.h"

#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vemra_test {

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vemra-test-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (mkdtemp(&pattern[0]) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // FTW_DEPTH visits contents before their directory, which remove() needs empty; FTW_PHYS keeps
  // the walk from following symbolic links.
  nftw(
      path_.c_str(),
      [](const char *path, const struct stat *, int, struct FTW *) { return std::remove(path); },
      16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::Path(const std::string &name) const { return path_ + "/" + name; }

std::string TempDir::Write(const std::string &name, const std::string &content) const {
  const std::string path = Path(name);
  WriteFile(path, content);
  return path;
}

std::string TempDir::MakeDir(const std::string &name) const {
  std::string path = path_;
  std::stringstream parts(name);
  std::string part;
  // For "a/b" this makes path_/a, then path_/a/b; a level that already exists is passed over.
  while (std::getline(parts, part, '/')) {
    path += "/" + part;
    mkdir(path.c_str(), 0755);
  }
  return path;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes buffered bytes, so an error that shows only then is still caught below.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::set<std::string> DirectoryEntries(const std::string &directory) {
  std::set<std::string> names;
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return names;
}

bool RunningAsRoot() { return geteuid() == 0; }

}  // namespace vemra_test
