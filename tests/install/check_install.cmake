# SPDX-License-Identifier: MIT
# The install checks, one STEP per CTest test (see CMakeLists.txt for the variables).
#   tree          installs the build into a scratch prefix and checks every installed file
#   cmake         builds and runs consumer/ against it through find_package(vesk CONFIG)
#   pkgconfig     compiles and runs c_consumer.c with the flags `pkg-config vesk` gives, and
#                 consumer/main.cpp with those of `pkg-config vesk_hash_map` at C++17, 20, 23
#   static        builds libvesk.a from the same sources, installs it, and checks the tree and
#                 the cmake and pkgconfig consumers against it, which must carry vesk inside
#   readme        runs the README's install walkthrough as written there
#   subdirectory  builds subproject/, which takes vesk in with add_subdirectory()
cmake_minimum_required(VERSION 3.25)

set(prefix ${WORK}/prefix)
# A packager's DESTDIR would move the scratch install elsewhere.
unset(ENV{DESTDIR})

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "vesk-install-check: ${text}")
endfunction()

# Runs a command, shows its output, and fails the check if it fails. Nothing here takes
# minutes, so a command still running after five is hung and fails the check.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 300)
  message("${out}")
  if(NOT rc EQUAL 0)
    fail("${what} failed (${rc}): ${ARGN}")
  endif()
endfunction()

# Flags as lists, for compiler command lines.
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(exe_linker_flags UNIX_COMMAND "${EXE_LINKER_FLAGS}")

set(configure_like_this_build
  -G "${GENERATOR}"
  -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
  -DCMAKE_BUILD_TYPE=${CONFIG}
  -DCMAKE_C_COMPILER=${C_COMPILER}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_C_FLAGS=${C_FLAGS}"
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
  "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}"
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  --no-warn-unused-cli)

# The path of an executable built in dir, for single- and multi-config generators alike.
function(built_program dir name out)
  if(EXISTS ${dir}/${CONFIG}/${name})
    set(${out} ${dir}/${CONFIG}/${name} PARENT_SCOPE)
  else()
    set(${out} ${dir}/${name} PARENT_SCOPE)
  endif()
endfunction()

