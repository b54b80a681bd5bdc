# Hardened flags for shipped builds (ZAVLEN_HARDEN, on in the release
# presets): stack protector, fortified libc calls, position-independent
# executables, and on Linux stack-clash protection and full RELRO with
# immediate binding. Each flag is given only for targets that use it.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

option(ZAVLEN_HARDEN "Build with hardened compiler and linker flags" OFF)
if(NOT ZAVLEN_HARDEN)
  return()
endif()

check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong)
# Fortified calls need the optimiser (unoptimised, glibc only warns).
add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
if(APPLE)
  # No -fstack-clash-protection: clang's configure-time check accepts it,
  # but the driver uses it only for Linux and FreeBSD targets; for macOS it
  # is an unused argument, a warning (an error with ZAVLEN_WERROR) that
  # protects nothing. No RELRO flags either: they are ELF linker options.
else()
  check_cxx_compiler_flag(-fstack-clash-protection ZAVLEN_HAVE_STACK_CLASH)
  if(ZAVLEN_HAVE_STACK_CLASH)
    add_compile_options(-fstack-clash-protection)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endif()
