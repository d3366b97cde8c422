// Where the fusion library file of the current SoC lives.
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "src/input_rules.h"
#include "src/log.h"
#include "vemra/gradient_split_tune.h"

namespace {

using vemra::rules::kDefaultBankBelowHome;
using vemra::rules::kFusionFileSuffix;
// realpath() writes up to PATH_MAX bytes into its buffer.
constexpr size_t kRealPathBufferSize = vemra::rules::kPathBufferSize;
static_assert(kRealPathBufferSize >= PATH_MAX, "realpath needs a PATH_MAX buffer");

}  // namespace

int GetSocVersion(std::string &socVersion) {
  const int status = vemra::platform::QuerySocVersion(&socVersion);
  if (status != 0) {
    VEMRA_LOGE("[GradientFusionTune]get soc version failed.");
    return status;
  }
  VEMRA_LOGI("[GradientFusionTune]get soc version success, [%s], return [%d]", socVersion.c_str(),
             TUNE_OK);
  return TUNE_OK;
}

int GetTuneFusionPath(std::string &fusionPath) {
  std::string soc_version;
  const int ret = GetSocVersion(soc_version);
  if (ret != 0) {
    VEMRA_LOGE("[GradientFusionTune]GetSocVersion failed, ret %d", ret);
    return TUNE_ERR_INVALID;
  }
  const std::string file_name = soc_version + kFusionFileSuffix;

  // Environment values are taken as they come: an empty TUNE_BANK_PATH is a
  // setting too and puts the file at the root.
  std::string path;
  const char *bank = vemra::platform::GetEnv(vemra::platform::kEnvTuneBankPath,
                                             vemra::rules::kTuneBankPathVariable);
  if (bank != nullptr) {
    path = std::string(bank) + "/" + file_name;
  } else {
    VEMRA_LOGW("TUNE ENV:TUNE_BANK_PATH is not set, use Default Path.");
    const char *home =
        vemra::platform::GetEnv(vemra::platform::kEnvHome, vemra::rules::kHomeVariable);
    if (home == nullptr) {
      VEMRA_LOGE("[GradientFusionTune]find fusion library path failed.");
      return TUNE_ERR_FILE;
    }
    path = std::string(home) + kDefaultBankBelowHome + soc_version + "/" + file_name;
  }
  fusionPath = path;

  // Only existence is tested; the caller gets the path as composed, so a
  // symbolic link stays a link.
  char resolved[kRealPathBufferSize] = {};
  if (realpath(fusionPath.c_str(), resolved) == nullptr) {
    VEMRA_LOGE("[GradientFusionTune][fusionPath]path %s is not a valid real path",
               fusionPath.c_str());
    return TUNE_ERR_INVALID;
  }
  return TUNE_OK;
}
