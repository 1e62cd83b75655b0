# the web panel: qevad's HTTP front end on the simulated board, HTTP clients and headless
# Chromium driven by playwright-core (qevad from build/daemon; logs and screenshots in build/web)
job_packages=(chromium fonts-dejavu-core nodejs python3-pytest)
# HTTPS: the tests' certificates (tests/qevad/make-certificates.sh), the TLS server, the
# browser's trust in the test CA (certutil)
job_packages+=(openssl libssl-dev libnss3-tools)
# The sum of the numbers before WORD in the text on standard input.
web_count() { grep -oE "[0-9]+ ?$1" | awk '{ sum += $1 } END { print sum + 0 }'; }
job_web() {
  local build=$daemon_build out=build/web
  build_daemon qevad kovrane-sim qevasim || return 1
  scripts/npm-install tests/web || return 1
  mkdir -p "$out"
  local -x QEVAD=$PWD/$build/tools/qevad/qevad KOVRANE_SIM=$PWD/$build/tools/kovrane-sim/kovrane-sim
  local -x WEB_OUT=$PWD/$out/screenshots
  local status=0 passed=0 failed=0 counts
  echo "== HTTP"
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/web/test_http.py | tee "$out/http.log"
  ((PIPESTATUS[0] == 0)) || status=1
  counts=$(tail -n 1 "$out/http.log")
  passed=$((passed + $(web_count 'passed' <<<"$counts")))
  failed=$((failed + $(web_count '(failed|errors?)' <<<"$counts")))
  echo "== browser"
  node --test --test-reporter=tap --test-concurrency=1 tests/web/panel.test.mjs | tee "$out/browser.log"
  ((PIPESTATUS[0] == 0)) || status=1
  passed=$((passed + $(grep -E '^# pass [0-9]+$' "$out/browser.log" | web_count '')))
  failed=$((failed + $(grep -E '^# fail [0-9]+$' "$out/browser.log" | web_count '')))
  echo "$passed passed, $failed failed"
  return $status
}
