// The command line and the ticket file.
#include "launch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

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

std::optional<arguments> parseArguments(int argc, const char* const* argv) {
  if (argc != 4) return std::nullopt;
  auto port = parsePort(argv[1]);
  if (!port) return std::nullopt;
  std::string_view commitment = argv[3];
  if (commitment.size() != commitmentSize) return std::nullopt;
  return arguments{*port, argv[2], std::string(commitment)};
}

std::optional<std::string> ticket(const std::string& path) {
  std::string_view name = lastElement(path);
  if (name.size() < ticketPrefix.size() || name.substr(0, ticketPrefix.size()) != ticketPrefix) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(ticketSize))
    return std::nullopt;
  // Open what was examined: no symbolic link in the last element, no
  // waiting on a special file swapped in, and the same file as above.
  zguard::fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f) return std::nullopt;
  struct stat opened {};
  if (!openedAsExamined(f.n, st, opened)) return std::nullopt;
  // A ticket that its group or anyone else may read or write proves nothing:
  // a stranger could have read it and would pass line 1. Only the owner's
  // bits may be set (0600, 0400), judged on the file as opened.
  if ((opened.st_mode & 077) != 0) return std::nullopt;
  // One byte more than a ticket, so that a file that grew is seen.
  std::array<char, ticketSize + 1> buf{};
  auto got = zio::readAll(f.n, buf.data(), buf.size());
  if (!got || *got != ticketSize) return std::nullopt;
  std::string_view content(buf.data(), ticketSize);
  if (content.substr(0, ticketMagic.size()) != ticketMagic) return std::nullopt;
  if (!zhex::allDigits(content.substr(ticketMagic.size()))) return std::nullopt;
  return zdigest::digest(content);
}

}  // namespace broker
