// Shared pieces of the fuzz targets: a scratch file that each input is
// written to, and a failed-check report that libFuzzer records as a crash.
#ifndef VEMRA_FUZZ_FUZZ_SUPPORT_H_
#define VEMRA_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vemra_fuzz {

// A file in a private directory of the process, removed at exit. The
// directory holds nothing else, so a target can see what a run left there.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string &name);
  ~ScratchFile();
  ScratchFile(const ScratchFile &) = delete;
  ScratchFile &operator=(const ScratchFile &) = delete;

  const std::string &path() const { return path_; }
  const std::string &dir() const { return dir_; }
  // Replaces the file's content with the bytes.
  void Write(const uint8_t *data, size_t size) const;
  std::string Read() const;
  // Names in the directory other than the file itself.
  std::vector<std::string> Strays() const;

 private:
  std::string dir_;
  std::string path_;
};

// Prints the failed check and aborts, which libFuzzer reports with the input.
[[noreturn]] void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vemra_fuzz

#endif  // VEMRA_FUZZ_FUZZ_SUPPORT_H_
