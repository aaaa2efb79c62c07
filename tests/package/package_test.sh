#!/usr/bin/env bash
# Checks the Debian packages a build made (scripts/package makes them):
#   tests/package/package_test.sh BUILD_DIR
# 1. what each package holds and depends on, that lintian finds no errors and
#    no warnings, and that the manual pages render without warnings and name the
#    settings the agent was built with;
# 2. installing, removing and purging the agent package in a throwaway root,
#    where dpkg runs the maintainer scripts chrooted, without systemd;
# 3. the maintainer scripts when systemd runs, in a private mount namespace with
#    stand-ins for the systemd tools;
# 4. the sudoers drop-in against the arguments the agent really passes to sudo,
#    judged by the real sudo (sudo -l only lists, it never runs a command) in a
#    private mount namespace that sees only this drop-in.
# Nothing here changes the machine: no unit is enabled or started, and no
# command runs through sudo. It needs root (dpkg --root, mknod, mount namespaces).
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "package_test.sh must run as root" >&2
  exit 1
fi

if [ "${1:-}" = --in-namespace ]; then
  in_namespace=true
  shift
else
  in_namespace=false
fi

build_dir=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

# shellcheck source=tests/support/shell_checks.sh
. "$source_dir/tests/support/shell_checks.sh"
# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [ "$2" = "$3" ]; then pass; else fail "$1: expected '$2', got '$3'"; fi
}
# expect_ok WHAT COMMAND...
expect_ok() {
  local what=$1
  shift
  if "$@"; then pass; else fail "$what"; fi
}

# What the agent itself was built with, and the account the package is for.
service_user=$(cache_value OTA_SERVICE_USER)
managed_unit=$(setting kServiceUnit)
executable=$(setting kDownloadPath)
agent_unit=ota-agent.service

# ---------------------------------------------------------------------------
# 3 and 4 run inside a private mount namespace: this script calls itself there.
# ---------------------------------------------------------------------------

# Runs one maintainer script with stand-ins for the systemd tools and prints
# what they were asked, one call a line.
#   run_script WORK SCRIPT SYSTEMD(yes|no) WAS_ENABLED(yes|no) DPKG_ROOT ARGS...
run_script() {
  local work=$1 script=$2 systemd=$3 was_enabled=$4 dpkg_root=$5
  shift 5
  rm -rf /run/systemd
  [ "$systemd" = yes ] && mkdir -p /run/systemd/system
  : >"$work/calls"
  echo "$was_enabled" >"$work/was-enabled"
  env PATH="$work/stand-ins:/usr/bin:/bin" DPKG_ROOT="$dpkg_root" OTA_CALLS="$work" \
    sh "$work/control/$script" "$@" >/dev/null
  cat "$work/calls"
}

