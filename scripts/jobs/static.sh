# clang-tidy and cppcheck on src/ and sim/, clang-format check
job_static() {
  # Its own build directory: the native job configures build/dev at the same time.
  cmake --preset dev -B build/static >/dev/null || return 1
  local sources
  sources=$(git ls-files 'src/*.cpp' 'sim/*.cpp')
  echo "== clang-tidy"
  printf '%s\n' $sources | xargs -P "$(nproc)" -n 2 clang-tidy -p build/static --quiet || return 1
  echo "== cppcheck"
  cppcheck --enable=warning,performance,portability --inline-suppr --error-exitcode=1 --quiet \
    --std=c++20 -I include -I src -I sim src sim || return 1
  echo "== clang-format"
  clang-format --dry-run -Werror $(git ls-files '*.cpp' '*.hpp' '*.c' '*.h') || return 1
}
