# SPDX-License-Identifier: MIT
# bench/vesk-bench's help lists every subcommand, and a dry run of each prints the commands of
# its run, naming the programs it runs, while writing nothing at all: not into the results
# folder it was given, not into docs/.
cmake_minimum_required(VERSION 3.25)

function(run_driver)
  execute_process(COMMAND ${PYTHON} ${DRIVER} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  set(rc "${rc}" PARENT_SCOPE)
  set(out "${out}${err}" PARENT_SCOPE)
endfunction()

set(subcommands all build image lookup query kvfile instructions sweep scale report)
run_driver(--help)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vesk-bench --help failed:\n${out}")
endif()
set(help "${out}")
foreach(sub IN LISTS subcommands)
  if(NOT help MATCHES "\n    ${sub}[ \n]")
    message(FATAL_ERROR "vesk-bench --help does not list ${sub}:\n${help}")
  endif()
  run_driver(${sub} --help)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "usage: bench/vesk-bench ${sub}")
    message(FATAL_ERROR "vesk-bench ${sub} --help failed:\n${out}")
  endif()
endforeach()

# subcommand | its options, comma-separated | what its dry run must name
set(cases
  "all|--out,${WORK}/results|vesk_library_bench .*vesk_hash_map_bench .*vesk_string_map_bench .*report.py"
  "build|--out,${WORK}/results|vesk_library_bench '--benchmark_filter=\\^BM_\\(Build\\(Threads"
  "image|--out,${WORK}/results|vesk_image_bench"
  "lookup|--out,${WORK}/results|vesk_hash_map_bench .*merge 2 parts .*lookups_map.json.*callgrind"
  "query|--out,${WORK}/results,--billion|flock /tmp/vesk-bigmem.lock .*vesk_library_bench"
  "kvfile|--out,${WORK}/results|vesk_kv_file_bench '--benchmark_filter=/1000000\\$'.*flock /tmp/vesk-bigmem.lock .*vesk_kv_file_bench .*merge 2 parts .*kv_file.json"
  "instructions|--build-dir,${WORK}/no-build|callgrind"
  "sweep|--build-dir,${WORK}/no-build|vesk_param_sweep random 1000000 280 2000 3"
  "scale|--build-dir,${WORK}/no-build,--dir,${WORK}|mpirun .*vesk_mpi_build .*vesk_shard_scale_tool open"
  "report|${WORK}/results|report.py")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# What a run could write in the source tree, by content.
function(tree_digest var)
  file(GLOB_RECURSE files ${SOURCE}/docs/* ${SOURCE}/README.md)
  set(digest "")
  foreach(f IN LISTS files)
    file(MD5 ${f} sum)
    string(APPEND digest "${f} ${sum}\n")
  endforeach()
  set(${var} "${digest}" PARENT_SCOPE)
endfunction()
tree_digest(docs_before)
foreach(case IN LISTS cases)
  string(REGEX REPLACE "\\|.*$" "" sub "${case}")
  string(REGEX REPLACE "^[^|]*\\|([^|]*)\\|.*$" "\\1" options "${case}")
  string(REPLACE "," ";" options "${options}")
  string(REGEX REPLACE "^.*\\|" "" expected "${case}")
  run_driver(--dry-run --no-build ${sub} ${options})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "vesk-bench --dry-run ${sub} failed:\n${out}")
  endif()
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "vesk-bench --dry-run ${sub} does not show /${expected}/:\n${out}")
  endif()
  file(GLOB_RECURSE written ${WORK}/*)
  if(written)
    message(FATAL_ERROR "vesk-bench --dry-run ${sub} wrote ${written}")
  endif()
endforeach()
tree_digest(docs_after)
if(NOT docs_before STREQUAL docs_after)
  message(FATAL_ERROR "a dry run changed docs/ or README.md")
endif()

# Wrong calls stop with the driver's own message, before anything runs.
foreach(bad "nosuch" "build;--docs;--out;${WORK}/x" "all;--repetitions;0")
  run_driver(--dry-run ${bad})
  if(rc EQUAL 0 OR out MATCHES "Traceback" OR out MATCHES "\\+ ")
    message(FATAL_ERROR "vesk-bench accepted '${bad}' or ran something:\n${out}")
  endif()
endforeach()