maintainer_scripts_in_namespace() {
  local work=$1
  # The scripts look for /run/systemd/system: an empty /run of our own.
  mount -t tmpfs tmpfs /run
  if [ -n "$(ls -A /run)" ]; then
    echo "/run is not our own empty tmpfs: not running the scripts" >&2
    exit 1
  fi
  mkdir -p "$work/stand-ins"
  for tool in deb-systemd-helper deb-systemd-invoke systemctl getent; do
    cat >"$work/stand-ins/$tool" <<'EOF'
#!/bin/sh
echo "${0##*/} $*" >>"$OTA_CALLS/calls"
[ "${0##*/} $1" = "deb-systemd-helper --quiet" ] && [ "$(cat "$OTA_CALLS/was-enabled")" = no ] && exit 1
exit 0
EOF
    chmod +x "$work/stand-ins/$tool"
    local found
    found=$(PATH="$work/stand-ins:/usr/bin:/bin" command -v "$tool")
    if [ "$found" != "$work/stand-ins/$tool" ]; then
      echo "stand-in $tool is not found first ($found): not running the scripts" >&2
      exit 1
    fi
  done

  local u=$agent_unit
  local helper_install="deb-systemd-helper unmask $u
deb-systemd-helper --quiet was-enabled $u
deb-systemd-helper enable $u"
  # script | systemd running | was enabled | DPKG_ROOT | arguments | calls expected
  local -a cases=(
    "postinst|yes|yes||configure|getent passwd $service_user
$helper_install
systemctl --system daemon-reload
deb-systemd-invoke start $u"
    "postinst|yes|yes||configure 0.0.9|getent passwd $service_user
$helper_install
systemctl --system daemon-reload
deb-systemd-invoke restart $u"
    "postinst|yes|no||configure 0.0.9|getent passwd $service_user
deb-systemd-helper unmask $u
deb-systemd-helper --quiet was-enabled $u
deb-systemd-helper update-state $u
systemctl --system daemon-reload
deb-systemd-invoke restart $u"
    "postinst|no|yes||configure|getent passwd $service_user
$helper_install"
    "postinst|yes|yes|/srv/image|configure|$helper_install"
    "prerm|yes|yes||remove|deb-systemd-invoke stop $u"
    "prerm|yes|yes||upgrade 0.2.0|"
    "prerm|no|yes||remove|"
    "postrm|yes|yes||remove|systemctl --system daemon-reload
deb-systemd-helper mask $u"
    "postrm|no|yes||purge|deb-systemd-helper purge $u
deb-systemd-helper unmask $u"
    "postrm|yes|yes||upgrade 0.2.0|"
  )
  local case script systemd was_enabled dpkg_root args expected actual
  for case in "${cases[@]}"; do
    IFS='|' read -r script systemd was_enabled dpkg_root args _ <<<"${case%%$'\n'*}"
    expected=${case#*|*|*|*|*|}
    # shellcheck disable=SC2086  # the arguments are words
    if actual=$(run_script "$work" "$script" "$systemd" "$was_enabled" "$dpkg_root" $args); then
      expect_eq "$script $args (systemd running: $systemd, DPKG_ROOT=$dpkg_root)" \
        "$expected" "$actual"
    else
      fail "$script $args exited with an error"
    fi
  done
}

# sudo_lists ARGV...: what the real sudo says the service account may run for
# ARGV, the command path resolved as sudo resolves it; fails when it may not.
sudo_lists() {
  /usr/bin/sudo -n -l -U "$service_user" -- "$@" 2>&1
}

sudo_rule_in_namespace() {
  local work=$1
  # The programs sudo resolves are replaced by a stand-in inside this namespace,
  # so that even a command run by mistake could do nothing.
  printf '#!/bin/sh\necho "stand-in: not run" >&2\nexit 99\n' >"$work/not-run"
  chmod +x "$work/not-run"
  mount --bind "$work/not-run" /usr/bin/systemctl
  mount --bind "$work/not-run" /usr/bin/chmod
  mount --bind "$work/sudoers.d" /etc/sudoers.d
  mount --bind "$work/passwd" /etc/passwd
  mount --bind "$work/group" /etc/group

  expect_ok "visudo -c accepts the whole configuration with the drop-in" \
    visudo -c -q
  local listing
  listing=$(sudo_lists) || true
  case $listing in
    *"secure_path="*) pass ;;
    *) fail "Debian's /etc/sudoers sets no secure_path: $listing" ;;
  esac

  # Each command the agent passed, as sudo resolves it, with the caller's PATH
  # pointing at other programs of the same names: sudo must use its secure_path.
  mkdir -p "$work/elsewhere"
  for program in systemctl reboot; do cp "$work/not-run" "$work/elsewhere/$program"; done
  local -a expected=(
    "/usr/bin/systemctl stop $managed_unit"
    "/usr/bin/systemctl restart $managed_unit"
    "/usr/sbin/reboot"
  )
  local i=0 line
  local -a argv
  while IFS= read -r -d '' line; do
    IFS=$'\x1f' read -r -a argv <<<"$line"
    if [ "${argv[0]}" != sudo-stand-in ]; then
      fail "unexpected record '$line'"
      continue
    fi
    argv=("${argv[@]:1}")
    if listing=$(PATH="$work/elsewhere:/usr/bin:/bin" sudo_lists "${argv[@]}"); then
      expect_eq "sudo resolves and allows '${argv[*]}'" "${expected[$i]:-}" "$listing"
    else
      fail "sudo does not allow what the agent runs: '${argv[*]}': $listing"
    fi
    i=$((i + 1))
  done <"$work/recorded"
  expect_eq "commands the agent ran through sudo" 3 "$i"

  # And nothing else: near misses of each command, other programs, other users.
  local -a denied=(
    "systemctl start $managed_unit"
    "systemctl start other.service"
    "systemctl stop other.service"
    "systemctl stop $managed_unit other.service"
    "systemctl restart"
    "systemctl reboot"
    "systemctl edit $managed_unit"
    "chmod +x $executable"
    "/usr/bin/chmod +x $executable"
    "chmod +x /etc/shadow"
    "chmod +x $executable /etc/shadow"
    "chmod u+s $executable"
    "chmod 4755 $executable"
    "chmod +x $executable.tmp"
    "reboot -f"
    "reboot --force"
    "/bin/sh -c true"
    "sudoedit /etc/shadow"
  )
  local command
  for command in "${denied[@]}"; do
    # shellcheck disable=SC2086  # the commands are words
    if listing=$(sudo_lists $command); then
      fail "sudo allows '$command': $listing"
    else
      pass
    fi
  done
  if listing=$(/usr/bin/sudo -n -l -U nobody -- /usr/sbin/reboot 2>&1); then
    fail "sudo lets another account reboot: $listing"
  else
    pass
  fi
}

