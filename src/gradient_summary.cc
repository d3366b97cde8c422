#include "gradient_split_tune.h"

int FileStreamRead(std::string, std::vector<GradientNode> &) {
  return TUNE_ERR_FILE;  // not built yet
}
