// What the tool needs to know about a fusion library file besides what the
// library does to it.
#ifndef VEMRA_TOOLS_FUSION_BANK_H_
#define VEMRA_TOOLS_FUSION_BANK_H_

#include <cstddef>
#include <string>

namespace vemra {
namespace tools {

// Entries of the file that a tuning patches: elements of a top-level array
// whose "modelvalue" holds "gradientTime" or "gradientSize" equal to five
// zeros. 0 for a file that cannot be read as JSON.
size_t CountWaitingEntries(const std::string &path);

// For a dry run: a copy of the fusion library file in a temporary tune bank,
// and the environment pointed at it (TUNE_BANK_PATH when it is set, else HOME
// with the default layout below it), so that a tuning finds and rewrites the
// copy. The destructor restores the environment and removes the copy.
class DryRunBank {
 public:
  DryRunBank() = default;
  ~DryRunBank();
  DryRunBank(const DryRunBank &) = delete;
  DryRunBank &operator=(const DryRunBank &) = delete;

  // fusion_path is the real file, soc_version the SoC it belongs to.
  bool Open(const std::string &fusion_path, const std::string &soc_version, std::string *error);

 private:
  void Restore();

  std::string root_;
  std::string variable_;  // the variable that was redirected
  bool had_value_ = false;
  std::string old_value_;
};

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_FUSION_BANK_H_
