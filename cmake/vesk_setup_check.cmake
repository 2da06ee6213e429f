# SPDX-License-Identifier: MIT
# What to do when a tool or package is missing. The presets set VESK_REQUIRE_SETUP: everything
# they build needs what scripts/setup.sh installs, so a configure that lacks any of it stops
# and says to run the script, rather than failing later in Ninja, the compiler or a test. A
# plain configure leaves out what it cannot find, with a note.
option(VESK_REQUIRE_SETUP "Stop the configure, naming scripts/setup.sh, when a tool or package is missing" OFF)

# Reports that `what` is missing: an error under the presets or when nothing can be left out
# (left_out empty), otherwise a note that left_out is left out, and the caller does without it.
function(vesk_missing what left_out)
  if(VESK_REQUIRE_SETUP OR left_out STREQUAL "")
    message(FATAL_ERROR "${what} is missing. Run scripts/setup.sh (as root, or where sudo works), "
      "which installs everything the presets need, then configure again.")
  endif()
  message(STATUS "${what} not found: ${left_out}")
endfunction()

# Whether the compiler for lang (its default name and environment variable given) is there, and
# compiles and links a program with the configured flags: a -m32 build needs the multilib
# packages, a sanitizer build its runtime.
function(vesk_probe_compiler lang default env)
  set(compiler ${default})
  if(CMAKE_${lang}_COMPILER)
    set(compiler ${CMAKE_${lang}_COMPILER})
  elseif(DEFINED ENV{${env}})
    set(compiler $ENV{${env}})
  endif()
  find_program(path NAMES ${compiler} NO_CACHE)
  if(NOT path)
    vesk_missing("The compiler ${compiler}" "")
  endif()
  set(probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/vesk_setup_check)
  file(WRITE ${probe_dir}/probe_${lang}.txt "int main(void) { return 0; }\n")
  separate_arguments(flags UNIX_COMMAND "${CMAKE_${lang}_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}")
  string(TOLOWER ${lang} language)
  string(REPLACE "cxx" "c++" language ${language})
  execute_process(COMMAND ${path} ${flags} -x ${language} ${probe_dir}/probe_${lang}.txt -o ${probe_dir}/probe
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REGEX MATCH "[^\n]*(error|cannot find)[^\n]*" first_error "${out}")
    list(JOIN flags " " flags)
    vesk_missing("What ${compiler} needs to link a program with [${flags}] (${first_error})" "")
  endif()
endfunction()

# Before project(), which would fail on a missing generator or compiler with messages of its
# own.
function(vesk_check_toolchain)
  if(NOT VESK_REQUIRE_SETUP)
    return()
  endif()
  if(CMAKE_GENERATOR STREQUAL "Ninja" AND NOT CMAKE_MAKE_PROGRAM)
    find_program(vesk_ninja NAMES ninja ninja-build)
    if(NOT vesk_ninja)
      vesk_missing("Ninja, the presets' build tool," "")
    endif()
  endif()
  vesk_probe_compiler(C cc CC)
  vesk_probe_compiler(CXX c++ CXX)
endfunction()