if $in_namespace; then
  "$2" "$3"
  echo "$passed $failed" >"$3/namespace-result"
  exit 0
fi

# Runs a section in a private mount namespace and adds its results to ours.
in_private_namespace() {
  local section=$1 work=$2
  rm -f "$work/namespace-result"
  if ! unshare --mount --propagation private "$0" --in-namespace "$build_dir" "$section" "$work"; then
    fail "$section did not finish"
    return
  fi
  local p f
  read -r p f <"$work/namespace-result"
  passed=$((passed + p))
  failed=$((failed + f))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for value in service_user managed_unit executable; do
  [ -n "${!value}" ] || { echo "cannot read $value from $build_dir" >&2; exit 1; }
done

agent_binary=$build_dir/ota-agent
case $(file -b "$agent_binary") in
  *x86-64*) arch=amd64 triplet=x86_64-linux-gnu ;;
  *aarch64*) arch=arm64 triplet=aarch64-linux-gnu ;;
  *) echo "unknown architecture of $agent_binary" >&2; exit 1 ;;
esac
version=$(setting kPackageVersion)
agent_deb=$build_dir/packages/ota-agent_${version}_$arch.deb
server_deb=$build_dir/packages/ota-server_${version}_$arch.deb
for deb in "$agent_deb" "$server_deb"; do
  [ -f "$deb" ] || { echo "missing $deb: run scripts/package first" >&2; exit 1; }
done

# --- 1. What the packages hold ----------------------------------------------

contents() { dpkg-deb --fsys-tarfile "$1" | tar -tv | awk '{ print $1, $2, $6 }' | grep -v '/$'; }
expect_eq "files of the agent package" \
  "-r--r----- root/root ./etc/sudoers.d/ota-agent
-rw-r--r-- root/root ./lib/systemd/system/$agent_unit
-rwxr-xr-x root/root ./usr/bin/ota-agent
-rw-r--r-- root/root ./usr/share/doc/ota-agent/behaviour.md.gz
-rw-r--r-- root/root ./usr/share/doc/ota-agent/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/ota-agent/copyright
-rw-r--r-- root/root ./usr/share/man/man8/ota-agent.8.gz" \
  "$(contents "$agent_deb" | sort -k3)"
