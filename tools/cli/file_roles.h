// The files a run names, by their role: the outputs it writes and the inputs
// it reads. Two outputs that are one file would overwrite each other, an
// output that is an input would destroy it, and one input given twice would
// count twice: each is a usage error before anything is read.
#ifndef VEMRA_TOOLS_CLI_FILE_ROLES_H_
#define VEMRA_TOOLS_CLI_FILE_ROLES_H_

#include <string>

#include "tools/cli/modes.h"
#include "tools/run/run.h"

namespace vemra {
namespace tools {

// The first clash of the options' files, as a usage error's text; empty
// when every file has one role. Files are one when they have the same
// device and inode; an output that does not exist yet is one with another
// that has its resolved path. Standard input, pipes and devices take any
// number of roles. The fusion library file counts as an input of the modes
// that read it, found as the tuning will find it (--tune-bank, else
// TUNE_BANK_PATH, else below HOME; --soc-version, else VEMRA_SOC_VERSION).
std::string CheckFileRoles(Mode mode, const RunOptions &options);

}  // namespace tools
}  // namespace vemra

#endif  // VEMRA_TOOLS_CLI_FILE_ROLES_H_
