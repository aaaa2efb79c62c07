#!/usr/bin/env bash
# What the system test refuses at once, before it builds anything: a build whose
# agent looks for its server over HTTPS, and a signed build without the secret
# key to sign its releases with; each refusal names the setting to use.
#   refusals_test.sh SOURCE_DIR CMAKE MINISIGN
set -uo pipefail
source_dir=$1
cmake=$2
minisign=$3
[ "$(id -u)" -eq 0 ] || { echo "skipped: the system test runs as root only"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$source_dir/tests/support/shell_checks.sh"
"$minisign" -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null 2>&1 ||
  { echo "FAIL: minisign cannot make a key"; exit 1; }

# refused WHAT SETTINGS REASON [ENV...]: configures a tree with SETTINGS (words),
# runs the system test on it and expects it to fail within 10 s with REASON.
refused() {
  local what=$1 settings=$2 reason=$3
  shift 3
  rm -rf "$work/build"
  # shellcheck disable=SC2086  # the settings are words
  if ! "$cmake" -S "$source_dir" -B "$work/build" -DOTA_BUILD_TESTS=OFF -DOTA_BUILD_BENCH=OFF \
    $settings >"$work/configure.log" 2>&1; then
    fail "$what: configure failed"
    cat "$work/configure.log"
    return
  fi
  env "$@" timeout 10 bash "$source_dir/tests/system/system_test.sh" "$work/build" \
    >"$work/test.log" 2>&1
  check_refused "$what" $? "$work/test.log" "$reason"
  [ ! -e "$work/build/system-test" ] && pass || fail "$what: the test began its work"
}

refused "an HTTPS server" "-DOTA_SERVER=https://127.0.0.1:8443" \
  "build the packages for it with -DOTA_SERVER=http://127.0.0.1:8080"
refused "release keys without the secret key" "-DOTA_RELEASE_KEYS=$work/release.pub" \
  "give the secret key of one of them as OTA_SYSTEM_TEST_RELEASE_KEY=release.key" \
  OTA_SYSTEM_TEST_RELEASE_KEY=

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
