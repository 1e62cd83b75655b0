# the Debian packages cross-built for the controller (armhf), qevad's included (against the
# target's multiarch -dev:armhf libraries; dpkg-shlibdeps maps them to their armhf packages),
# listed; their programs, unpacked, run under qemu-user; built by the `sh controller` commands
# of docs/getting-started.md
job_packages=(g++-arm-linux-gnueabihf qemu-user dpkg-dev file scdoc
              libmosquitto-dev:armhf libsystemd-dev:armhf libssl-dev:armhf
              libtomlplusplus-dev:armhf libnanopb-dev:armhf lintian)
job_packages-armhf() {
  # Built and packaged by the commands docs/getting-started.md shows for the controller.
  rm -f build/packages-armhf/*.deb build/packages-armhf/*.ddeb
  local commands
  commands=$(scripts/doc-commands docs/getting-started.md "sh controller") || return 1
  bash -euo pipefail -x -c "$commands" || return 1
  scripts/check-packages build/packages-armhf scripts/qemu-armhf
}
