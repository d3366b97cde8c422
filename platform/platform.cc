#include "platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform_info.h"

extern "C" const char *mmSysGetEnv(int envId) __attribute__((weak));

namespace vemra {
namespace platform {

void WriteToStderr(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  char small[1024];
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length >= 0) {
    std::string line;
    if (static_cast<size_t>(length) < sizeof small) {
      line.assign(small, length);
    } else {
      line.resize(length + 1);
      std::vsnprintf(&line[0], length + 1, format, again);
      line.resize(length);
    }
    line.push_back('\n');
    // One write per line keeps lines whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  va_end(again);
}

const char *GetEnv(int envId, const char *name) {
  if (mmSysGetEnv != nullptr) {
    if (const char *value = mmSysGetEnv(envId)) return value;
  }
  return std::getenv(name);
}

int QuerySocVersion(std::string *socVersion) {
  fe::PlatformInfoManager &manager = fe::PlatformInfoManager::Instance();
  fe::tag_platform_info platformInfo;
  fe::tag_optional_info optionalInfo;
  const int status = manager.GetPlatformInfoWithOutSocVersion(platformInfo, optionalInfo);
  if (status == 0) *socVersion = optionalInfo.soc_version;
  return status;
}

}  // namespace platform
}  // namespace vemra
