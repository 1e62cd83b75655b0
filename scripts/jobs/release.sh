# optimised build; install and consume check; Debian packages, listed, lintian-clean, their
# programs run, and installed, started and purged in a clean Debian 12 root; ABI check
job_packages=(abigail-tools dpkg-dev file scdoc lintian mmdebstrap)
job_release() {
  # The suite runs in the other jobs; this one builds what is installed and packaged.
  cmake --preset release -DQEVA_REQUIRE_MAN_PAGES=ON -DQEVA_BUILD_TESTS=OFF &&
    cmake --build --preset release || return 1
  echo "== install and consume"
  scripts/check-install build/release || return 1
  echo "== Debian packages"
  (cd build/release && rm -f ./*.deb ./*.ddeb && cpack -G DEB) || return 1
  scripts/check-packages build/release || return 1
  echo "== a clean Debian 12 root: install, start, remove, purge"
  scripts/check-clean-root build/release || return 1
  echo "== ABI"
  scripts/check-abi build/release
}

