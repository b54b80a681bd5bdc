// Declarations of macOS facilities that the Linux headers lack, written from
// their public documentation for the syntax check of the *_darwin.cpp files.
// Values are placeholders; nothing built with this header ever runs.
#pragma once

#include <sys/socket.h>
#include <spawn.h>

#ifndef POSIX_SPAWN_CLOEXEC_DEFAULT
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
#endif
#ifndef POSIX_SPAWN_START_SUSPENDED
#define POSIX_SPAWN_START_SUSPENDED 0x0080
#endif
#ifndef SO_NOSIGPIPE
#define SO_NOSIGPIPE 0x1022
#endif
#ifndef IP_BOUND_IF
#define IP_BOUND_IF 25
#endif
