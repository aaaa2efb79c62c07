#!/usr/bin/env bash
# OTA_PACKAGE_VERSION at configure time: a native Debian version (no revision)
# without an epoch goes
# into the agent's --version and User-Agent, the packages and the manual page;
# anything else fails the configuration. And a configuration that failed, run
# again with good settings in the same directory, gives what a fresh one gives.
#   package_version_test.sh SOURCE_DIR CMAKE
set -uo pipefail
source_dir=$1
cmake=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$source_dir/tests/support/shell_checks.sh"

# configure DIR ARGS...: configures DIR (its output in DIR.log).
configure() {
  local dir=$1
  shift
  "$cmake" -S "$source_dir" -B "$work/$dir" -DOTA_BUILD_TESTS=OFF -DOTA_BUILD_BENCH=OFF "$@" \
    >"$work/$dir.log" 2>&1
}
# expect WHAT EXPECTED ACTUAL
expect() { [ "$2" = "$3" ] && pass || fail "$1: expected '$2', got '$3'"; }
built_in() { sed -n "s/^inline constexpr const char\\* $2 = \"\\(.*\\)\";$/\\1/p" "$work/$1/generated/settings.h"; }
cpack_value() { sed -n "s/^set(CPACK_$2 \"\\(.*\\)\")$/\\1/p" "$work/$1/CPackConfig.cmake"; }

for version in 0.1.0 0.1.0+fleet3 2.0~rc1 1.2.3+b1~x 7; do
  if configure good -DOTA_PACKAGE_VERSION="$version"; then
    expect "$version: --version" "$version" "$(built_in good kPackageVersion)"
    expect "$version: User-Agent" "ota-agent/$version" "$(built_in good kUserAgent)"
    expect "$version: package version" "$version" "$(cpack_value good PACKAGE_VERSION)"
    expect "$version: manual page" "ota\\-agent $version" \
      "$(zcat "$work/good/deploy/man/ota-agent.8.gz" | sed -n 's/^\.TH [^"]*"[^"]*" "\([^"]*\)".*/\1/p')"
  else
    fail "$version: configure failed"
    cat "$work/good.log"
  fi
  rm -rf "$work/good" "$work/good.log"
done

# A Debian revision (-1) would make the packages non-native, which lintian
# refuses for their changelog.
for version in "" v1.0 1:2.0 "1.0 beta" 1.0-1 1.0- 1_0 1.0/2 ".1" "1.0é"; do
  configure bad -DOTA_PACKAGE_VERSION="$version"
  check_refused "'$version'" $? "$work/bad.log" "OTA_PACKAGE_VERSION must be a native Debian version without an epoch"
  rm -rf "$work/bad" "$work/bad.log"
done

# Failed first (a bad setting read before the packaging), then configured again;
# the dates in the generated files are the same for both.
export SOURCE_DATE_EPOCH=1700000000
configure again -DOTA_PACKAGE_VERSION=1:2.0
check_refused "the first configuration" $? "$work/again.log" "OTA_PACKAGE_VERSION must be"
configure again -DOTA_PACKAGE_VERSION=0.2.0 || { fail "configuring again failed"; cat "$work/again.log"; }
configure fresh -DOTA_PACKAGE_VERSION=0.2.0 || { fail "a fresh configuration failed"; cat "$work/fresh.log"; }
expect "installation prefix after a failed configuration" /usr \
  "$(cpack_value again PACKAGING_INSTALL_PREFIX)"
expect "installation prefix of a fresh one" /usr "$(cpack_value fresh PACKAGING_INSTALL_PREFIX)"
for generated in generated deploy; do
  if diff -r "$work/again/$generated" "$work/fresh/$generated" >"$work/diff" 2>&1; then
    pass
  else
    fail "$generated/ differs between the two:"
    cat "$work/diff"
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
