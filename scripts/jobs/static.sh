# clang-tidy and cppcheck on src/, sim/, common/ and tools/ (the daemon and the tools included),
# clang-format check
job_packages=(libssl-dev)
job_static() {
  # Its own build directory: the native job configures build/dev at the same time.
  cmake --preset dev -B build/static >/dev/null || return 1
  # What the tools' sources include but the build generates (the Sparkplug B payload's code).
  cmake --build build/static --target qevad_sparkplug_protobuf >/dev/null || return 1
  local sources
  sources=$(git ls-files 'src/*.cpp' 'sim/*.cpp' 'common/*.cpp' 'tools/*.cpp')
  echo "== clang-tidy ($(wc -w <<<"$sources") files)"
  printf '%s\n' $sources | xargs -P "$(nproc)" -n 2 clang-tidy -p build/static --quiet || return 1
  echo "== cppcheck"
  cppcheck --enable=warning,performance,portability --inline-suppr --error-exitcode=1 --quiet \
    --std=c++20 -I include -I src -I sim -I common -I tools/qevad src sim common tools || return 1
  echo "== clang-format"
  clang-format --dry-run -Werror $(git ls-files '*.cpp' '*.hpp' '*.c' '*.h') || return 1
}
