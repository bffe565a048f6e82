# Installation and Debian packages. Included from the top-level
# CMakeLists.txt after the targets exist.
#
# Components: runtime (the shared library: libskf0), dev (header, linker
# name, pkg-config and CMake package: libskf-dev), tools (skftool,
# skf-vtoken, man pages, bash completion, the user unit: skf-tools).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# --- The library and what tells the header which functions it exports -------
set(SKF_BUILT_HEADER ${PROJECT_BINARY_DIR}/generated-include/skf/skf_built.h)
add_custom_command(
  OUTPUT ${SKF_BUILT_HEADER}
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:skf> -DNM=${CMAKE_NM}
          -DHEADER=${PROJECT_SOURCE_DIR}/include/skf/skf.h
          -DEXPORTS=${PROJECT_SOURCE_DIR}/src/exports.txt -DOUTPUT=${SKF_BUILT_HEADER}
          -P ${PROJECT_SOURCE_DIR}/cmake/skf_built.cmake
  DEPENDS skf $<TARGET_FILE:skf> ${PROJECT_SOURCE_DIR}/cmake/skf_built.cmake
          ${PROJECT_SOURCE_DIR}/include/skf/skf.h ${PROJECT_SOURCE_DIR}/src/exports.txt
  COMMENT "Listing the functions libskf exports")
add_custom_target(skf_built_header ALL DEPENDS ${SKF_BUILT_HEADER})
# The tree's own code sees every prototype: the marks are for consumers of
# an installed library.
target_compile_definitions(skf INTERFACE SKF_NO_BUILT_MARKS)
target_compile_definitions(skf_internal PUBLIC SKF_NO_BUILT_MARKS)

install(TARGETS skf
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/skf/skf.h ${SKF_BUILT_HEADER}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/skf COMPONENT dev)

# pkg-config
file(RELATIVE_PATH SKF_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" SKF_PC_TO_PREFIX "${SKF_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/skf.pc.in ${PROJECT_BINARY_DIR}/skf.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/skf.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# find_package(skf): an imported target written here, as the library's own
# target carries the source tree's include directory.
set(SKF_LIBRARY_FILE libskf.so.${PROJECT_VERSION_MAJOR})
set(SKF_LIBRARY_SONAME libskf.so.${PROJECT_VERSION_MAJOR})
set(SKF_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/skf)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/skfConfig.cmake.in
  ${PROJECT_BINARY_DIR}/skfConfig.cmake INSTALL_DESTINATION ${SKF_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/skfConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/skfConfig.cmake ${PROJECT_BINARY_DIR}/skfConfigVersion.cmake
  DESTINATION ${SKF_CMAKE_DIR} COMPONENT dev)

# --- Tools, their man pages, completion, the user unit -------------------------
install(TARGETS skftool skf-vtoken skf-iosvc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(SKF_MAN_PAGES "")
  foreach(tool IN ITEMS skftool skf-vtoken skf-iosvc)
    if(tool STREQUAL "skftool")
      set(name "command-line client of smart tokens through libskf")
    elseif(tool STREQUAL "skf-iosvc")
      set(name "the I/O service that reaches smart tokens for sandboxed processes")
    else()
      set(name "serve virtual smart tokens on the virtual HID bus")
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
              ${HELP2MAN} --no-info --section 1 --name ${name}
              --include ${PROJECT_SOURCE_DIR}/contrib/man/${tool}.h2m --output ${page}
              $<TARGET_FILE:${tool}>
      DEPENDS ${tool} skf ${PROJECT_SOURCE_DIR}/contrib/man/${tool}.h2m
      COMMENT "Man page of ${tool}")
    list(APPEND SKF_MAN_PAGES ${page})
  endforeach()
  add_custom_target(skf_man_pages ALL DEPENDS ${SKF_MAN_PAGES})
  install(FILES ${SKF_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
else()
  message(WARNING "help2man not found: the man pages are not built")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/contrib/bash-completion/skftool
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/skf-vtoken.service
  DESTINATION lib/systemd/user COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/skf-iosvc.service
  DESTINATION lib/systemd/system COMPONENT tools)

# --- Debian packages: cpack -G DEB -------------------------------------------
set(CPACK_PACKAGE_NAME skf)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "skf developers <skf@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Smart-token (SKF) interface library")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools link the library of this build: dpkg-shlibdeps finds it here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libskf${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Smart-token (SKF) interface library\n The shared library libskf.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libskf-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libskf${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Smart-token (SKF) interface library: development files\n The header skf/skf.h, pkg-config and CMake package files.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME skf-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libskf${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Smart-token (SKF) tools\n skftool, a command-line client of smart tokens, skf-vtoken, a virtual token, and\n skf-iosvc, the I/O service for sandboxed applications.")
include(CPack)
