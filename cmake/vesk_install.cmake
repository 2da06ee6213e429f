# SPDX-License-Identifier: MIT
# Install rules, the CMake package and the pkg-config file. Included from the top level only
# when VESK_INSTALL is on (by default, when vesk is the top-level project), so a project that
# pulls vesk in with add_subdirectory() installs nothing of vesk unless it asks to.
include(CMakePackageConfigHelpers)

set(VESK_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/vesk"
  CACHE STRING "Where vesk-config.cmake is installed, relative to the prefix")
mark_as_advanced(VESK_INSTALL_CMAKEDIR)

# Consumers write vesk::hash_map, not vesk::vesk_hash_map.
set_target_properties(vesk_hash_map PROPERTIES EXPORT_NAME hash_map)

# The demo (vesk_hash_map_test) stays out of the install: it prints a fixed script of lookups
# and proves nothing to a user that the tests do not, and its name would only clutter bin/.
#
# Two components, so a distribution can split the package: the runtime is the versioned shared
# object alone; everything needed to compile against vesk goes with development.
install(TARGETS vesk vesk_hash_map
  EXPORT vesk-targets
  LIBRARY
    DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT vesk_runtime
    NAMELINK_COMPONENT vesk_development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT vesk_development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vesk_runtime)

# Flat: vesk_hash_map.h includes "vesk.h" from its own directory.
install(FILES
    ${PROJECT_SOURCE_DIR}/src/vesk.h
    ${PROJECT_SOURCE_DIR}/src/vesk_types.h
    ${PROJECT_SOURCE_DIR}/src/vesk_huge_pages.h
    ${PROJECT_SOURCE_DIR}/hash_map/vesk_hash_map.h
    ${PROJECT_SOURCE_DIR}/hash_map/vesk_key_traits.h
    ${PROJECT_SOURCE_DIR}/hash_map/vesk_fingerprints.h
    ${PROJECT_SOURCE_DIR}/hash_map/vesk_hash_map_stream.h
    ${PROJECT_SOURCE_DIR}/hash_map/vesk_hash_map_view.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT vesk_development)
install(FILES ${PROJECT_SOURCE_DIR}/hash_map/detail/vesk_map_core.h
    ${PROJECT_SOURCE_DIR}/hash_map/detail/stream_format.h
    ${PROJECT_SOURCE_DIR}/hash_map/detail/stream_pairs.h
    ${PROJECT_SOURCE_DIR}/hash_map/detail/mapped_file.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/detail
  COMPONENT vesk_development)

# The licence goes wherever the library does, so it is part of the runtime component.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT vesk_runtime)

install(EXPORT vesk-targets
  NAMESPACE vesk::
  DESTINATION ${VESK_INSTALL_CMAKEDIR}
  COMPONENT vesk_development)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/vesk-config.cmake.in
  ${PROJECT_BINARY_DIR}/vesk-config.cmake
  INSTALL_DESTINATION ${VESK_INSTALL_CMAKEDIR})
# 0.x releases keep SOVERSION 0, so the same major version is the same ABI.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/vesk-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/vesk-config.cmake
    ${PROJECT_BINARY_DIR}/vesk-config-version.cmake
  DESTINATION ${VESK_INSTALL_CMAKEDIR}
  COMPONENT vesk_development)

# A .pc file names the prefix it is installed under, and `cmake --install --prefix` picks that
# prefix only at install time. So the file is made in two steps: every directory is filled in
# now, relative ones as ${prefix}/..., absolute ones as they are; the prefix itself is left as
# a placeholder that the install step replaces with the prefix being installed to.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(vesk_pc_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(vesk_pc_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
# A program linked with libvesk.a alone needs what the library itself links: the C++ runtime
# (what a C++ link adds to a C one) and the thread library.
set(vesk_pc_STATIC_LIBS "")
if(NOT VESK_BUILD_SHARED)
  set(vesk_pc_runtime ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
  list(REMOVE_ITEM vesk_pc_runtime ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
  list(REMOVE_DUPLICATES vesk_pc_runtime)
  list(TRANSFORM vesk_pc_runtime PREPEND "-l")
  list(APPEND vesk_pc_runtime ${CMAKE_THREAD_LIBS_INIT})
  list(JOIN vesk_pc_runtime " " vesk_pc_runtime)
  set(vesk_pc_STATIC_LIBS " ${vesk_pc_runtime}")
endif()
set(vesk_pc_PREFIX "@vesk_pc_PREFIX@")
foreach(module vesk vesk_hash_map)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${module}.pc.in ${PROJECT_BINARY_DIR}/${module}.pc.in @ONLY)
  install(CODE "
    set(vesk_pc_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/${module}.pc.in\" \"${PROJECT_BINARY_DIR}/${module}.pc\" @ONLY)
  " COMPONENT vesk_development)
  install(FILES ${PROJECT_BINARY_DIR}/${module}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT vesk_development)
endforeach()
unset(vesk_pc_PREFIX)
unset(vesk_pc_STATIC_LIBS)
