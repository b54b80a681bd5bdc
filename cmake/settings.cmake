# Build settings of the broker: the expected digest of its proxy core and
# the path of the system-configuration tool.

if(NOT IS_ABSOLUTE "${SCUTIL_PATH}")
  message(FATAL_ERROR "SCUTIL_PATH must be an absolute path, not '${SCUTIL_PATH}'")
endif()

# Sets OUT to the expected digest taken from XRAY_SHA256 or XRAY_EXECUTABLE.
function(zavlen_expected_digest out)
  # A value given with -D stays in the cache of the build directory. What the
  # previous configure saw tells a value left there from one given now.
  set(seen_sha256 "${ZAVLEN_SEEN_XRAY_SHA256}")
  set(seen_executable "${ZAVLEN_SEEN_XRAY_EXECUTABLE}")
  set(ZAVLEN_SEEN_XRAY_SHA256 "${XRAY_SHA256}" CACHE INTERNAL "XRAY_SHA256 at the last configure")
  set(ZAVLEN_SEEN_XRAY_EXECUTABLE "${XRAY_EXECUTABLE}" CACHE INTERNAL "XRAY_EXECUTABLE at the last configure")
  # Set by the release presets, which pass the environment variable on.
  set(from_env "${ZAVLEN_XRAY_FROM_ENV}")
  if(NOT XRAY_SHA256 STREQUAL "" AND NOT XRAY_EXECUTABLE STREQUAL "")
    if(XRAY_SHA256 STREQUAL seen_sha256 AND NOT XRAY_EXECUTABLE STREQUAL seen_executable)
      set(old XRAY_SHA256)
      set(new XRAY_EXECUTABLE)
    elseif(XRAY_EXECUTABLE STREQUAL seen_executable AND NOT XRAY_SHA256 STREQUAL seen_sha256)
      set(old XRAY_EXECUTABLE)
      set(new XRAY_SHA256)
    endif()
    if(DEFINED old)
      message(FATAL_ERROR "Set only one of XRAY_SHA256 and XRAY_EXECUTABLE: ${new} is given, and "
        "${old} ('${${old}}') is still in the cache of this build directory from an earlier configure. "
        "Clear it with -U${old} (or -D${old}=) on the same command line, or use a new build directory.")
    endif()
    message(FATAL_ERROR "Set only one of XRAY_SHA256 ('${XRAY_SHA256}') and XRAY_EXECUTABLE ('${XRAY_EXECUTABLE}'). "
      "A value once given stays in the cache of the build directory: clear the other with "
      "-UXRAY_SHA256 or -UXRAY_EXECUTABLE (or -DXRAY_SHA256= / -DXRAY_EXECUTABLE=).")
  endif()
  if(NOT XRAY_SHA256 STREQUAL "")
    string(LENGTH "${XRAY_SHA256}" len)
    if(NOT len EQUAL 64 OR NOT XRAY_SHA256 MATCHES "^[0-9a-f]+$")
      message(FATAL_ERROR "XRAY_SHA256 must be exactly 64 lower-case hexadecimal digits, not '${XRAY_SHA256}'")
    endif()
    set(value "${XRAY_SHA256}")
  elseif(NOT XRAY_EXECUTABLE STREQUAL "")
    if(NOT EXISTS "${XRAY_EXECUTABLE}" OR IS_DIRECTORY "${XRAY_EXECUTABLE}")
      message(FATAL_ERROR "XRAY_EXECUTABLE '${XRAY_EXECUTABLE}' is not a file")
    endif()
    file(SHA256 "${XRAY_EXECUTABLE}" value)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${XRAY_EXECUTABLE}")
  elseif(from_env)
    message(FATAL_ERROR "The environment variable XRAY_EXECUTABLE is not set: the release presets "
      "take the expected digest of the proxy core from the xray it names, for example "
      "XRAY_EXECUTABLE=/path/to/xray cmake --preset <release preset>")
  else()
    message(FATAL_ERROR "Set XRAY_SHA256 (64 lower-case hex digits) or XRAY_EXECUTABLE (a path to hash): the broker needs the expected digest of its proxy core")
  endif()
  message(STATUS "broker: expected xray digest ${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
