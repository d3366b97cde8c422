// The tune bank: the SoC version that names its file, where the file is and
// which setting chose that place, and whether the file can be tuned.
#ifndef VEMRA_TOOLS_CHECKS_BANK_H_
#define VEMRA_TOOLS_CHECKS_BANK_H_

#include <string>
#include <vector>

#include "tools/report/diagnosis.h"

namespace vemra {
namespace tools {

struct BankLocation {
  std::string path;  // the fusion library file, as the library composes it
  // What chose the directory: "--tune-bank", "TUNE_BANK_PATH" or "HOME".
  std::string setting;
};

// The SoC version the platform reports; a failed query or an empty version
// is soc_version_missing.
bool CheckSocVersion(std::string *socVersion, Diagnosis *diagnosis);

// Where the library will look for the fusion library file, and that it is
// there. tuneBankGiven: --tune-bank was passed (and has set TUNE_BANK_PATH).
bool LocateBank(bool tuneBankGiven, BankLocation *location, Diagnosis *diagnosis);

// The file is readable, one JSON value, an array of entries, and has an
// entry for each of `entryNames` (its "modelname").
bool CheckBank(const BankLocation &location, const std::vector<std::string> &entryNames,
               Diagnosis *diagnosis);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_CHECKS_BANK_H_
