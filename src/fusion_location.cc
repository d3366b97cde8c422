#include "gradient_split_tune.h"

int GetSocVersion(std::string &) {
  return TUNE_ERR_INVALID;  // not built yet
}

int GetTuneFusionPath(std::string &) {
  return TUNE_ERR_INVALID;  // not built yet
}
