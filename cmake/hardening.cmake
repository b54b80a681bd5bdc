# Hardened flags for shipped builds (ZAVLEN_HARDEN, on in the release
# presets): stack protector, fortified libc calls, position-independent
# executables, stack-clash protection, and on Linux full RELRO with
# immediate binding.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

option(ZAVLEN_HARDEN "Build with hardened compiler and linker flags" OFF)
if(NOT ZAVLEN_HARDEN)
  return()
endif()

check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
check_cxx_compiler_flag(-fstack-clash-protection ZAVLEN_HAVE_STACK_CLASH)
if(ZAVLEN_HAVE_STACK_CLASH)
  add_compile_options(-fstack-clash-protection)
endif()
if(NOT APPLE)
  add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endif()
