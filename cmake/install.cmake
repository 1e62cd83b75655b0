# Installation: the versioned library with its symlinks, the header, pkg-config and a CMake
# package (find_package(qevaapi CONFIG) gives qevaapi::qevaapi), and the simulated driver.
# Components: runtime (libqevaapi1), dev (libqevaapi-dev), sim (qevaapi-sim, with kovrane-sim),
# qevactl (the command-line tool, its own package: it serves real boards too).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

target_include_directories(qevaapi PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS qevaapi EXPORT qevaapiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP)
install(TARGETS qevaapi
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev NAMELINK_ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/include/qevaapi.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH QEVA_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QEVA_PC_TO_PREFIX "${QEVA_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qevaapi.pc.in ${PROJECT_BINARY_DIR}/qevaapi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qevaapi.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

set(QEVA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qevaapi)
install(EXPORT qevaapiTargets NAMESPACE qevaapi:: DESTINATION ${QEVA_CMAKE_DIR} COMPONENT dev)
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
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qevaapi)
set(CPACK_PACKAGE_VENDOR "qevaapi developers")
set(CPACK_PACKAGE_CONTACT "qevaapi developers <qevaapi@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Access to the I/O board of QEVA controllers")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev sim)
if(TARGET qevactl)
  install(TARGETS qevactl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT qevactl)
  install(TARGETS kovrane-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
  list(APPEND CPACK_COMPONENTS_ALL qevactl)
  set(CPACK_DEBIAN_QEVACTL_PACKAGE_NAME qevactl)
  set(CPACK_DEBIAN_QEVACTL_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_QEVACTL_PACKAGE_DEPENDS "libqevaapi1 (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_QEVACTL_DESCRIPTION "Command-line tool for the QEVA controller I/O board
 qevactl reads and sets every part of the board through libqevaapi: identification, digital
 values, channel configuration, filters and pulses, counters and latches, analog inputs,
 module settings and the firmware update, as tables or JSON.")
  # Our own libraries are found in the build tree; their packages are named above.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/sim)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libqevaapi1)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "QEVA controller I/O board library
 Shared library that gives programs access to the digital and analog I/O, counters, settings and
 firmware update of the QEVA-3120, QEVA-3140 and QEVA-3105 boards through the kovrane driver.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqevaapi-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libqevaapi1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "QEVA controller I/O board library (development files)
 Header, pkg-config file and CMake package for libqevaapi.")
set(CPACK_DEBIAN_SIM_PACKAGE_NAME qevaapi-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SIM_DESCRIPTION "Simulated kovrane driver and QEVA board
 Preload library that serves /dev/kovrane from a simulated board, so programs that use
 libqevaapi run without the hardware.")
include(CPack)
