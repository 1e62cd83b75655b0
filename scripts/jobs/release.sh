# optimised build; install and consume check; Debian packages; ABI check
job_packages=(abigail-tools dpkg-dev file scdoc)
job_release() {
  cmake --preset release -DQEVA_REQUIRE_MAN_PAGES=ON && cmake --build --preset release || return 1
  echo "== install and consume"
  scripts/check-install build/release || return 1
  echo "== Debian packages"
  (cd build/release && rm -f ./*.deb && cpack -G DEB) || return 1
  list_packages build/release
  echo "== ABI"
  scripts/check-abi build/release
}

list_packages() {  # BUILD_DIR: each package's name, architecture, dependencies and files
  local deb
  for deb in "$1"/*.deb; do
    echo "-- $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Architecture) ($(dpkg-deb -f "$deb" Depends))"
    dpkg-deb -c "$deb" | awk '{print "   " $6 ($7 ? " " $7 " " $8 : "")}'
  done
}
