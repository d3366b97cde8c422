// ABI of the platform-info service, as the library calls it. The service lives
// outside the library: the stand-in in this directory implements it for hosts
// and tests that run off the device.
#ifndef VEMRA_PLATFORM_PLATFORM_INFO_H_
#define VEMRA_PLATFORM_PLATFORM_INFO_H_

#include <string>

namespace fe {

struct tag_platform_info {};

struct tag_optional_info {
  std::string soc_version;  // stays the first field
};

class PlatformInfoManager {
 public:
  static PlatformInfoManager &Instance();
  // Returns 0 and fills optionalInfo.soc_version on success.
  int GetPlatformInfoWithOutSocVersion(tag_platform_info &platformInfo,
                                       tag_optional_info &optionalInfo);
};

}  // namespace fe

#endif  // VEMRA_PLATFORM_PLATFORM_INFO_H_
