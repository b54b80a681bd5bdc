// macOS: the ticket's access list, its extended list.
#include <sys/acl.h>

#include <cerrno>

#include "launch.h"

namespace broker {

bool accessListExtends(int fd) {
  // No extended list: nothing and ENOENT. A list is freed whatever it holds.
  errno = 0;
  acl_t list = ::acl_get_fd_np(fd, ACL_TYPE_EXTENDED);
  if (list == nullptr) return extendedAccessListExtends(std::nullopt, errno);
  acl_entry_t entry{};
  const bool any = ::acl_get_entry(list, ACL_FIRST_ENTRY, &entry) == 0;
  (void)::acl_free(list);
  return extendedAccessListExtends(any, 0);
}

}  // namespace broker
