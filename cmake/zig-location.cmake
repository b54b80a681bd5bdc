# Where the Zig 0.11.0 toolchain of the macOS cross build is: ZAVLEN_ZIG, the
# path of its `zig`, by default where tools/setup-zig puts it,
# ${XDG_CACHE_HOME:-$HOME/.cache}/zavlen/zig-0.11.0/zig.
if(NOT ZAVLEN_ZIG)
  if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(ZAVLEN_ZIG "$ENV{XDG_CACHE_HOME}/zavlen/zig-0.11.0/zig")
  else()
    set(ZAVLEN_ZIG "$ENV{HOME}/.cache/zavlen/zig-0.11.0/zig")
  endif()
endif()
set(ZAVLEN_ZIG "${ZAVLEN_ZIG}" CACHE FILEPATH "zig of the Zig 0.11.0 toolchain for the macOS build and checks")
