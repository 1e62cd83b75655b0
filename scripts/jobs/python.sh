# the Python package: pytest on the simulated board, mypy --strict, the benchmark once (quick),
# wheel and sdist, the wheel in a fresh venv running an example, the python3-qevaapi Debian
# package (build/python)
job_packages=(python3-pytest python3-mypy python3-build python3-hypothesis python3-venv
              python3-setuptools python3-wheel python3-pip dpkg-dev binutils gcc)
job_python() {
  local build=build/python
  cmake --preset release -B "$build" -DQEVA_BUILD_TESTS=OFF -DQEVA_BUILD_EXAMPLES=OFF &&
    cmake --build "$build" || return 1
  local root=$PWD
  # The package runs on the simulated board: the simulator preloaded, the board in a state file.
  local run
  run=$(mktemp -d) || return 1
  export LD_PRELOAD=$root/$build/sim/libqevasim.so KOVRANE_SIM_STATE=$run/board.state
  export KOVRANE_SIM_FAST_SLEEP=1 QEVAAPI_LIBRARY=$root/$build/libqevaapi.so.1
  export KOVRANE_SIM=$root/$build/tools/kovrane-sim/kovrane-sim
  export QEVACTL=$root/$build/tools/qevactl/qevactl
  export PYTHONDONTWRITEBYTECODE=1
  echo "== pytest"
  (cd python && PYTHONPATH=. timeout 600 /usr/bin/python3 -m pytest -p no:cacheprovider -ra tests) ||
    return 1
  echo "== mypy --strict"
  (cd python && LD_PRELOAD= /usr/bin/python3 -m mypy --strict --cache-dir "$run/mypy" \
    qevaapi examples benchmarks) || return 1
  echo "== benchmark, quick (it keeps working; no time is judged here)"
  (cd python && env -u KOVRANE_SIM_STATE KOVRANE_SIM_MODEL=QEVA-3105 PYTHONPATH=. \
    /usr/bin/python3 benchmarks/bench_calls.py --quick) || return 1
  echo "== wheel and sdist"
  rm -rf "$build/python-src" "$build/dist" && cp -r python "$build/python-src" &&
    (cd "$build/python-src" && LD_PRELOAD= /usr/bin/python3 -m build --no-isolation \
      --outdir "$root/$build/dist" .) || return 1
  ls "$build/dist"
  echo "== the wheel in a fresh venv, an example on the simulated board"
  rm -rf "$build/venv" && LD_PRELOAD= /usr/bin/python3 -m venv "$build/venv" &&
    LD_PRELOAD= "$build/venv/bin/pip" install --no-index --quiet "$build"/dist/qevaapi-*.whl ||
    return 1
  (cd "$run" && "$KOVRANE_SIM" reset --model QEVA-3105 &&
    "$root/$build/venv/bin/python" "$root/python/examples/digital_io.py" --set 2=1 &&
    "$KOVRANE_SIM" run -- "$QEVACTL" --json do |
    /usr/bin/python3 -c 'import json, sys; sys.exit(json.load(sys.stdin)["channels"] != [0, 0, 1, 0])'
  ) || return 1
  echo "== python3-qevaapi (the Debian package the release job builds with the others)"
  (cd "$build" && rm -f python3-qevaapi_*.deb && cpack -G DEB -D CPACK_COMPONENTS_ALL=python) ||
    return 1
  local deb
  deb=$(echo "$build"/python3-qevaapi_*_all.deb)
  dpkg-deb -f "$deb" Package Architecture Depends
  dpkg-deb -x "$deb" "$run/root" &&
    (cd "$run" && PYTHONPATH=$run/root/usr/lib/python3/dist-packages /usr/bin/python3 -c \
      'import qevaapi, sys; sys.exit(not qevaapi.__file__.startswith(sys.argv[1]))' "$run/root") &&
    echo "the unpacked package imports" || return 1
}