expect_eq "files of the server package" \
  "-rw-r--r-- root/root ./lib/systemd/system/ota-server.service
-rwxr-xr-x root/root ./usr/bin/ota-server
-rw-r--r-- root/root ./usr/share/doc/ota-server/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/ota-server/copyright
-rw-r--r-- root/root ./usr/share/man/man8/ota-server.8.gz" \
  "$(contents "$server_deb" | sort -k3)"
expect_eq "architecture of the agent package" "$arch" "$(dpkg-deb -f "$agent_deb" Architecture)"
for deb in "$agent_deb" "$server_deb"; do
  expect_eq "version of $(basename "$deb")" "$(cache_value OTA_PACKAGE_VERSION)" \
    "$(dpkg-deb -f "$deb" Version)"
done
expect_eq "architecture of the server package" "$arch" "$(dpkg-deb -f "$server_deb" Architecture)"
mkdir -p "$work/control"
dpkg-deb -e "$agent_deb" "$work/control"
expect_eq "conffiles of the agent package" "/etc/sudoers.d/ota-agent" "$(cat "$work/control/conffiles")"

# depends_on DEPENDS PACKAGE: whether the Depends field names PACKAGE.
depends_on() {
  case ", $1," in
    *", $2,"* | *", $2 ("*) return 0 ;;
    *) return 1 ;;
  esac
}
# Every shared library the programs load must come from a package they depend on.
for deb in "$agent_deb" "$server_deb"; do
  name=$(dpkg-deb -f "$deb" Package)
  depends=$(dpkg-deb -f "$deb" Depends)
  dpkg-deb -x "$deb" "$work/x-$name"
  if depends_on "$depends" sudo; then has_sudo=yes; else has_sudo=no; fi
  expect_eq "$name depends on sudo" "$([ "$name" = ota-agent ] && echo yes || echo no)" "$has_sudo"
  if depends_on "$depends" "dbus | dbus-system-bus"; then has_bus=yes; else has_bus=no; fi
  expect_eq "$name depends on a system bus broker" \
    "$([ "$name" = ota-agent ] && echo yes || echo no)" "$has_bus"
  libraries=$(readelf -d "$work/x-$name/usr/bin/$name" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ -n "$libraries" ] || fail "$name: no shared libraries found"
  for library in $libraries; do
    # dpkg -S fails for whichever of the two paths the library is not at.
    owner=$({ dpkg -S "/lib/$triplet/$library" "/usr/lib/$triplet/$library" 2>/dev/null || true; } |
      sed -n '1s/:.*//p')
    if [ -n "$owner" ] && depends_on "$depends" "$owner"; then
      pass
    else
      fail "$name loads $library (from '$owner') but depends on: $depends"
    fi
  done
done

if lintian_output=$(lintian --fail-on error,warning "$agent_deb" "$server_deb" 2>&1); then
  pass
else
  fail "lintian: $lintian_output"
fi

# The manual pages as man-db renders them for a reader (and as lintian checks
# them): no warning from groff, and compressed without a name or a time stamp
# (gzip -n), so that two builds give the same bytes.
# gzip_header_of PAGE: the flags byte and the time stamp of a gzip file, in hex.
gzip_header_of() { od -A n -t x1 -j 3 -N 5 "$1" | tr -d ' \n'; }
for name in ota-agent ota-server; do
  page=$work/x-$name/usr/share/man/man8/$name.8.gz
  expect_eq "$name.8.gz has no file name and no time stamp" 0000000000 "$(gzip_header_of "$page")"
  if warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) &&
    [ -z "$warnings" ]; then
    pass
  else
    fail "man -l $name.8.gz: $warnings"
  fi
  LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null >"$work/$name.8.txt" || true
  expect_eq "$name(8) is titled" "${name^^}(8)" "$(head -n 1 "$work/$name.8.txt" | awk '{ print $1 }')"
