# Installation: the versioned library with its symlinks, the header, pkg-config and a CMake
# package (find_package(qevaapi CONFIG) gives qevaapi::qevaapi), and the simulated driver.
# Components: runtime (libqevaapi1), dev (libqevaapi-dev), sim (qevaapi-sim, with kovrane-sim);
# each program declares its own component and package in its CMakeLists.txt.
include(CMakePackageConfigHelpers)

target_include_directories(qevaapi PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS qevaapi EXPORT qevaapiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP)
install(TARGETS qevaapi
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev NAMELINK_ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/include/qevaapi.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# pkg-config and the CMake package work from the build tree as well as installed: the build
# tree's qevaapi.pc names the built library and the source header, and its qevaapiTargets.cmake
# is exported from the build. The installed .pc is relocatable (the prefix is found from where
# it lies) and kept apart, so the build tree holds only files that work there.
set(QEVA_PC_PREFIX ${PROJECT_BINARY_DIR})
set(QEVA_PC_LIBDIR "\${prefix}")
set(QEVA_PC_INCLUDEDIR ${PROJECT_SOURCE_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qevaapi.pc.in ${PROJECT_BINARY_DIR}/qevaapi.pc @ONLY)
file(RELATIVE_PATH QEVA_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QEVA_PC_PREFIX "\${pcfiledir}/${QEVA_PC_PREFIX}")
set(QEVA_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(QEVA_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qevaapi.pc.in ${PROJECT_BINARY_DIR}/install/qevaapi.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/qevaapi.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

set(QEVA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qevaapi)
install(EXPORT qevaapiTargets NAMESPACE qevaapi:: DESTINATION ${QEVA_CMAKE_DIR} COMPONENT dev)
export(EXPORT qevaapiTargets NAMESPACE qevaapi:: FILE ${PROJECT_BINARY_DIR}/qevaapiTargets.cmake)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qevaapiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qevaapiConfig.cmake INSTALL_DESTINATION ${QEVA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qevaapiConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qevaapiConfig.cmake
  ${PROJECT_BINARY_DIR}/qevaapiConfigVersion.cmake
  DESTINATION ${QEVA_CMAKE_DIR} COMPONENT dev)

# The simulated driver is a preload library; it needs no development symlink.
install(TARGETS qevasim
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sim NAMELINK_SKIP)

# Debian packages.
qeva_debian_package(COMPONENT runtime NAME libqevaapi1 SECTION libs
  SHARED_LIBRARY "libqevaapi 1" EXPORTS ${PROJECT_SOURCE_DIR}/src/exports.txt
  LINTIAN_OVERRIDES "maintainer-script-empty *|postinst and postrm exist so that CPack adds no ldconfig call to them: the ldconfig trigger does that work"
  SYNOPSIS "library for the QEVA controllers' I/O board"
  DESCRIPTION "libqevaapi gives programs the digital and analog I/O, counters and latches,
 channel settings and firmware update of the QEVA-3120, QEVA-3140 and QEVA-3105 I/O boards,
 through the kovrane driver's device node. This package holds the shared library.")
qeva_debian_package(COMPONENT dev NAME libqevaapi-dev SECTION libdevel
  DEPENDS "libqevaapi1 (= ${PROJECT_VERSION})"
  SYNOPSIS "library for the QEVA controllers' I/O board - development files"
  DESCRIPTION "libqevaapi gives programs the I/O board of the QEVA-3120, QEVA-3140 and
 QEVA-3105 controllers. This package holds the header qevaapi.h, the pkg-config file and the
 CMake package (find_package(qevaapi)) for building programs with it.")
qeva_debian_package(COMPONENT sim NAME qevaapi-sim SECTION devel
  SHARED_LIBRARY "libqevasim 1"
  LINTIAN_OVERRIDES "maintainer-script-empty *|postinst and postrm exist so that CPack adds no ldconfig call to them: the ldconfig trigger does that work"
    "package-name-doesnt-match-sonames libqevasim1|libqevasim.so.1 is a preload library that kovrane-sim and tests put in LD_PRELOAD, not one that programs link, so it needs no package of its own"
  SYNOPSIS "simulated kovrane driver and QEVA I/O board"
  DESCRIPTION "A preload library that serves /dev/kovrane from a simulated QEVA-3120, QEVA-3140
 or QEVA-3105 board kept in a state file, and kovrane-sim, which runs programs on that board,
 changes it, injects failures and records or replays driver traffic. Programs built on
 libqevaapi run unchanged without the hardware.")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qevaapi)
set(CPACK_PACKAGE_VENDOR "qevaapi developers")
set(CPACK_PACKAGE_CONTACT "qevaapi developers <qevaapi@localhost>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Programs and libraries are shipped stripped; their debug information goes to -dbgsym packages
# (.ddeb, found by build ID), as Debian does, with the target's own binutils.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
# Our own libraries are found in the build tree; their packages are named in DEPENDS.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/sim)
qeva_debian_apply()
include(CPack)
