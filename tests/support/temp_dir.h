// A temporary directory that is removed with everything in it.
#ifndef VEMRA_TESTS_SUPPORT_TEMP_DIR_H_
#define VEMRA_TESTS_SUPPORT_TEMP_DIR_H_

#include <set>
#include <string>

namespace vemra_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name
  std::string Path(const std::string &name) const;
  // Writes `content` to path()/name (creating or truncating) and returns the path.
  std::string Write(const std::string &name, const std::string &content) const;
  // Creates the directory path()/name (and its parents) and returns its path.
  std::string MakeDir(const std::string &name) const;

 private:
  std::string path_;
};

// The whole content of a file; fails the current test if it cannot be read.
std::string ReadFile(const std::string &path);
// Writes a whole file; fails the current test if it cannot be written.
void WriteFile(const std::string &path, const std::string &content);
// The names in a directory, without "." and "..".
std::set<std::string> DirectoryEntries(const std::string &directory);
// True when running as root, where permission bits do not stop a write.
bool RunningAsRoot();

}  // namespace vemra_test

#endif  // VEMRA_TESTS_SUPPORT_TEMP_DIR_H_
