#!/usr/bin/env bash
# OTA_CA_FILE at configure time: the certificates of a good file are built into
# the settings header, every other kind of file fails the configuration with a
# message that says what is wrong.
#   ca_file_test.sh SOURCE_DIR CMAKE OPENSSL
set -uo pipefail
source_dir=$1
cmake=$2
openssl=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

# Two authorities made now, so nothing here expires.
for name in first second; do
  "$openssl" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=$name test authority" -keyout "$work/$name.key" -out "$work/$name.pem" \
    2>/dev/null || { echo "FAIL: openssl cannot make a certificate"; exit 1; }
done
{ echo "# the fleet's authorities"; cat "$work/first.pem"; echo "second one:"; cat "$work/second.pem"; } \
  >"$work/two.pem"
printf 'not a certificate\n' >"$work/text.pem"
printf -- '-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n' >"$work/corrupt.pem"
mkdir "$work/directory"

# configure NAME CA_FILE: configures a fresh tree; its output in $work/NAME.log.
configure() {
  "$cmake" -S "$source_dir" -B "$work/$1" -DOTA_BUILD_TESTS=OFF -DOTA_BUILD_BENCH=OFF \
    -DOTA_CA_FILE="$2" >"$work/$1.log" 2>&1
}
# The base64 body of a PEM file's first certificate, on one line.
body() { sed -n '/BEGIN CERTIFICATE/,/END CERTIFICATE/{/-----/d;p}' "$1" | tr -d '\n'; }
# The certificates built into a configured tree, line breaks taken out.
built_in() {
  sed -n 's/^inline constexpr const char\* kCaCertificates = "\(.*\)";$/\1/p' \
    "$work/$1/generated/settings.h" | sed 's/\\n//g'
}

# Good files.
if configure none ""; then
  [ "$(built_in none)" = "" ] && pass || fail "empty OTA_CA_FILE: built-in authorities '$(built_in none)'"
else
  fail "empty OTA_CA_FILE: configure failed"; cat "$work/none.log"
fi
if configure one "$work/first.pem"; then
  expected="-----BEGIN CERTIFICATE-----$(body "$work/first.pem")-----END CERTIFICATE-----"
  [ "$(built_in one)" = "$expected" ] && pass || fail "one certificate: got '$(built_in one)'"
else
  fail "one certificate: configure failed"; cat "$work/one.log"
fi
if configure two "$work/two.pem"; then
  expected="-----BEGIN CERTIFICATE-----$(body "$work/first.pem")-----END CERTIFICATE-----"
  expected+="-----BEGIN CERTIFICATE-----$(body "$work/second.pem")-----END CERTIFICATE-----"
  [ "$(built_in two)" = "$expected" ] && pass || fail "two certificates and text: got '$(built_in two)'"
else
  fail "two certificates: configure failed"; cat "$work/two.log"
fi

# Bad files: configure fails and says why.
while IFS='|' read -r what file reason; do
  if configure bad "$file"; then
    fail "$what: configure succeeded"
  elif tr -s ' \n' '  ' <"$work/bad.log" | grep -qF "$reason"; then  # CMake wraps its lines
    pass
  else
    fail "$what: no '$reason' in:"; cat "$work/bad.log"
  fi
  rm -rf "$work/bad"
done <<CASES
a missing file|$work/missing.pem|OTA_CA_FILE '$work/missing.pem' does not exist
a directory|$work/directory|is a directory, not a PEM file
a file without a certificate|$work/text.pem|holds no certificate
a private key|$work/first.key|holds a private key
a block that is no certificate|$work/corrupt.pem|certificate 1 cannot be read as an X.509
CASES

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
