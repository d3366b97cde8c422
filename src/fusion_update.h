// Rewrite of the fusion library file. Internal.
#ifndef VEMRA_SRC_FUSION_UPDATE_H_
#define VEMRA_SRC_FUSION_UPDATE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vemra {

// Writes the time and size arrays into every waiting entry of the fusion
// library file at fusionPath. Returns TUNE_OK or TUNE_ERR_FILE.
int UpdateFusionLibrary(const std::string &fusionPath, const std::vector<uint64_t> &time,
                        const std::vector<uint64_t> &size);

}  // namespace vemra

#endif  // VEMRA_SRC_FUSION_UPDATE_H_
