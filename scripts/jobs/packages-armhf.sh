# the Debian packages cross-built for the controller (armhf), listed; their tools, unpacked, run
# under qemu-user
job_packages=(g++-arm-linux-gnueabihf qemu-user dpkg-dev file scdoc)
job_packages-armhf() (
  build=build/packages-armhf sysroot=/usr/arm-linux-gnueabihf
  cmake --preset packages-armhf && cmake --build --preset packages-armhf || return 1
  (cd "$build" && rm -f ./*.deb && cpack -G DEB) || return 1
  scripts/list-packages "$build" || return 1

  echo "== the unpacked packages' programs under qemu-arm"
  root=$(mktemp -d) || return 1
  trap 'rm -rf "$root"' EXIT
  for deb in "$build"/*.deb; do dpkg-deb -x "$deb" "$root" || return 1; done
  arm=(qemu-arm -L "$sysroot")
  file -L "$root/usr/bin/qevactl" | grep 'ARM, EABI5' || return 1
  "${arm[@]}" "$root/usr/bin/qevactl" --help | head -n 1 || return 1
  # kovrane-sim starts its command with execvp, and without binfmt_misc the kernel cannot start
  # an ARM program; so the command is qemu-arm with the ARM qevactl, as binfmt would run it.
  # The simulator preload that kovrane-sim sets reaches qevactl through qemu's environment; the
  # host's loader of qemu-arm itself cannot preload the 32-bit library and says so (dropped).
  "${arm[@]}" "$root/usr/bin/kovrane-sim" --state "$root/board" run --model QEVA-3105 -- \
    "${arm[@]}" "$root/usr/bin/qevactl" info \
    2> >(grep -v 'wrong ELF class: ELFCLASS32' >&2) | tee "$root/info" || return 1
  grep -q '^model  *QEVA-3105$' "$root/info" ||
    { echo "packages-armhf: the ARM qevactl did not reach the simulated QEVA-3105" >&2; return 1; }
)