done
# The server's page says what a signature file does, where its log goes and its unit.
for expected in main.minisig "ota-agent release VERSION" user_agent= ota-server.service \
  OTA_SERVER_OPTIONS; do
  if grep -qF -- "$expected" "$work/ota-server.8.txt"; then
    pass
  else
    fail "ota-server(8) does not name '$expected'"
  fi
done
# The agent's page names the settings the agent was built with, not the defaults.
server=$(cache_value OTA_SERVER)
for expected in "$server" "$server/api/v1/ota/latestVersion" "$executable" \
  "$executable.tmp" "$(dirname "$executable")/Deviceld.txt" "$service_user" "$managed_unit" \
  "$(cache_value OTA_WAIT_UNIT_MS) ms" "$(cache_value OTA_HEALTH_SECONDS) s" \
  "/usr/bin/systemctl restart $managed_unit" "成功启动 $managed_unit" "ota-agent $version" \
  "ota-agent/$version" /usr/share/doc/ota-agent/behaviour.md.gz; do
  if grep -qF -- "$expected" "$work/ota-agent.8.txt"; then
    pass
  else
    fail "ota-agent(8) does not name '$expected'"
  fi
done
if [ -z "$(cache_value OTA_CA_FILE)" ]; then trust="the system's trust store"; else trust="built in"; fi
if grep -qF -- "$trust" "$work/ota-agent.8.txt"; then pass; else fail "ota-agent(8) does not say '$trust'"; fi
# And the bounds of a download: on its time while the service is stopped (the
# default order only), on the package's size.
case $(cache_value OTA_DOWNLOAD_BEFORE_STOP) in
  ON | on | TRUE | true | 1 | YES | yes) bound="the service runs meanwhile" ;;
  *) bound="$(cache_value OTA_STOPPED_DOWNLOAD_LIMIT_S) s while the service is stopped"
    [ "$(cache_value OTA_STOPPED_DOWNLOAD_LIMIT_S)" = 0 ] && bound="OTA_STOPPED_DOWNLOAD_LIMIT_S=0" ;;
esac
largest="at most $(cache_value OTA_PACKAGE_SIZE_LIMIT_MIB) MiB"
[ "$(cache_value OTA_PACKAGE_SIZE_LIMIT_MIB)" = 0 ] && largest="OTA_PACKAGE_SIZE_LIMIT_MIB=0"
for expected in "$bound" "$largest"; do
  if grep -qF -- "$expected" "$work/ota-agent.8.txt"; then
    pass
  else
    fail "ota-agent(8) does not say '$expected'"
  fi
done
# The release keys it names are those built in: the ids of the agent's keys
# (bytes 2 to 9 of each, little-endian, in upper-case hex, as minisign writes them).
key_ids=$(setting kReleaseKeys | sed 's/\\n/\n/g' | while read -r key; do
  [ -z "$key" ] || key_id_of "$key"
  echo
done)
if [ -z "$(cache_value OTA_RELEASE_KEYS)" ]; then
  expect_ok "ota-agent(8) says releases are not signed" \
    grep -qF "releases are not signed" "$work/ota-agent.8.txt"
else
  [ -n "$key_ids" ] || fail "the build has release keys but its settings hold none"
  for id in $key_ids; do
    expect_ok "ota-agent(8) names the release key $id" grep -qF "$id" "$work/ota-agent.8.txt"
  done
fi
if [ "$(cache_value OTA_JOURNAL_PRIORITIES)" = ON ]; then marks="carries its syslog priority"; else marks="default priority"; fi
expect_ok "ota-agent(8) says '$marks'" grep -qF "$marks" "$work/ota-agent.8.txt"
# Patch updates: the setting, and the patch's file only in a build that makes one.
patches=$(cache_value OTA_PATCH_UPDATES)
[ "$patches" = ON ] || patches=OFF
expect_ok "ota-agent(8) says OTA_PATCH_UPDATES=$patches" \
  grep -qF "OTA_PATCH_UPDATES=$patches" "$work/ota-agent.8.txt"
