# Sourced by the shell tests of the packages (tests/package, tests/system), after
# they have set build_dir: counting the results of their checks, and reading
# what a build directory was configured with.

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() {
  failed=$((failed + 1))
  echo "FAIL: $*" >&2
}

# A CMake cache variable of the build, and a setting the agent was built with.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
setting() { sed -n "s/^inline constexpr const char\* $1 = \"\(.*\)\";$/\1/p" \
  "$build_dir/generated/settings.h"; }
# A setting that is on or off: true or false.
bool_setting() { sed -n "s/^inline constexpr bool $1 = \(true\|false\);$/\1/p" \
  "$build_dir/generated/settings.h"; }

# The id of a minisign key or signature from its base64 line (bytes 2 to 9,
# little-endian), in 16 upper-case hex digits as minisign and the agent write it.
key_id_of() {
  printf '%s' "$1" | base64 -d 2>/dev/null | od -A n -t x1 -j 2 -N 8 | tr -s ' \n' '\n' | grep . |
    tac | tr -d '\n' | tr a-f A-F
}

# A configuration that had to fail, from its exit status and its output:
#   check_refused WHAT STATUS LOG REASON
check_refused() {
  if [ "$2" -eq 0 ]; then
    fail "$1: configure succeeded"
  elif tr -s ' \n' '  ' <"$3" | grep -qF "$4"; then  # CMake wraps its lines
    pass
  else
    fail "$1: no '$4' in:"
    cat "$3"
  fi
}
