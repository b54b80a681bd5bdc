// Linux: the ticket's access list, from its POSIX attribute.
#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>

#include "launch.h"

namespace broker {

bool accessListExtends(int fd) {
  // Room for far more than the three base entries.
  char value[256];
  const ssize_t n = ::fgetxattr(fd, "system.posix_acl_access", value, sizeof value);
  if (n < 0) return posixAccessListExtends(std::nullopt, errno);  // ERANGE: a longer list
  return posixAccessListExtends(std::string_view(value, static_cast<std::size_t>(n)), 0);
}

}  // namespace broker
