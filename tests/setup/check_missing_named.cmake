# SPDX-License-Identifier: MIT
# Configures vesk as the presets do (VESK_REQUIRE_SETUP) with one thing missing at a time, and
# expects the configure to stop with a message that names it and scripts/setup.sh; a plain
# configure without the same package goes on without it.
set(hint "Run scripts/setup.sh")

# Configures into a scratch directory named case, with PATH replaced by path unless it is "";
# the output, its newlines folded, goes to out and the exit status to rc.
function(configure case path)
  set(dir ${WORK}/${case})
  file(REMOVE_RECURSE ${dir})
  set(environment)
  if(path)
    set(environment ${CMAKE_COMMAND} -E env PATH=${path})
  endif()
  execute_process(COMMAND ${environment} ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir} ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 120)
  file(REMOVE_RECURSE ${dir})
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  set(rc ${status} PARENT_SCOPE)
  set(out "${output}" PARENT_SCOPE)
endfunction()

function(expect_stop case path named)
  configure(${case} "${path}" -DVESK_REQUIRE_SETUP=ON ${ARGN})
  if(rc EQUAL 0 OR NOT out MATCHES "${named}.*${hint}")
    message(FATAL_ERROR "with ${case} missing, a preset's configure must stop naming ${named} and "
      "'${hint}' (exit ${rc}):\n${out}")
  endif()
endfunction()

set(compilers -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
set(libraries_and_benchmarks -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_DEMO=OFF -DVESK_BUILD_BENCH=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

expect_stop(ninja /nonexistent "Ninja" -G Ninja ${compilers})
expect_stop(compiler "" "vesk-no-such-compiler" -DCMAKE_CXX_COMPILER=vesk-no-such-compiler)
expect_stop(runtime "" "vesk_no_such_runtime" ${compilers} -DCMAKE_EXE_LINKER_FLAGS=-lvesk_no_such_runtime)
expect_stop(benchmark "" "Google Benchmark" ${compilers} ${libraries_and_benchmarks})

configure(plain "" ${compilers} ${libraries_and_benchmarks})
if(NOT rc EQUAL 0 OR NOT out MATCHES "Google Benchmark not found")
  message(FATAL_ERROR "a plain configure must go on without Google Benchmark (exit ${rc}):\n${out}")
endif()
