# Cross build for the controller's 32-bit ARM (armhf) with Debian's cross compiler; programs
# built here run under qemu-user with the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# The cross toolchain's own root first, then the machine's root for Debian's multiarch
# libraries of the target (libfoo-dev:armhf in /usr/lib/arm-linux-gnueabihf, their headers in
# /usr/include).
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# pkg-config reads the target's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# GCC notes on ARM that passing some std types changed in GCC 7.1: nothing built here links
# code from before that, so the notes say nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
# Debian's name for the architecture, for the packages.
set(QEVA_DEBIAN_ARCHITECTURE armhf)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/qemu-armhf)
# No GoogleTest libraries for armhf on the build machine: build them from Debian's sources.
set(QEVA_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "")
