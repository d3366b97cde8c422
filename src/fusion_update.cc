#include "fusion_update.h"

#include "gradient_split_tune.h"

namespace vemra {

int UpdateFusionLibrary(const std::string &, const std::vector<uint64_t> &,
                        const std::vector<uint64_t> &) {
  return TUNE_ERR_FILE;  // not built yet
}

}  // namespace vemra
