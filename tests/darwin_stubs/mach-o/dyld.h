// Stub: the dyld interface used by the broker (public, documented in dyld(3)).
#pragma once
#include <stdint.h>
extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