if grep -qF -- "$executable.patch" "$work/ota-agent.8.txt"; then named=ON; else named=OFF; fi
expect_eq "ota-agent(8) names $executable.patch only with patch updates" "$patches" "$named"
# The program says the package's version; with no sudo to be found and its
# time bounded, should it ever start an agent instead.
expect_eq "ota-agent --version" "$version" \
  "$(timeout 10 env -i PATH=/nonexistent "$work/x-ota-agent/usr/bin/ota-agent" --version 2>&1)"
# The reference the page points to is the one of the sources, whole.
expect_eq "behaviour.md.gz has no file name and no time stamp" 0000000000 \
  "$(gzip_header_of "$work/x-ota-agent/usr/share/doc/ota-agent/behaviour.md.gz")"
expect_eq "behaviour.md.gz is docs/behaviour.md" "$(md5sum <"$source_dir/docs/behaviour.md")" \
  "$(gzip -dc "$work/x-ota-agent/usr/share/doc/ota-agent/behaviour.md.gz" | md5sum)"
# The floor of release epochs is a file of a package with release keys only.
epoch_file="$(dirname "$executable")/release-epoch"
if grep -qF -- "$epoch_file" "$work/ota-agent.8.txt"; then named=yes; else named=no; fi
if [ -n "$(cache_value OTA_RELEASE_KEYS)" ]; then expected=yes; else expected=no; fi
expect_eq "ota-agent(8) names $epoch_file only with release keys" "$expected" "$named"

# --- 2. Install, remove and purge in a throwaway root, without systemd --------

# new_root DIR: just enough of a system for dpkg to run the maintainer scripts
# chrooted in DIR.
new_root() {
  local dir=$1 file
  mkdir -p "$dir/var/lib/dpkg/info" "$dir/var/lib/dpkg/updates" "$dir/dev" "$dir/usr/bin"
  touch "$dir/var/lib/dpkg/status" "$dir/var/lib/dpkg/available"
  ln -s usr/bin "$dir/bin"
  for file in /usr/bin/dash $(ldd /usr/bin/dash | grep -o '/[^ ]*'); do
    mkdir -p "$dir$(dirname "$file")"
    cp -L "$file" "$dir$file"
  done
  ln -s dash "$dir/usr/bin/sh"
  mknod -m 666 "$dir/dev/null" c 1 3
  [ "$arch" = "$(dpkg --print-architecture)" ] || dpkg --root="$dir" --add-architecture "$arch"
}
root=$work/root
new_root "$root"

dpkg_in_root() { dpkg --root="$root" --force-depends "$@" >"$work/dpkg.log" 2>&1; }
mode_of() { stat -c '%a %U:%G' "$root$1"; }

if dpkg_in_root -i "$agent_deb" "$server_deb"; then pass; else fail "dpkg -i: $(cat "$work/dpkg.log")"; fi
expect_eq "state after installing" "install ok installed" \
  "$(dpkg-query --root="$root" -W -f='${Status}' ota-agent)"
if grep -v -e 'dependency problems' -e 'depends on' -e 'is not installed' -e '^ *$' \
  "$work/dpkg.log" | grep -iE 'warning|error|cannot|not found'; then
  fail "the maintainer scripts complained while installing"
else
  pass
fi
expect_eq "sudoers drop-in mode" "440 root:root" "$(mode_of /etc/sudoers.d/ota-agent)"
expect_eq "unit mode" "644 root:root" "$(mode_of /lib/systemd/system/$agent_unit)"
expect_eq "agent mode" "755 root:root" "$(mode_of /usr/bin/ota-agent)"
expect_ok "visudo -c -f accepts the installed drop-in" \
  visudo -c -q -f "$root/etc/sudoers.d/ota-agent"
expect_eq "nothing enabled without systemd's tools" "" \
  "$(find "$root/etc" -path '*systemd*' -print)"