# Every file under root, as paths relative to it (symbolic links included, not followed).
function(list_tree root out)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Finds pkg-config, or ends the step as skipped where it may be (a developer's machine).
macro(require_pkg_config)
  find_program(pkg_config NAMES pkg-config pkgconf)
  if(NOT pkg_config)
    if("$ENV{CI}")
      fail("pkg-config is not installed, and CI must run this check")
    endif()
    message("vesk-install-check: skipped, pkg-config is not installed")
    return()
  endif()
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
endmacro()

# A program linked with the shared library asks the loader for libvesk.so.0; one linked with
# libvesk.a carries vesk inside and asks for no libvesk at all.
function(expect_linked program shared)
  if(NOT OBJDUMP)
    message(WARNING "no objdump: how ${program} links vesk is not checked")
    return()
  endif()
  execute_process(COMMAND ${OBJDUMP} -p ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE dynamic ERROR_VARIABLE dynamic)
  if(NOT rc EQUAL 0)
    fail("objdump -p ${program} failed: ${dynamic}")
  endif()
  string(REGEX MATCHALL "NEEDED +libvesk[^\n]*" needed "${dynamic}")
  if(shared AND NOT needed MATCHES "NEEDED +libvesk\\.so\\.0$")
    fail("${program} does not ask for libvesk.so.0: [${needed}]")
  elseif(NOT shared AND needed)
    fail("${program} was to carry libvesk.a inside, but asks for ${needed}")
  endif()
endfunction()

# Checks every file installed under prefix, for a shared or a static library.
function(check_installed_tree prefix shared)
  if(CONFIG)
    string(TOLOWER "${CONFIG}" config_lower)
  else()
    set(config_lower noconfig)
  endif()
  set(expected
    ${INCLUDEDIR}/detail/mapped_file.h
    ${INCLUDEDIR}/detail/stream_format.h
    ${INCLUDEDIR}/detail/stream_pairs.h
    ${INCLUDEDIR}/detail/vesk_map_core.h
    ${INCLUDEDIR}/vesk.h
    ${INCLUDEDIR}/vesk_fingerprints.h
    ${INCLUDEDIR}/vesk_hash_map.h
    ${INCLUDEDIR}/vesk_hash_map_stream.h
    ${INCLUDEDIR}/vesk_hash_map_view.h
    ${INCLUDEDIR}/vesk_huge_pages.h
    ${INCLUDEDIR}/vesk_key_traits.h
    ${INCLUDEDIR}/vesk_types.h
    ${LIBDIR}/pkgconfig/vesk.pc
    ${LIBDIR}/pkgconfig/vesk_hash_map.pc
    ${CMAKEDIR}/vesk-config-version.cmake
    ${CMAKEDIR}/vesk-config.cmake
    ${CMAKEDIR}/vesk-targets-${config_lower}.cmake
    ${CMAKEDIR}/vesk-targets.cmake
    ${DOCDIR}/LICENSE)
  if(shared)
    list(APPEND expected ${LIBDIR}/libvesk.so ${LIBDIR}/libvesk.so.0 ${LIBDIR}/libvesk.so.${VERSION})
  else()
    list(APPEND expected ${LIBDIR}/libvesk.a)
  endif()
  list(SORT expected)
  list_tree(${prefix} installed)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${installed})
  set(unexpected ${installed})
  list(REMOVE_ITEM unexpected ${expected})
  if(missing OR unexpected)
    list(JOIN missing " " missing)
    list(JOIN unexpected " " unexpected)
    fail("the installed tree is wrong; missing: [${missing}] unexpected: [${unexpected}]")
  endif()

  # Installed files are copies of the tree's, byte for byte.
  set(copies LICENSE=${DOCDIR}/LICENSE)
  foreach(header src/vesk.h src/vesk_types.h hash_map/vesk_hash_map.h hash_map/vesk_hash_map_stream.h
                 hash_map/vesk_hash_map_view.h hash_map/vesk_key_traits.h hash_map/vesk_fingerprints.h
                 src/vesk_huge_pages.h)
    get_filename_component(name ${header} NAME)
    list(APPEND copies ${header}=${INCLUDEDIR}/${name})
  endforeach()
  foreach(name vesk_map_core.h stream_format.h stream_pairs.h mapped_file.h)
    list(APPEND copies hash_map/detail/${name}=${INCLUDEDIR}/detail/${name})
  endforeach()
  foreach(copy IN LISTS copies)
    string(REPLACE "=" ";" pair "${copy}")
    list(GET pair 0 source)
    list(GET pair 1 installed_as)
    file(SHA256 ${SOURCE_DIR}/${source} want)
    file(SHA256 ${prefix}/${installed_as} got)
    if(NOT want STREQUAL got)
      fail("installed ${installed_as} differs from ${source}")
    endif()
  endforeach()

  set(lib ${prefix}/${LIBDIR})
  if(shared)
    # The development link names the SONAME link, which names the real file.
    foreach(link_target IN ITEMS "libvesk.so=libvesk.so.0" "libvesk.so.0=libvesk.so.${VERSION}")
      string(REPLACE "=" ";" pair "${link_target}")
      list(GET pair 0 link)
      list(GET pair 1 target)
      if(NOT IS_SYMLINK ${lib}/${link})
        fail("${LIBDIR}/${link} is not a symbolic link")
      endif()
      file(READ_SYMLINK ${lib}/${link} points_to)
      if(NOT points_to STREQUAL target)
        fail("${LIBDIR}/${link} points to ${points_to}, not ${target}")
      endif()
    endforeach()
    if(IS_SYMLINK ${lib}/libvesk.so.${VERSION})
      fail("${LIBDIR}/libvesk.so.${VERSION} should be the library itself")
    endif()

    # What the dynamic loader will look for.
    if(OBJDUMP)
      execute_process(COMMAND ${OBJDUMP} -p ${lib}/libvesk.so.${VERSION}
        RESULT_VARIABLE rc OUTPUT_VARIABLE dynamic ERROR_VARIABLE dynamic)
      if(NOT rc EQUAL 0)
        fail("objdump -p failed: ${dynamic}")
      endif()
      if(NOT dynamic MATCHES "SONAME +libvesk\\.so\\.0\n")
        fail("the installed library's SONAME is not libvesk.so.0:\n${dynamic}")
      endif()
      # It needs only system libraries, so any run path left would be the build tree's.
      if(dynamic MATCHES "\n *(RPATH|RUNPATH) +([^\n]*)")
        fail("the installed library keeps the run path ${CMAKE_MATCH_2}")
      endif()
    else()
      message(WARNING "no objdump: SONAME not checked")
    endif()
  endif()

  foreach(module vesk vesk_hash_map)
    file(STRINGS ${lib}/pkgconfig/${module}.pc pc_prefix REGEX "^prefix=")
    if(NOT pc_prefix STREQUAL "prefix=${prefix}")
      fail("${module}.pc says ${pc_prefix}, installed under ${prefix}")
    endif()
  endforeach()

  list(JOIN installed "\n  " listing)
  message("installed under ${prefix}:\n  ${listing}")
endfunction()

