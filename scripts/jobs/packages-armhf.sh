# the Debian packages cross-built for the controller (armhf), qevad's included (against the
# target's multiarch -dev:armhf libraries; dpkg-shlibdeps maps them to their armhf packages),
# listed; their programs, unpacked, run under qemu-user
job_packages=(g++-arm-linux-gnueabihf qemu-user dpkg-dev file scdoc
              libmosquitto-dev:armhf libsystemd-dev:armhf libssl-dev:armhf
              libtomlplusplus-dev:armhf libnanopb-dev:armhf lintian)
job_packages-armhf() {
  cmake --preset packages-armhf && cmake --build --preset packages-armhf || return 1
  (cd build/packages-armhf && rm -f ./*.deb ./*.ddeb && cpack -G DEB) || return 1
  scripts/check-packages build/packages-armhf scripts/qemu-armhf
}
