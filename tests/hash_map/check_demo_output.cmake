# SPDX-License-Identifier: MIT
# Runs the demo twice, with and without arguments, and compares its output with the expected
# bytes. Called as: cmake -DDEMO=<program> -DEXPECTED=<file> -P check_demo_output.cmake
file(READ "${EXPECTED}" expected_output)
foreach(arguments IN ITEMS "" "ignored --help 42")
  separate_arguments(argv UNIX_COMMAND "${arguments}")
  execute_process(COMMAND "${DEMO}" ${argv}
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "demo exited with '${status}', expected 0")
  endif()
  if(NOT output STREQUAL expected_output)
    message(FATAL_ERROR "demo printed:\n${output}\nexpected:\n${expected_output}")
  endif()
  if(NOT errors STREQUAL "")
    message(FATAL_ERROR "demo wrote to standard error:\n${errors}")
  endif()
endforeach()
