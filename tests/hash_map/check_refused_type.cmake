# SPDX-License-Identifier: MIT
# Builds TARGET, which must fail with MESSAGE as its only error.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET} --config ${CONFIG}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "${TARGET} compiled, but its type must be refused")
endif()
string(REGEX MATCHALL "error:" errors "${out}")
list(LENGTH errors count)
string(FIND "${out}" "${MESSAGE}" found)
if(found EQUAL -1 OR NOT count EQUAL 1)
  message(FATAL_ERROR "${TARGET} must fail with \"${MESSAGE}\" alone, ${count} errors:\n${out}")
endif()
