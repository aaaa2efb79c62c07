#!/usr/bin/env bash
# OTA_RELEASE_KEYS at configure time: the keys of a good file are built into the
# settings header, every other kind of file fails the configuration with a
# message that names the line.
#   release_keys_test.sh SOURCE_DIR CMAKE MINISIGN
set -uo pipefail
source_dir=$1
cmake=$2
minisign=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$source_dir/tests/support/shell_checks.sh"

# Keys made now, so that no secret key is kept anywhere.
for name in first second; do
  "$minisign" -G -W -p "$work/$name.pub" -s "$work/$name.key" >/dev/null 2>&1 ||
    { echo "FAIL: minisign cannot make a key"; exit 1; }
done
key_line() { sed -n 2p "$work/$1.pub"; }
# The id as minisign's comment names it, made 16 digits long.
key_id() { printf '%016s' "$(sed -n '1s/.* //p' "$work/$1.pub")" | tr ' ' 0; }
{ cat "$work/first.pub"; echo; cat "$work/second.pub"; } >"$work/two.pub"
sed 's/$/\r/' "$work/first.pub" >"$work/crlf.pub"
key_line first >"$work/bare.pub"
echo "payload" >"$work/payload"
"$minisign" -S -s "$work/first.key" -m "$work/payload" -x "$work/payload.minisig" >/dev/null 2>&1
{ cat "$work/first.pub"; echo "hello"; } >"$work/text.pub"
cat "$work/first.pub" "$work/second.pub" "$work/first.pub" >"$work/twice.pub"
printf 'untrusted comment: nothing else\n\n' >"$work/empty.pub"
mkdir "$work/directory"

# configure NAME KEYS: configures a fresh tree; its output in $work/NAME.log.
configure() {
  "$cmake" -S "$source_dir" -B "$work/$1" -DOTA_BUILD_TESTS=OFF -DOTA_BUILD_BENCH=OFF \
    -DOTA_RELEASE_KEYS="$2" >"$work/$1.log" 2>&1
}
# The key lines built into a configured tree, one a line.
built_in() {
  sed -n 's/^inline constexpr const char\* kReleaseKeys = "\(.*\)";$/\1/p' \
    "$work/$1/generated/settings.h" | sed 's/\\n/\n/g' | sed '/^$/d'
}
# The key ids the manual page says the build trusts.
man_ids() {
  zcat "$work/$1/deploy/man/ota-agent.8.gz" | sed -n '/^Release keys/,/^\.TP/p' |
    grep -o '[0-9A-F]\{16\}' | tr '\n' ' '
}

while IFS='|' read -r what file lines ids; do
  if configure good "$file"; then
    [ "$(built_in good | tr '\n' ' ')" = "$lines" ] && pass ||
      fail "$what: built in '$(built_in good | tr '\n' ' ')'"
    [ "$(man_ids good)" = "$ids" ] && pass || fail "$what: manual page names '$(man_ids good)'"
  else
    fail "$what: configure failed"; cat "$work/good.log"
  fi
  rm -rf "$work/good"
done <<CASES
no keys||||
one key|$work/first.pub|$(key_line first) |$(key_id first) |
the key line alone|$work/bare.pub|$(key_line first) |$(key_id first) |
CRLF line ends|$work/crlf.pub|$(key_line first) |$(key_id first) |
two keys|$work/two.pub|$(key_line first) $(key_line second) |$(key_id first) $(key_id second) |
CASES

while IFS='|' read -r what file reason; do
  configure bad "$file"
  check_refused "$what" $? "$work/bad.log" "$reason"
  rm -rf "$work/bad"
done <<CASES
a missing file|$work/missing.pub|OTA_RELEASE_KEYS '$work/missing.pub' does not exist
a directory|$work/directory|is a directory, not a minisign public key file
a line that is no key|$work/text.pub|'$work/text.pub' line 3 is neither an untrusted comment nor a minisign public key
a secret key|$work/first.key|'$work/first.key' line 2 is a minisign secret key
a signature|$work/payload.minisig|'$work/payload.minisig' line 2 is neither
a key id twice|$work/twice.pub|'$work/twice.pub' line 6: key id $(key_id first) is given twice
no key|$work/empty.pub|'$work/empty.pub' holds no minisign public key
CASES

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
