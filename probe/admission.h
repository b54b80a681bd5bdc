// Which targets are measured at all: host names of a valid form, and
// public addresses.
#pragma once

#include <string_view>

#include "address.h"

namespace zprobe {

bool validName(std::string_view host);
bool isPublic(const ipAddress& a);  // `public` is a keyword

}  // namespace zprobe
