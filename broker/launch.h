// What the broker is started with: its command line and its ticket file,
// both checked before anything is connected or started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "reason.h"

namespace broker {

// The ticket file: its name starts with the prefix; its content is exactly
// ticketSize bytes, the magic and 64 lower-case hex digits, no newline.
inline constexpr std::string_view ticketMagic = "zavlen-v1:";
inline constexpr std::string_view ticketPrefix = "zavlen-session-";
inline constexpr std::size_t ticketSize = 74;

// The port argument: ASCII digits only, value 1024 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view arg);

// The command line: port, ticket path, list commitment (exactly 64 bytes,
// not examined further here); or why it is refused.
struct arguments {
  std::uint16_t Port = 0;
  std::string TicketPath;
  std::string Commitment;
};
refusable<arguments> parseArguments(int argc, const char* const* argv);

// Validates the ticket file and returns its ticket digest, or why it is
// refused.
refusable<std::string> ticketDigestOf(const std::string& path);

// Whether a file's access list grants beyond its mode bits, so that a
// ticket carrying it is refused; true also when it cannot be told. From
// what the system gave:
// - Linux: the file's `system.posix_acl_access` attribute (`fgetxattr`), or
//   nothing and the call's error. No attribute (ENODATA) or a file system
//   without access lists (ENOTSUP) is no list; a list of only the three
//   entries the mode bits stand for (owner, group, others) grants nothing
//   more; any other entry (a named user or group, a mask), an unknown
//   version or a malformed value does.
// - macOS: the extended list of `acl_get_fd_np(fd, ACL_TYPE_EXTENDED)`,
//   as whether it has an entry, or nothing and the call's error. No list
//   (ENOENT) or an empty one is none; any entry counts, allowing or denying.
bool posixAccessListExtends(std::optional<std::string_view> value, int error);
bool extendedAccessListExtends(std::optional<bool> anyEntry, int error);

// ---- launch_linux.cpp / launch_darwin.cpp: what differs -----------------

// Whether the opened file carries an access list that grants beyond its
// mode bits (or that cannot be told): posixAccessListExtends over the
// file's attribute (Linux), extendedAccessListExtends over its extended
// list (macOS).
bool accessListExtends(int fd);

}  // namespace broker
