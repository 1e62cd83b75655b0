# optimised build; install and consume check; Debian packages; ABI check
job_packages=(abigail-tools dpkg-dev file)
job_release() {
  cmake --preset release && cmake --build --preset release || return 1
  echo "== install and consume"
  scripts/check-install build/release || return 1
  echo "== Debian packages"
  (cd build/release && rm -f ./*.deb && cpack -G DEB) || return 1
  for deb in build/release/*.deb; do
    echo "-- $(dpkg-deb -f "$deb" Package) ($(dpkg-deb -f "$deb" Depends))"
    dpkg-deb -c "$deb" | awk '{print "   " $6 ($7 ? " " $7 " " $8 : "")}'
  done
  echo "== ABI"
  scripts/check-abi build/release
}
