#include "tools/cli/file_roles.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "src/input_rules.h"

namespace vemra {
namespace tools {
namespace {

// One file as a role names it.
struct Named {
  std::string option;  // "--html", or what else names it
  std::string path;
  const char *what;  // "the page"
};

// An existing regular file's device and inode, or "". Inputs are compared
// by it: a missing one plays no role, and its reader's "cannot open" is the
// answer that helps.
std::string FileIdentity(const std::string &path) {
  struct stat status;
  if (path.empty() || path == "-" || stat(path.c_str(), &status) != 0) return "";
  if (!S_ISREG(status.st_mode)) return "";
  return "inode " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// What makes two names one file: its device and inode once it exists, else
// the resolved path it will have. Empty: a file that takes any number of
// roles (standard input, a pipe, a device) or whose place cannot be
// resolved (its own check says so later).
std::string Identity(const std::string &path) {
  if (path.empty() || path == "-") return "";
  struct stat status;
  if (stat(path.c_str(), &status) == 0) return FileIdentity(path);
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char resolved[PATH_MAX];
  if (name.empty() || realpath(directory.c_str(), resolved) == nullptr) return "";
  return "path " + std::string(resolved) + "/" + name;
}

std::string Environment(const char *name) {
  const char *value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

// The fusion library file the tuning will open, named by the setting that
// chose its directory; no path when the settings do not name one yet.
Named BankFile(const RunOptions &options) {
  Named bank{"", "", "the fusion library file"};
  const std::string soc =
      options.soc_version_given ? options.soc_version : Environment("VEMRA_SOC_VERSION");
  if (soc.empty()) return bank;
  const std::string name = soc + rules::kFusionFileSuffix;
  if (options.tune_bank_given) {
    bank.option = "--tune-bank";
    bank.path = options.tune_bank + "/" + name;
  } else if (std::getenv(rules::kTuneBankPathVariable) != nullptr) {
    bank.option = rules::kTuneBankPathVariable;
    bank.path = Environment(rules::kTuneBankPathVariable) + "/" + name;
  } else if (std::getenv(rules::kHomeVariable) != nullptr) {
    bank.option = rules::kHomeVariable;
    bank.path = Environment(rules::kHomeVariable) + rules::kDefaultBankBelowHome + soc + "/" + name;
  }
  return bank;
}

bool ReadsBank(Mode mode) {
  return mode == Mode::kTune || mode == Mode::kDryRun || mode == Mode::kHistory ||
         mode == Mode::kRevert;
}

std::string Shown(const Named &file) { return file.option + " " + file.path; }

}  // namespace

std::string CheckFileRoles(Mode mode, const RunOptions &options) {
  std::vector<Named> outputs;
  const std::pair<const std::string *, Named> written[] = {
      {&options.html, {"--html", options.html, "the page"}},
      {&options.plan.trace, {"--plan-trace", options.plan.trace, "the plan trace"}},
      {&options.rank_summary_out,
       {"--rank-summary-out", options.rank_summary_out, "the rank summary"}},
      {&options.write_summary, {"--write-summary", options.write_summary, "the summary"}},
  };
  for (const auto &[value, file] : written) {
    if (!value->empty()) outputs.push_back(file);
  }
  std::vector<Named> ranks;
  for (const RankInput &rank : options.ranks) {
    ranks.push_back({rank.summary ? "--rank-summary" : "--profile", rank.path,
                     rank.summary ? "a rank summary" : "a profile"});
  }
  std::vector<Named> inputs = ranks;
  if (!options.work_dir.empty()) {
    inputs.push_back(
        {"--work-dir", options.work_dir + "/" + rules::kSummaryFileName, "the gradient summary"});
  }
  if (!options.plan.commTable.empty()) {
    inputs.push_back({"--comm-table", options.plan.commTable, "the comm table"});
  }
  // The profiles the comm model learns from beside the ranks'.
  std::vector<Named> learning;
  for (const std::string &path : options.plan.calibrate) {
    learning.push_back({"--calibrate", path, "a calibration profile"});
  }
  if (!options.plan.baselineProfile.empty()) {
    learning.push_back(
        {"--baseline-profile", options.plan.baselineProfile, "the baseline profile"});
  }
  inputs.insert(inputs.end(), learning.begin(), learning.end());
  if (ReadsBank(mode)) {
    const Named bank = BankFile(options);
    if (!bank.path.empty()) inputs.push_back(bank);
  }

  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::string id = Identity(outputs[i].path);
    if (id.empty()) continue;
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      if (Identity(outputs[j].path) != id) continue;
      return outputs[i].option + " and " + outputs[j].option + " name one file (" +
             outputs[i].path + (outputs[j].path != outputs[i].path ? ", " + outputs[j].path : "") +
             "): " + outputs[j].what + " would overwrite " + outputs[i].what +
             "; give each its own file";
    }
    for (const Named &input : inputs) {
      if (FileIdentity(input.path) != id) continue;
      return outputs[i].option + " " + outputs[i].path + " is " + input.what + " (" + Shown(input) +
             "): writing " + outputs[i].what + " would destroy it; give it another file";
    }
  }
  for (size_t i = 0; i < ranks.size(); ++i) {
    const std::string id = FileIdentity(ranks[i].path);
    if (id.empty()) continue;
    for (size_t j = i + 1; j < ranks.size(); ++j) {
      if (FileIdentity(ranks[j].path) != id) continue;
      return Shown(ranks[i]) + " and " + Shown(ranks[j]) +
             " are one file (the same device and inode): it would count as two ranks; give each "
             "rank's file once";
    }
  }
  std::vector<Named> profiles = ranks;
  profiles.insert(profiles.end(), learning.begin(), learning.end());
  for (size_t i = ranks.size(); i < profiles.size(); ++i) {
    const std::string id = FileIdentity(profiles[i].path);
    if (id.empty()) continue;
    for (size_t j = 0; j < i; ++j) {
      if (FileIdentity(profiles[j].path) != id) continue;
      return Shown(profiles[j]) + " and " + Shown(profiles[i]) +
             " are one file (the same device and inode): its loops would count twice in the "
             "comm model; give each profile once";
    }
  }
  return "";
}

}  // namespace tools
}  // namespace vemra
