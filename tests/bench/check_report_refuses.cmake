# SPDX-License-Identifier: MIT
# Runs bench/report.py on a results folder holding one bad library.json (or none) and checks
# that it fails with its own message, no traceback, and leaves the folder as it was.
cmake_minimum_required(VERSION 3.25)

set(content_empty "")
set(content_cut_short "{\n  \"context\": {\n    \"date\": \"2026-12-21\",\n")
set(content_not_benchmark_output "[1, 2, 3]\n")
set(content_no_benchmarks "{\"context\": {}, \"benchmarks\": []}\n")

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
if(DEFINED content_${CASE})
  file(WRITE ${WORK}/library.json "${content_${CASE}}")
endif()
file(GLOB before RELATIVE ${WORK} ${WORK}/*)

execute_process(COMMAND ${PYTHON} ${REPORT} ${WORK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
message("${out}")
file(GLOB after RELATIVE ${WORK} ${WORK}/*)
if(rc EQUAL 0)
  message(FATAL_ERROR "report.py accepted a ${CASE} result folder")
endif()
if(out MATCHES "Traceback" OR NOT out MATCHES "^report.py: ")
  message(FATAL_ERROR "report.py failed without saying why in one line of its own")
endif()
if(NOT before STREQUAL after)
  message(FATAL_ERROR "report.py wrote [${after}] into a folder it refused")
endif()