# Builds consumer/ in dir against the package installed under prefix, and runs it.
function(build_cmake_consumer prefix dir shared)
  file(REMOVE_RECURSE ${dir})
  run("configuring the CMake consumer" ${CMAKE_COMMAND} -S ${HERE}/consumer -B ${dir}
    ${configure_like_this_build} -DCMAKE_PREFIX_PATH=${prefix} -DVESK_EXPECTED_PREFIX=${prefix})
  run("building the CMake consumer" ${CMAKE_COMMAND} --build ${dir} --config ${CONFIG})
  built_program(${dir} vesk_consumer program)
  expect_linked(${program} ${shared})
  run("running the CMake consumer" ${program})
endfunction()

# pkg-config's answer for module, or the check fails.
function(pkg_query out module)
  execute_process(COMMAND ${pkg_config} ${ARGN} ${module}
    RESULT_VARIABLE rc OUTPUT_VARIABLE value ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    fail("pkg-config ${ARGN} ${module} failed: ${err}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Builds the C and C++ consumers in dir with the flags pkg-config gives for the package installed
# under prefix, and runs them.
function(build_pkgconfig_consumers prefix dir shared)
  require_pkg_config()
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  file(MAKE_DIRECTORY ${dir})

  foreach(module vesk vesk_hash_map)
    pkg_query(version ${module} --modversion)
    if(NOT version STREQUAL VERSION)
      fail("pkg-config says ${module} is version ${version}, the build is ${VERSION}")
    endif()
  endforeach()
  pkg_query(libdir vesk --variable=libdir)
  if(NOT libdir STREQUAL "${prefix}/${LIBDIR}")
    fail("pkg-config says libdir ${libdir}, installed under ${prefix}/${LIBDIR}")
  endif()
  pkg_query(flags vesk --cflags --libs)
  message("pkg-config --cflags --libs vesk: ${flags}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  pkg_query(cxx_module_flags vesk_hash_map --cflags --libs)
  message("pkg-config --cflags --libs vesk_hash_map: ${cxx_module_flags}")
  separate_arguments(cxx_module_flags UNIX_COMMAND "${cxx_module_flags}")

  set(program ${dir}/c_consumer)
  file(REMOVE ${program})
  run("compiling c_consumer.c" ${C_COMPILER} ${c_flags} -std=c99 -pedantic-errors -Wall -Wextra -Werror
    ${HERE}/c_consumer.c ${flags} ${exe_linker_flags} -Wl,-rpath,${libdir} -o ${program})
  expect_linked(${program} ${shared})
  run("running c_consumer" ${program})

  # The container at every language level it supports that the compiler has, each kept as it
  # was asked for: __cplusplus is at least what g++ and clang give that level. Compilers
  # without -std=c++23 may have its draft, c++2b.
  foreach(level_value 17=201703L 20=202002L 23=202100L)
    string(REPLACE "=" ";" level_value "${level_value}")
    list(GET level_value 0 level)
    list(GET level_value 1 value)
    unset(std)
    foreach(candidate c++${level} c++2b)
      execute_process(COMMAND ${CXX_COMPILER} -std=${candidate} -x c++ -fsyntax-only /dev/null
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(rc EQUAL 0)
        set(std -std=${candidate})
        break()
      endif()
    endforeach()
    if(NOT std)
      message("the compiler has no -std=c++${level}: that consumer is not built")
      continue()
    endif()
    set(program ${dir}/cxx${level}_consumer)
    file(REMOVE ${program})
    run("compiling consumer/main.cpp with ${std}" ${CXX_COMPILER} ${cxx_flags} ${std}
      -DVESK_EXPECTED_CPLUSPLUS=${value} ${HERE}/consumer/main.cpp
      ${cxx_module_flags} ${exe_linker_flags} -Wl,-rpath,${libdir} -o ${program})
    expect_linked(${program} ${shared})
    run("running the pkg-config C++${level} consumer" ${program})
  endforeach()

  # An older level is refused by the header itself: its first error says what to do.
  execute_process(COMMAND ${CXX_COMPILER} ${cxx_flags} -std=c++14 -fsyntax-only ${HERE}/consumer/main.cpp
      ${cxx_module_flags}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX MATCH "error:[^\n]*" first_error "${out}")
  if(rc EQUAL 0 OR NOT first_error MATCHES "needs C\\+\\+17 or newer")
    fail("a C++14 build of the container must first say that C++17 is needed:\n${out}")
  endif()
endfunction()

if(STEP STREQUAL "tree")
  file(REMOVE_RECURSE ${prefix})
  run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --config ${CONFIG})
  check_installed_tree(${prefix} ${SHARED})

elseif(STEP STREQUAL "cmake")
  build_cmake_consumer(${prefix} ${WORK}/cmake-consumer ${SHARED})

elseif(STEP STREQUAL "pkgconfig")
  build_pkgconfig_consumers(${prefix} ${WORK}/pkgconfig-consumers ${SHARED})

elseif(STEP STREQUAL "static")
  # The library alone, built again from the same sources as libvesk.a, then installed and used
  # by the same consumers; the Python module and the MPI program are not built beside it.
  set(build ${WORK}/static-build)
  set(static_prefix ${WORK}/static-prefix)
  file(REMOVE_RECURSE ${build} ${static_prefix})
  run("configuring libvesk.a" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} ${configure_like_this_build}
    -DVESK_BUILD_SHARED=OFF -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_DEMO=OFF -DVESK_BUILD_BENCH=OFF
    -DVESK_BUILD_FUZZ=OFF -DVESK_BUILD_PYTHON=OFF -DVESK_BUILD_MPI=OFF)
  run("building libvesk.a" ${CMAKE_COMMAND} --build ${build} --config ${CONFIG} -j 4)
  run("installing libvesk.a" ${CMAKE_COMMAND} --install ${build} --prefix ${static_prefix} --config ${CONFIG})
  check_installed_tree(${static_prefix} OFF)
  build_cmake_consumer(${static_prefix} ${WORK}/static-cmake-consumer OFF)
  build_pkgconfig_consumers(${static_prefix} ${WORK}/static-pkgconfig-consumers OFF)

elseif(STEP STREQUAL "readme")
  # A consumer built with no flags cannot link a library built for sanitizers or 32 bits,
  # and the README's commands pass none; the cmake and pkgconfig steps cover those builds.
  if(C_FLAGS OR CXX_FLAGS OR EXE_LINKER_FLAGS OR SHARED_LINKER_FLAGS)
    message("vesk-install-check: skipped, this build has its own compiler flags")
    return()
  endif()
  require_pkg_config()
  set(marker "<!-- install test: the walkthrough -->")
  file(READ ${SOURCE_DIR}/README.md readme)
  string(FIND "${readme}" "${marker}\n```sh\n" at)
  if(at LESS 0)
    fail("README.md has no sh block after the line ${marker}")
  endif()
  string(SUBSTRING "${readme}" ${at} -1 readme)
  string(REGEX MATCH "```sh\n([^`]*)```" _ "${readme}")
  set(walkthrough "${CMAKE_MATCH_1}")
  # Its first line says where things are: the README's places are the reader's, not the test's.
  string(FIND "${walkthrough}" "\n" eol)
  string(SUBSTRING "${walkthrough}" 0 ${eol} places)
  string(SUBSTRING "${walkthrough}" ${eol} -1 commands)
  set(dir ${WORK}/readme)
  file(REMOVE_RECURSE ${dir})
  foreach(name_value build=${BUILD_DIR} prefix=${dir}/prefix app_build=${dir}/app)
    string(REGEX MATCH "^[a-z_]+" name "${name_value}")
    if(NOT places MATCHES "(^| )${name}=")
      fail("the README's walkthrough no longer starts by setting ${name}: ${places}")
    endif()
    string(REGEX REPLACE "(^| )${name}=[^ ]*" "\\1${name_value}" places "${places}")
  endforeach()
  message("the README's walkthrough, as run:\n${places}${commands}")
  unset(ENV{PKG_CONFIG_PATH})
  unset(ENV{LD_LIBRARY_PATH})
  unset(ENV{CMAKE_PREFIX_PATH})
  run("the README's install walkthrough"
    bash -euxo pipefail -c "cd '${SOURCE_DIR}'\n${places}${commands}")

elseif(STEP STREQUAL "subdirectory")
  set(dir ${WORK}/subproject)
  set(sub_prefix ${WORK}/subproject-prefix)
  file(REMOVE_RECURSE ${dir} ${sub_prefix})
  run("configuring the add_subdirectory consumer" ${CMAKE_COMMAND} -S ${HERE}/subproject -B ${dir}
    ${configure_like_this_build} -DVESK_SOURCE_DIR=${SOURCE_DIR})
  run("building the add_subdirectory consumer" ${CMAKE_COMMAND} --build ${dir} --config ${CONFIG} -j 2)
  built_program(${dir} vesk_consumer program)
  run("running the add_subdirectory consumer" ${program})
  run("installing the add_subdirectory consumer"
    ${CMAKE_COMMAND} --install ${dir} --prefix ${sub_prefix} --config ${CONFIG})
  list_tree(${sub_prefix} installed)
  if(NOT installed STREQUAL "bin/vesk_consumer")
    list(JOIN installed " " installed)
    fail("a project that adds vesk as a subdirectory installed [${installed}], not just its own program")
  endif()

else()
  fail("unknown STEP '${STEP}'")
endif()
