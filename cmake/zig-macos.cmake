# Toolchain file for the macOS build (macOS 13+, arm64) made on Linux: the
# clang 16 of Zig 0.11.0 with Apple's macOS 13 headers and libSystem link
# stubs, Zig's own Mach-O linker (which signs ad hoc, as arm64 requires) and
# a libc++ that Zig builds and links statically. tools/setup-zig installs
# the toolchain; ZAVLEN_ZIG names another copy of its `zig`.
#
#   cmake --preset macos-cross              (or release-macos-cross)
#   cmake -S . -B B --toolchain cmake/zig-macos.cmake -DCMAKE_BUILD_TYPE=Release ...
#
# The results are not Apple's build: they do not run here, their libc++ is
# Zig's (linked statically, where Apple's is a system library of its own
# version), and they carry only the linker's ad-hoc signature.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 22)  # the Darwin of macOS 13
set(CMAKE_SYSTEM_PROCESSOR arm64)

include("${CMAKE_CURRENT_LIST_DIR}/zig-location.cmake")
if(NOT EXISTS "${ZAVLEN_ZIG}")
  message(FATAL_ERROR "The macOS cross toolchain is missing: no Zig 0.11.0 at '${ZAVLEN_ZIG}'. "
    "Install it with tools/setup-zig, or point -DZAVLEN_ZIG=<path of zig> at a copy.")
endif()
execute_process(COMMAND "${ZAVLEN_ZIG}" version OUTPUT_VARIABLE _zavlen_zig_version
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _zavlen_zig_version STREQUAL "0.11.0")
  message(FATAL_ERROR "'${ZAVLEN_ZIG}' is Zig '${_zavlen_zig_version}', not 0.11.0 (tools/setup-zig installs it)")
endif()
# The checks that CMake compiles while configuring get the same toolchain.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZAVLEN_ZIG)

# The target is part of the compiler command: it also fixes the deployment
# target (LC_BUILD_VERSION minos 13.0), so CMAKE_OSX_DEPLOYMENT_TARGET and
# CMAKE_OSX_ARCHITECTURES stay empty.
set(CMAKE_C_COMPILER "${ZAVLEN_ZIG}" cc -target aarch64-macos.13.0)
set(CMAKE_CXX_COMPILER "${ZAVLEN_ZIG}" c++ -target aarch64-macos.13.0)
# No SDK to look for: the headers and link stubs come with the compiler.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")

# The archiver and its index of the same toolchain (llvm-ar, deterministic),
# through small scripts, since CMake takes a single program for each.
set(_zavlen_tools "${CMAKE_BINARY_DIR}/zig-tools")
foreach(_tool ar ranlib)
  file(WRITE "${_zavlen_tools}/${_tool}" "#!/bin/sh\nexec '${ZAVLEN_ZIG}' ${_tool} \"$@\"\n")
  file(CHMOD "${_zavlen_tools}/${_tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_AR "${_zavlen_tools}/ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${_zavlen_tools}/ranlib" CACHE FILEPATH "" FORCE)

# Zig adds debug information unless told otherwise, and its libc++ carries
# some (with the directory of the build that first made it, and the times
# of its objects). The builds that carry none elsewhere carry none here
# either: no debug information compiled, no debug entries linked.
foreach(_lang C CXX)
  foreach(_config RELEASE MINSIZEREL)
    set(CMAKE_${_lang}_FLAGS_${_config}_INIT "-g0")
  endforeach()
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-Wl,-S")
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-Wl,-S")

# Apple's rules of which parts of libc++ a deployment target may use (the
# markings in libc++'s headers, which Zig turns off since it links its own
# libc++): on, so that nothing newer than macOS 13.0 has is used.
set(CMAKE_CXX_FLAGS_INIT "-U_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS")

# CMake's compiler checks pass `-Wl,-v` for Apple compilers, which Zig's
# linker refuses; the override keeps `-v` alone.
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/zig-macos-rules.cmake")

# Libraries and headers come from the toolchain only; programs from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