unit=$root/lib/systemd/system/$agent_unit
for line in "User=$service_user" "ExecStart=/usr/bin/ota-agent" "Type=simple" \
  "After=network-online.target" "Wants=network-online.target" "Restart=on-failure" \
  "StandardOutput=journal" "WantedBy=multi-user.target" "KillMode=mixed"; do
  if grep -qx "$line" "$unit"; then pass; else fail "the unit lacks $line"; fi
done
# Time for the agent to stop at a safe point, longer than systemd's 90 s.
if grep -qxE 'TimeoutStopSec=([1-9][0-9]{2,})' "$unit"; then
  pass
else
  fail "the unit lacks a TimeoutStopSec= of 100 s or more"
fi
if grep -qiE '^(NoNewPrivileges|RestrictSUIDSGID|SystemCallFilter|PrivateDevices|CapabilityBoundingSet|ProtectHome)=' "$unit"; then
  fail "the unit sets an option that stops sudo or its commands"
else
  pass
fi
# systemd's own parser: the unit as installed, its ExecStart pointed at the root.
sed "s|^ExecStart=|ExecStart=$root|" "$unit" >"$work/$agent_unit"
expect_eq "systemd-analyze verify" "" "$(systemd-analyze verify "$work/$agent_unit" 2>&1)"
# The server's unit: checked the same way (its manual page is in its package,
# not on this machine), and installed without being enabled.
sed "s|^ExecStart=|ExecStart=$root|" "$root/lib/systemd/system/ota-server.service" \
  >"$work/ota-server.service"
expect_eq "systemd-analyze verify ota-server.service" "" \
  "$(systemd-analyze verify --man=no "$work/ota-server.service" 2>&1)"
expect_eq "the server's unit is not enabled" "" "$(find "$root/etc" -name 'ota-server*' -print)"

if dpkg_in_root -r ota-agent; then pass; else fail "dpkg -r: $(cat "$work/dpkg.log")"; fi
expect_eq "left after removing" "/etc/sudoers.d/ota-agent" \
  "$(cd "$root" && ls -d usr/bin/ota-agent "lib/systemd/system/$agent_unit" etc/sudoers.d/ota-agent 2>/dev/null | sed 's|^|/|')"
if dpkg_in_root -P ota-agent; then pass; else fail "dpkg -P: $(cat "$work/dpkg.log")"; fi
expect_eq "left after purging" "" "$(ls "$root/etc/sudoers.d" 2>/dev/null)"

# --- 2b. A new version over an old one with apt, as on a board ----------------

# apt in a root of its own, which holds stand-ins for everything the agent's
# package depends on (their names only, in dpkg's status), reads nothing of
# this machine's apt configuration and fetches nothing.
apt_root=$work/apt-root
new_root "$apt_root"
mkdir -p "$apt_root/etc/apt/apt.conf.d" "$apt_root/etc/apt/preferences.d" \
  "$apt_root/etc/apt/sources.list.d" "$apt_root/var/lib/apt/lists/partial" \
  "$apt_root/var/cache/apt/archives/partial" "$apt_root/var/log/apt"
: >"$apt_root/etc/apt/sources.list"
for dependency in $(dpkg-deb -f "$agent_deb" Depends | tr ',|' '\n\n' | sed 's/(.*//; s/ //g' | sort -u); do
  printf 'Package: %s\nStatus: install ok installed\nPriority: optional\nSection: misc\nMaintainer: %s\nArchitecture: %s\nMulti-Arch: same\nVersion: 99:0\nDescription: %s\n\n' \
    "$dependency" "package test" "$arch" "stand-in" >>"$apt_root/var/lib/dpkg/status"
  : >"$apt_root/var/lib/dpkg/info/$dependency:$arch.list"
