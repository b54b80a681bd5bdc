// Paths: lexical cleaning, the initial working directory, where the proxy
// core lies beside the broker, and whether what was opened is the file that
// a path named when it was examined.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace broker {

// Lexical path cleaning: repeated slashes collapsed, "." dropped, ".."
// resolved against the element before it, no trailing slash.
std::string cleanPath(std::string_view path);

// The last element of a path, trailing slashes removed first.
std::string_view lastElement(std::string_view path);

// The directory part of a path: everything before its last element, "/"
// for a file in the root, "." for a bare name.
std::string directoryOf(const std::string& path);

// The initial working directory, determined once at start (the first call).
std::optional<std::string> startDirectory();

// The status of the opened `fd` in `opened`: true when it is a regular file
// and the same file (device and inode) as `examined`, the status taken of
// the path before the open, so that a path changed in between is refused.
bool openedAsExamined(int fd, const struct stat& examined, struct stat& opened);

// The xray path beside the executable whose start path is `exe`, relative
// paths taken against `cwd`. Empty when it cannot be determined.
std::optional<std::string> xrayPathFor(std::string_view exe, const std::optional<std::string>& cwd);

// ---- paths_linux.cpp / paths_darwin.cpp: what differs -------------------

// The path the program was started under, as given to exec (possibly
// relative, not resolved through symbolic links).
std::optional<std::string> startPath();

}  // namespace broker
