// The broker's build settings, fixed when it is built.
#include "settings.h"

namespace broker {

const std::string& expectedXrayDigest() {
  static const std::string value = ZAVLEN_XRAY_SHA256;
  return value;
}

const std::string& scutilPath() {
  static const std::string value = ZAVLEN_SCUTIL_PATH;
  return value;
}

const char* logPath() { return ZAVLEN_LOG_PATH; }
const std::string& coreCopyPlace() {
  static const std::string value = ZAVLEN_CORE_PLACE;
  return value;
}

}  // namespace broker
