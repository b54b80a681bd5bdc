// Hardware addresses (hardware_linux.cpp, hardware_darwin.cpp: all of it
// differs).
#pragma once

#include <optional>
#include <string>

namespace zprobe {

// When `sa` is the link-layer entry of an interface, its hardware address
// (hardware_linux.cpp, hardware_darwin.cpp).
std::optional<std::string> linkAddress(const void* sa);

}  // namespace zprobe
