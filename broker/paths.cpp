// Paths: lexical cleaning, the initial working directory, and the xray path.
#include "paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace broker {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." removes the element before it. With none left to remove, a relative path keeps it
      // and a rooted one drops it: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Empty only when a relative path cancels out, as "a/.." does.
  return out.empty() ? "." : out;
}

// The last slash is never removed, so "/" and "//" give an empty element.
std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Trailing slashes count here, unlike in lastElement: "a/b/" gives "a/b".
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> startDirectory() {
  // Determined once: the first call comes at start, before anything could
  // change it.
  static const std::optional<std::string> dir = []() -> std::optional<std::string> {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      // Only a too small buffer is retried, doubling from 4096 bytes up to a last try at 2 MiB. A
      // failure is kept for later calls too.
      if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
      buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
  }();
  return dir;
}

bool openedAsExamined(int fd, const struct stat& examined, struct stat& opened) {
  // An inode number is unique only within its device, so both must match.
  return ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == examined.st_dev &&
         opened.st_ino == examined.st_ino;
}

std::optional<std::string> xrayPathFor(std::string_view exe, const std::optional<std::string>& cwd) {
  if (exe.empty()) return std::nullopt;
  std::string full;
  if (exe.front() == '/') {
    full = exe;
  } else {
    if (!cwd) return std::nullopt;
    if (exe.size() > 2 && exe.substr(0, 2) == "./") exe.remove_prefix(2);
    full = *cwd + "/" + std::string(exe);
  }
  // The slash stays, so that "/broker" gives "/" and not an empty path, which cleanPath would turn
  // into "."; the outer cleaning then makes "//xray" into "/xray".
  std::string dir = full.substr(0, full.rfind('/') + 1);
  return cleanPath(cleanPath(dir) + "/xray");
}

}  // namespace broker
