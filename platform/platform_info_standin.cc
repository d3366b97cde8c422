// Stand-in for the platform-info service, for hosts that run off the device.
// The SoC version comes from VEMRA_SOC_VERSION: unset gives status 1, set
// (also to the empty string) gives 0 and that value.
#include <cstdlib>

#include "platform/platform_info.h"

namespace fe {

__attribute__((visibility("default"))) PlatformInfoManager &PlatformInfoManager::Instance() {
  static PlatformInfoManager manager;
  return manager;
}

__attribute__((visibility("default"))) int PlatformInfoManager::GetPlatformInfoWithOutSocVersion(
    tag_platform_info & /*platformInfo*/, tag_optional_info &optionalInfo) {
  const char *soc = std::getenv("VEMRA_SOC_VERSION");
  if (soc == nullptr) return 1;
  optionalInfo.soc_version = soc;
  return 0;
}

}  // namespace fe
