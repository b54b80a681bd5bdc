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
// The place of the core's private copies (the file-copy build, and macOS):
// an absolute directory whose whole path only root can change, every
// directory on it root's and writable by nobody else.
const std::string& coreCopyPlace();

}  // namespace broker
