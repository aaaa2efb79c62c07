#!/usr/bin/env bash
# Checks scripts/compare-packages, which scripts/package uses to tell whether two
# builds gave the same packages: on small packages made with dpkg-deb, one of
# which is changed on purpose in one way at a time, it must fail and name what
# differs, and it must pass only on packages that are the same byte for byte.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
compare=$source_dir/scripts/compare-packages
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
fail() {
  failed=$((failed + 1))
  echo "FAIL: $*" >&2
}

export SOURCE_DATE_EPOCH=1700000000
# A package tree: two files, every time stamp older than SOURCE_DATE_EPOCH (which
# dpkg-deb uses for the newer ones).
make_tree() {
  local tree=$1
  mkdir -p "$tree/DEBIAN" "$tree/usr/share/fixture"
  cat >"$tree/DEBIAN/control" <<'EOF'
Package: fixture
Version: 1.0
Architecture: all
Maintainer: Fixture Maker <fixture@example.net>
Description: a package for the comparison test
EOF
  echo "changed here" >"$tree/usr/share/fixture/data"
  echo "left alone" >"$tree/usr/share/fixture/other"
  chmod 0644 "$tree/usr/share/fixture/data" "$tree/usr/share/fixture/other"
  find "$tree" -exec touch -h -d @1600000000 {} +
}
# Gives back the time stamp to what a change wrote anew, leaving older ones.
restamp() { find "$1" -newermt @1600000000 -exec touch -h -d @1600000000 {} +; }
build() { dpkg-deb --root-owner-group -Zgzip --build "$1" "$2" >/dev/null; }

# How the second package is made to differ, and the path the report must name.
#   name | change in the second tree | path in the report
cases=(
  "one byte of a file|sed -i 's/changed/Changed/' usr/share/fixture/data|./usr/share/fixture/data"
  "the time stamp of a file|touch -d @1500000000 usr/share/fixture/data|./usr/share/fixture/data"
  "the mode of a file|chmod 0600 usr/share/fixture/data|./usr/share/fixture/data"
  "a control field|sed -i 's/^Version: 1.0/Version: 1.1/' DEBIAN/control|./DEBIAN/control"
  "nothing|true|"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name change path <<<"$case"
  dir=$work/case-$((passed + failed))
  make_tree "$dir/tree-a"
  make_tree "$dir/tree-b"
  (cd "$dir/tree-b" && eval "$change")
  restamp "$dir/tree-b"
  mkdir "$dir/a" "$dir/b"
  build "$dir/tree-a" "$dir/a/fixture_1.0_all.deb"
  build "$dir/tree-b" "$dir/b/fixture_1.0_all.deb"
  status=0
  report=$("$compare" "$dir/a" "$dir/b" 2>&1) || status=$?
  # The report's lines about files: < from the first package, > from the second.
  differing=$(grep -E '^[<>] (control|data|content) ' <<<"$report" || true)
  if [ -z "$path" ]; then
    sha=$(sha256sum <"$dir/a/fixture_1.0_all.deb" | cut -d' ' -f1)
    if [ "$status" -eq 0 ] && [ "$report" = "same: fixture_1.0_all.deb $sha" ]; then
      passed=$((passed + 1))
    else
      fail "$name: expected success with the sha256, got status $status: $report"
    fi
  elif [ "$status" -ne 1 ]; then
    fail "$name: expected status 1, got $status: $report"
  elif ! grep -q '^DIFFERENT: fixture_1.0_all.deb' <<<"$report" ||
    ! grep -q "^<.* $path\$" <<<"$differing" || ! grep -q "^>.* $path\$" <<<"$differing"; then
    fail "$name: the report does not name $path: $report"
  elif grep -v " $path\$" <<<"$differing" | grep -q .; then
    fail "$name: the report names files that are the same: $differing"
  else
    passed=$((passed + 1))
  fi
done

# Directories that do not hold the same packages.
mkdir -p "$work/one/a" "$work/one/b" "$work/none/a" "$work/none/b"
make_tree "$work/one/tree"
build "$work/one/tree" "$work/one/a/fixture_1.0_all.deb"
#   name | first directory | second directory | what the report must say
sets=(
  "a package missing from the second|$work/one/a|$work/one/b|< fixture_1.0_all.deb"
  "a package missing from the first|$work/one/b|$work/one/a|> fixture_1.0_all.deb"
  "no packages at all|$work/none/a|$work/none/b|no packages to compare"
)
for set in "${sets[@]}"; do
  IFS='|' read -r name first second expected <<<"$set"
  status=0
  report=$("$compare" "$first" "$second" 2>&1) || status=$?
  if [ "$status" -eq 1 ] && grep -qF "$expected" <<<"$report"; then
    passed=$((passed + 1))
  else
    fail "$name: expected status 1 and '$expected', got status $status: $report"
  fi
done

echo "compare-packages test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