done
apt_in_root() {
  DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dir="$apt_root" \
    -o Dir::State::status="$apt_root/var/lib/dpkg/status" -o Dir::Bin::dpkg=/usr/bin/dpkg \
    -o DPkg::Options::=--root="$apt_root" -o DPkg::Options::=--log="$apt_root/var/log/dpkg.log" \
    -o APT::Architecture="$arch" -o APT::Architectures::="$arch" -o Debug::NoLocking=1 \
    install "$@" >"$work/apt.log" 2>&1
}
# Version A: the same package with a lower version and another program and page.
older=${version}~older
dpkg-deb -R "$agent_deb" "$work/older"
sed -i "s/^Version: .*/Version: $older/" "$work/older/DEBIAN/control"
printf '#!/bin/sh\necho "version A"\n' >"$work/older/usr/bin/ota-agent"
printf '.TH OTA\\-AGENT 8\n.SH NAME\nota\\-agent \\- version A\n' | gzip -9n \
  >"$work/older/usr/share/man/man8/ota-agent.8.gz"
dpkg-deb --root-owner-group -b "$work/older" "$work/ota-agent_${older}_$arch.deb" >/dev/null
installed_version() { dpkg-query --root="$apt_root" -W -f='${Version}' ota-agent 2>/dev/null; }
same_file() { cmp -s "$apt_root$1" "$work/x-ota-agent$1"; }

if apt_in_root "$work/ota-agent_${older}_$arch.deb"; then pass; else fail "apt install A: $(cat "$work/apt.log")"; fi
expect_eq "version after apt install of A" "$older" "$(installed_version)"
if apt_in_root "$agent_deb"; then pass; else fail "apt install B over A: $(cat "$work/apt.log")"; fi
# apt names a package of a foreign architecture with it (an arm64 one here on amd64).
expect_ok "apt unpacks $version over $older" grep -qF -e "Unpacking ota-agent ($version) over ($older)" \
  -e "Unpacking ota-agent:$arch ($version) over ($older)" "$work/apt.log"
expect_eq "version after apt install of B over A" "$version" "$(installed_version)"
expect_ok "the program is B's" same_file /usr/bin/ota-agent
expect_ok "the manual page is B's" same_file /usr/share/man/man8/ota-agent.8.gz
# The same version again changes nothing: why every build needs a version of its own.
apt_in_root "$agent_deb" || fail "apt install B again: $(cat "$work/apt.log")"
expect_ok "apt keeps the same version as it is" grep -qF -e "ota-agent is already the newest version ($version)" \
  -e "ota-agent:$arch is already the newest version ($version)" "$work/apt.log"

# --- 3. The maintainer scripts when systemd runs ------------------------------

in_private_namespace maintainer_scripts_in_namespace "$work"

# --- 4. The sudoers rule against what the agent really runs --------------------

# The drop-in exactly as the package installs it, alone in sudoers.d.
dpkg_in_root -i "$agent_deb" || fail "dpkg -i again: $(cat "$work/dpkg.log")"
mkdir -p "$work/sudoers.d"
cp -p "$root/etc/sudoers.d/ota-agent" "$work/sudoers.d/"
cp /etc/passwd /etc/group "$work/"
if ! getent passwd "$service_user" >/dev/null; then
  echo "$service_user:x:61234:61234::/home/$service_user:/bin/sh" >>"$work/passwd"
  echo "$service_user:x:61234:" >>"$work/group"
fi

# The agent's own commands, run against a stand-in sudo that records its
# arguments (fields separated by 0x1f, records by NUL).
mkdir -p "$work/stand-in-sudo"
cat >"$work/stand-in-sudo/sudo" <<EOF
#!/bin/sh
(IFS=\$(printf '\\037'); printf 'sudo-stand-in\\037%s\\0' "\$*") >>"$work/recorded"
EOF
chmod +x "$work/stand-in-sudo/sudo"
: >"$work/recorded"
if "$build_dir/record_privileged_commands" "$work/stand-in-sudo" >/dev/null; then
  pass
else
  fail "the agent's commands failed against the stand-in sudo"
fi

in_private_namespace sudo_rule_in_namespace "$work"

echo "package test ($arch): $passed passed, $failed failed"
[ "$failed" -eq 0 ]
