# Where things are installed, set before any target so every install rule and program sees it.
# The libraries go to the multiarch directory (lib/x86_64-linux-gnu, lib/arm-linux-gnueabihf) as
# Debian has them, for any prefix and for cross builds too (GNUInstallDirs alone picks it only
# for the prefix /usr on a native build); a cache value given on the command line wins.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)

# Installed programs find the installed library next to them, so a custom prefix works without
# LD_LIBRARY_PATH; in the build tree they keep CMake's build RPATH.
file(RELATIVE_PATH QEVA_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set(CMAKE_INSTALL_RPATH "$ORIGIN/${QEVA_BIN_TO_LIB}")
