# Loaded by cmake/zig-macos.cmake after CMake's rules for Apple compilers:
# its compiler checks ask the linker for verbose output with `-Wl,-v`, which
# Zig's linker refuses.
set(CMAKE_C_VERBOSE_FLAG "-v")
set(CMAKE_CXX_VERBOSE_FLAG "-v")
