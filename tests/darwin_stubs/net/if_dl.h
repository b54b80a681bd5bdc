// macOS <net/if_dl.h>: the link-level socket address, as documented, for the
// syntax check of the probe's macOS file. Placeholder values; never run.
#pragma once

#include <sys/types.h>

#ifndef AF_LINK
#define AF_LINK 18
#endif

struct sockaddr_dl {
  u_char sdl_len;
  u_char sdl_family;
  u_short sdl_index;
  u_char sdl_type;
  u_char sdl_nlen;
  u_char sdl_alen;
  u_char sdl_slen;
  char sdl_data[12];
};

#define LLADDR(s) ((caddr_t)((s)->sdl_data + (s)->sdl_nlen))
