// The ticket file.
#include "ticket.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "failure.h"
#include "guard.h"
#include "hex.h"
#include "io.h"
#include "bounds.h"

namespace zclient {

namespace {

// Creates a private directory holding one file of magic and random digits, and later removes both.
// makeTicket records each path in the ticket before the step that may fail on it, so removeTicket
// can undo a half-made ticket from the fields already set. Failures after the directory exists go
// through that cleanup.
bool randomHex(std::size_t bytes, std::string& out) {
  std::vector<unsigned char> b(bytes);
  if (::getentropy(b.data(), b.size()) != 0) return false;
  out = zhex::encode(b.data(), b.size());
  return true;
}

}  // namespace

zavlen_status makeTicket(const char* parent, ticket& t, zavlen_error* err) {
  std::string base = parent != nullptr ? parent : "";
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): read only
    // A relative or empty TMPDIR is ignored in favour of /tmp.
    base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  }
  std::string pattern = base + "/zavlen-ctl-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer.
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    return fail(err, ZAVLEN_ERR_SYSTEM, errno, "cannot make the ticket directory in %s: %s", base.c_str(),
                std::strerror(errno));
  }
  t.Dir = name.data();
  std::string digits, fileName;
  if (::chmod(t.Dir.c_str(), 0700) != 0 || !randomHex(digestHex / 2, digits) ||
      !randomHex(ticketNameBytes, fileName)) {
    // Saved first, because unlink and rmdir in the cleanup may overwrite errno.
    const int e = errno;
    removeTicket(t);
    return fail(err, ZAVLEN_ERR_SYSTEM, e, "cannot prepare the ticket: %s", std::strerror(e));
  }
  t.Content = std::string(ticketMagic()) + digits;
  t.Path = t.Dir + "/" + std::string(ticketPrefix()) + fileName;
  // Created here and now, never through a link, and 0600 whatever the umask:
  // the broker refuses a ticket that group or others may read or write.
  zguard::fd f(::open(t.Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // The close result counts too, since a write error may surface only there.
  if (!f || ::fchmod(f.N, 0600) != 0 || !zio::writeAll(f.N, t.Content) || ::close(f.release()) != 0) {
    const int e = errno;
    removeTicket(t);
    return fail(err, ZAVLEN_ERR_SYSTEM, e, "cannot write the ticket: %s", std::strerror(e));
  }
  return ok(err);
}

void removeTicket(ticket& t) {
  // The file goes first: rmdir removes only an empty directory.
  if (!t.Path.empty()) (void)::unlink(t.Path.c_str());
  if (!t.Dir.empty()) (void)::rmdir(t.Dir.c_str());
  // Cleared fields make a second call do nothing.
  t = ticket{};
}

}  // namespace zclient
