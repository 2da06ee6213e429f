# SPDX-License-Identifier: MIT
# Builds TARGET, which must fail with the map's key message as its only error.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET} --config ${CONFIG}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "${TARGET} compiled, but its key must be refused")
endif()
string(REGEX MATCHALL "error:" errors "${out}")
list(LENGTH errors count)
if(NOT out MATCHES "Key must be a byte key or a std::basic_string" OR NOT count EQUAL 1)
  message(FATAL_ERROR "${TARGET} must fail with the key message alone, ${count} errors:\n${out}")
endif()
