// The command line and the ticket file.
#include "launch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "digest.h"
#include "guard.h"
#include "hex.h"
#include "io.h"
#include "paths.h"

namespace broker {
namespace {

constexpr std::size_t commitmentSize = 64;

}  // namespace

std::optional<std::uint16_t> parsePort(std::string_view arg) {
  if (arg.empty()) return std::nullopt;
  unsigned long v = 0;
  for (char c : arg) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (v < 1024) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

refusable<arguments> parseArguments(int argc, const char* const* argv) {
  if (argc != 4) return reason::argumentCount;
  auto port = parsePort(argv[1]);
  if (!port) return reason::port;
  std::string_view commitment = argv[3];
  if (commitment.size() != commitmentSize) return reason::commitmentLength;
  return arguments{*port, argv[2], std::string(commitment)};
}

bool posixAccessListExtends(std::optional<std::string_view> value, int error) {
  if (!value) return !(error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP);
  // Little-endian: a 4-byte version (2), then 8-byte entries of a 2-byte
  // tag, a 2-byte permission set and a 4-byte id.
  auto word = [&](std::size_t at, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>((*value)[at + i]);
    return v;
  };
  constexpr std::uint32_t version = 2, owner = 0x01, owningGroup = 0x04, others = 0x20;
  if (value->size() < 4 || (value->size() - 4) % 8 != 0 || word(0, 4) != version) return true;
  for (std::size_t at = 4; at < value->size(); at += 8) {
    const std::uint32_t tag = word(at, 2);
    if (tag != owner && tag != owningGroup && tag != others) return true;
  }
  return false;
}

bool extendedAccessListExtends(std::optional<bool> anyEntry, int error) {
  if (!anyEntry) return error != ENOENT;
  return *anyEntry;
}

refusable<std::string> ticketDigestOf(const std::string& path) {
  std::string_view name = lastElement(path);
  if (name.size() < ticketPrefix.size() || name.substr(0, ticketPrefix.size()) != ticketPrefix) return reason::ticketName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return reason::ticketMissing;
  if (!S_ISREG(st.st_mode)) return reason::ticketType;
  if (st.st_size != static_cast<off_t>(ticketSize)) return reason::ticketSize;
  // Open what was examined: no symbolic link in the last element, no
  // waiting on a special file swapped in, and the same file as above.
  zguard::fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f) return reason::ticketChanged;
  struct stat opened {};
  if (!openedAsExamined(f.N, st, opened)) return reason::ticketChanged;
  // A ticket that its group or anyone else may read or write proves nothing:
  // a stranger could have read it and would pass line 1. Only the owner's
  // bits may be set (0600, 0400), judged on the file as opened.
  if ((opened.st_mode & 077) != 0) return reason::ticketMode;
  // Nor may an access list let anyone else in beside the mode bits (macOS:
  // an extended list, inherited from the directory, grants whatever the
  // bits say; Linux: a named entry, bounded by a mask).
  if (accessListExtends(f.N)) return reason::ticketAccessList;
  // One byte more than a ticket, so that a file that grew is seen.
  std::array<char, ticketSize + 1> buf{};
  auto got = zio::readAll(f.N, buf.data(), buf.size());
  if (!got) return reason::ticketRead;
  if (*got != ticketSize) return reason::ticketChanged;
  std::string_view content(buf.data(), ticketSize);
  if (content.substr(0, ticketMagic.size()) != ticketMagic) return reason::ticketMagic;
  if (!zhex::allDigits(content.substr(ticketMagic.size()))) return reason::ticketDigits;
  return zdigest::digest(content);
}

}  // namespace broker
