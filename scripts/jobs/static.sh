# clang-tidy and cppcheck on the library, the simulator, the tools and what they share;
# clang-format check
job_static() {
  # Its own build directory: the native job configures build/dev at the same time.
  local build=build/static
  cmake --preset dev -B "$build" >/dev/null || return 1
  # A configuration that leaves qevad out (a missing package) would check a third less.
  grep -q '/tools/qevad/main.cpp"' "$build/compile_commands.json" ||
    { echo "static: qevad is not in the build (see cmake's warning)"; return 1; }
  # The generated Sparkplug header the MQTT front end includes (its .pb.c is not checked).
  cmake --build "$build" --target qevad_sparkplug_protobuf >/dev/null || return 1
  local sources
  sources=$(git ls-files 'src/*.cpp' 'sim/*.cpp' 'tools/*.cpp' 'common/*.cpp')
  echo "== clang-tidy ($(wc -w <<<"$sources") files)"
  # Without its count of the warnings it did not show, per file.
  printf '%s\n' $sources | xargs -P "$(nproc)" -n 2 clang-tidy -p "$build" --quiet 2>&1 |
    grep -v -E '^[0-9]+ warnings? generated\.$'
  ((PIPESTATUS[1] == 0)) || return 1
  echo "== cppcheck"
  # Each program with its own include path, as its build has it (sim/ and tools/qevad/ both
  # have a regular_file.hpp).
  local program
  for program in "src sim:-I src -I sim" "common tools/qevactl:-I common" \
                 "tools/kovrane-sim:-I common -I sim" "tools/qevad:-I common -I tools/qevad"; do
    # shellcheck disable=SC2086  # word lists
    cppcheck --enable=warning,performance,portability --inline-suppr --error-exitcode=1 --quiet \
      --std=c++20 -j "$(nproc)" -I include ${program#*:} ${program%%:*} || return 1
  done
  echo "== clang-format"
  clang-format --dry-run -Werror $(git ls-files '*.cpp' '*.hpp' '*.c' '*.h') || return 1
}
