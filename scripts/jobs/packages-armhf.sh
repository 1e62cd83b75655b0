# the Debian packages cross-built for the controller (armhf), listed; their programs, unpacked,
# run under qemu-user
job_packages=(g++-arm-linux-gnueabihf qemu-user dpkg-dev file scdoc lintian)
job_packages-armhf() {
  cmake --preset packages-armhf && cmake --build --preset packages-armhf || return 1
  (cd build/packages-armhf && rm -f ./*.deb ./*.ddeb && cpack -G DEB) || return 1
  scripts/check-packages build/packages-armhf qemu-arm -L /usr/arm-linux-gnueabihf
}
