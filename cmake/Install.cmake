# What `cmake --install` puts under the prefix. This layout and the package
# names are what applications build against; keep them stable:
#
#   lib/libkvnrt.so*, lib/libkvnrtd.so*   the libraries with their SONAME links
#   lib/cmake/kvnrt/                      find_package(kvnrt CONFIG): kvnrt::kvnrt,
#                                         kvnrt::kvnrtd
#   lib/pkgconfig/kvnrt.pc, kvnrtd.pc     pkg-config packages kvnrt and kvnrtd
#   include/tavo/..., include/...         every header under include/
#   share/kvnrt/                          everything under data/ (field dictionary,
#                                         market settings)
#   bin/                                  the programs of tools/
#   share/doc/kvnrt/<program>.txt         each program's --help
#
# A build tree holds one library (Release: kvnrt, Debug: kvnrtd). Its own files
# (library, imported-target file, .pc file) form the component "library";
# everything else, the same from either tree, the component "common".
# `make install` installs "library" from the debug tree and everything from
# the release tree, so the two libraries stand side by side.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KVN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvnrt)

install(TARGETS ${KVN_LIB} EXPORT ${KVN_LIB}-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
# One file per library (kvnrt-targets.cmake, kvnrtd-targets.cmake): each tree
# writes its own, and the package configuration loads those present.
install(EXPORT ${KVN_LIB}-targets NAMESPACE kvnrt:: FILE ${KVN_LIB}-targets.cmake
  DESTINATION ${KVN_CMAKE_PACKAGE_DIR} COMPONENT library)

# The .pc file names the prefix it is installed under, written when it is
# installed (so `cmake --install --prefix` counts) with normalised paths:
# pkg-config passes them on as they stand, into compiler lines and run paths.
# A staged installation (DESTDIR) is read with PKG_CONFIG_SYSROOT_DIR.
install(CODE "set(KVN_PC_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/kvnrt.pc.in\")
  set(KVN_PC_OUT \"${PROJECT_BINARY_DIR}/pkgconfig/${KVN_LIB}.pc\")
  set(KVN_LIB \"${KVN_LIB}\")
  set(KVN_BUILD_KIND \"${KVN_BUILD_KIND}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(KVN_PC_DIRS \"${CMAKE_INSTALL_LIBDIR};${CMAKE_INSTALL_INCLUDEDIR};${CMAKE_INSTALL_DATADIR}/kvnrt\")"
  COMPONENT library)
install(CODE [[
  cmake_path(SET KVN_PC_PREFIX NORMALIZE "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "(.)/$" "\\1" KVN_PC_PREFIX "${KVN_PC_PREFIX}")
  set(kvn_pc_dirs)
  foreach(d IN LISTS KVN_PC_DIRS)
    cmake_path(SET d NORMALIZE "${d}")
    if(NOT IS_ABSOLUTE "${d}")
      set(d "\${prefix}/${d}")
    endif()
    string(REGEX REPLACE "(.)/$" "\\1" d "${d}")
    list(APPEND kvn_pc_dirs "${d}")
  endforeach()
  list(GET kvn_pc_dirs 0 KVN_PC_LIBDIR)
  list(GET kvn_pc_dirs 1 KVN_PC_INCLUDEDIR)
  list(GET kvn_pc_dirs 2 KVN_PC_DATADIR)
  configure_file("${KVN_PC_TEMPLATE}" "${KVN_PC_OUT}" @ONLY)
]] COMPONENT library)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${KVN_LIB}.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT library)

# After a real installation (no DESTDIR) into a directory the run-time linker
# searches, its cache must learn the new libraries; other directories are left
# alone (the programs find the libraries through their run path).
install(CODE "set(KVN_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")" COMPONENT library)
install(CODE [[
  if("$ENV{DESTDIR}" STREQUAL "")
    find_program(KVN_LDCONFIG ldconfig HINTS /sbin /usr/sbin)
    get_filename_component(kvn_libdir "${CMAKE_INSTALL_PREFIX}/${KVN_INSTALL_LIBDIR}" REALPATH)
    set(kvn_searched FALSE)
    if(KVN_LDCONFIG)
      execute_process(COMMAND ${KVN_LDCONFIG} -v -N OUTPUT_VARIABLE kvn_dirs ERROR_QUIET)
      string(REGEX MATCHALL "(^|\n)/[^:\n]*:" kvn_dirs "${kvn_dirs}")
      foreach(d ${kvn_dirs})
        string(REGEX REPLACE "^\n?(.*):$" "\\1" d "${d}")
        get_filename_component(d "${d}" REALPATH)
        if(d STREQUAL kvn_libdir)
          set(kvn_searched TRUE)
        endif()
      endforeach()
    endif()
    if(kvn_searched)
      message(STATUS "Updating the run-time linker cache: ldconfig")
      execute_process(COMMAND ${KVN_LDCONFIG} RESULT_VARIABLE kvn_rc)
      if(NOT kvn_rc EQUAL 0)
        message(WARNING "ldconfig failed; run it as root so that ${kvn_libdir} is searched")
      endif()
    endif()
  endif()
]] COMPONENT library)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT common)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kvnrt
  COMPONENT common)

file(RELATIVE_PATH KVN_CONFIG_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/cmake/kvnrt ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KVN_CONFIG_TO_PREFIX "${KVN_CONFIG_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvnrt-config.cmake.in
  ${PROJECT_BINARY_DIR}/kvnrt-config.cmake @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvnrt-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvnrt-config.cmake ${PROJECT_BINARY_DIR}/kvnrt-config-version.cmake
  DESTINATION ${KVN_CMAKE_PACKAGE_DIR} COMPONENT common)

# Everything installing needs built: `cmake --build --target kvn_installables`
# (the tools add their programs and help texts below).
add_custom_target(kvn_installables DEPENDS ${KVN_LIB})

# Programs run from the prefix find the libraries beside them.
file(RELATIVE_PATH KVN_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(KVN_HELP_DIR ${PROJECT_BINARY_DIR}/doc)

# Every program a tool directory defines (each executable target of
# tools/<name>/CMakeLists.txt) is installed into bin/, with its --help as
# share/doc/kvnrt/<program>.txt, written at build time by running it.
function(kvn_install_programs dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/${KVN_BIN_TO_LIB}")
    install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT common)
    set(help ${KVN_HELP_DIR}/${t}.txt)
    add_custom_command(OUTPUT ${help}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KVN_HELP_DIR}
      COMMAND sh -c "\"$1\" --help > \"$2\"" sh $<TARGET_FILE:${t}> ${help}
      DEPENDS ${t}
      COMMENT "Writing the help text of ${t}"
      VERBATIM)
    add_custom_target(${t}_help ALL DEPENDS ${help})
    add_dependencies(kvn_installables ${t} ${t}_help)
    install(FILES ${help} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT common)
  endforeach()
endfunction()
