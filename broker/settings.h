// The broker's build settings, fixed when it is built (settings.cpp is the
// one file that differs between the shipped broker and the test broker).
#pragma once

#include <string>

namespace broker {

// The expected digest of the proxy core: 64 lower-case hexadecimal digits.
const std::string& expectedXrayDigest();
// The absolute path of the system-configuration tool.
const std::string& scutilPath();
// Linux: the datagram socket of the system log ("/dev/log"; the test
// broker's is a name in its working directory, which each test chooses).
// macOS does not use it.
const char* logPath();

}  // namespace broker
