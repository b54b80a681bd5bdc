# Compiles the stand-in proxy core at configure time and records its digest
# in ZAVLEN_STANDIN_XRAY_SHA256 for the test broker.
set(ZAVLEN_STANDIN_XRAY "${CMAKE_BINARY_DIR}/standin/xray")
set(_src "${CMAKE_SOURCE_DIR}/tests/standin/xray.cpp")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_src}")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/standin")
set(_werror "")
if(ZAVLEN_WERROR)
  set(_werror -Werror)
endif()
execute_process(
  COMMAND "${CMAKE_CXX_COMPILER}" -std=c++20 -O1 -Wall -Wextra ${_werror} -pthread
          -o "${ZAVLEN_STANDIN_XRAY}" "${_src}"
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "building the stand-in proxy core failed:\n${_out}")
endif()
file(SHA256 "${ZAVLEN_STANDIN_XRAY}" ZAVLEN_STANDIN_XRAY_SHA256)
