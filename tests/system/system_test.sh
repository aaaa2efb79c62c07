#!/usr/bin/env bash
# The Debian packages on a real systemd (scripts/system-test runs this):
#   tests/system/system_test.sh BUILD_DIR
# builds a Debian 12 disk image with the packages of BUILD_DIR/packages
# installed as on a device (the account owning the device directory, a managed
# carstart.service, the identity, version 1.0), and the update server from the
# ota-server package on the machine's own loopback holding release 1.1. Then it
# boots the image under emulation, without a network device, twice:
#   boot 1: the agent updates 1.0 to 1.1 through the real sudo and systemd and
#           reboots; qemu runs with -no-reboot, so the reboot ends it, and the
#           console's last words tell a restart from a power-off or a panic.
#           An agent built to honour inhibitor locks finds a block lock on
#           shutdown held from before it started: it holds the update back
#           until guest_check.sh ends that lock; then the managed application,
#           restarted on 1.1, takes another one for 30 s (a drop-in of its unit
#           for this boot only), which defers the reboot until it ends;
#   boot 2: the same image again, as the device after its reboot: the agent
#           finds itself up to date; then guest_check.sh removes, purges and
#           installs the package again; then the server offers release 1.2,
#           whose program exits at once: the agent installs it, sees the unit
#           fail within its health window, puts 1.1 back without a reboot and
#           leaves 1.2 alone on its next cycle; then the machine powers off.
# Afterwards it reads the journal and guest_check.sh's facts out of the image
# (debugfs, nothing mounted) and judges them, one line per check. It needs root, the network to
# Debian's package registry (mmdebstrap, the kernel package) and nothing else.
# Everything lands in BUILD_DIR/system-test, made anew on every run.
#
# It runs the package as it was built: the update order, the journal
# priorities, the release keys and patch updates are read from the build. With
# patch updates the server also holds release 1.0 (the device's) and the patch
# from it to 1.1, made as a release owner makes it: the first boot's update
# fetches the patch alone. A build with
# release keys needs the secret key of one of them, OTA_SYSTEM_TEST_RELEASE_KEY
# (minisign asks for its password, if it has one, once per release), with
# which the test signs its releases 1.1 and 1.2, at release epochs 1 and 2: the
# device's floor is then 1, that of the release it commits (1.2 is rolled back).
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "system_test.sh must run as root" >&2
  exit 1
fi

if [ "${1:-}" = --customize-image ]; then
  customizing=true
  shift
else
  customizing=false
fi

build_dir=$(cd "${1:?usage: system_test.sh BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$build_dir/system-test
# shellcheck source=tests/support/shell_checks.sh
. "$source_dir/tests/support/shell_checks.sh"

# What the agent was built with.
service_user=$(cache_value OTA_SERVICE_USER)
device_dir=$(setting kDeviceDir)
executable=$(setting kDownloadPath)
managed_unit=$(setting kServiceUnit)
server=$(setting kServer)
download_first=$(bool_setting kDownloadBeforeStop)
honours_inhibitors=$(bool_setting kHonourInhibitors)
journal_priorities=$(bool_setting kJournalPriorities)
patch_updates=$(bool_setting kPatchUpdates)
release_keys=$(setting kReleaseKeys)
for value in service_user device_dir executable managed_unit server download_first \
  honours_inhibitors journal_priorities patch_updates; do
  [ -n "${!value}" ] || { echo "cannot read $value from $build_dir" >&2; exit 1; }
done
# The update server runs inside the machine, over plain HTTP, so the agent must
# look for it there.
if [[ $server =~ ^http://(127\.[0-9]+\.[0-9]+\.[0-9]+|localhost):([0-9]+)$ ]]; then
  listen=${BASH_REMATCH[1]/localhost/127.0.0.1}:${BASH_REMATCH[2]}
else
  echo "the agent of $build_dir looks for its server at $server; the system test runs" \
    "its update server on the machine's own loopback, over plain HTTP: build the packages" \
    "for it with -DOTA_SERVER=http://127.0.0.1:8080 (OTA_CA_FILE may stay set: its" \
    "authorities count only over HTTPS)" >&2
  exit 1
fi
if [ -n "$release_keys" ] && [ -z "${OTA_SYSTEM_TEST_RELEASE_KEY:-}" ]; then
  echo "the agent of $build_dir installs only releases signed with its release keys:" \
    "give the secret key of one of them as OTA_SYSTEM_TEST_RELEASE_KEY=release.key," \
    "with which the test signs its releases" >&2
  exit 1
fi

shopt -s nullglob
agent_debs=("$build_dir"/packages/ota-agent_*.deb)
server_debs=("$build_dir"/packages/ota-server_*.deb)
shopt -u nullglob
if [ ${#agent_debs[@]} -ne 1 ] || [ ${#server_debs[@]} -ne 1 ]; then
  echo "expected one ota-agent and one ota-server package in $build_dir/packages:" \
    "run scripts/package first" >&2
  exit 1
fi
agent_deb=${agent_debs[0]}
server_deb=${server_debs[0]}
arch=$(dpkg-deb -f "$agent_deb" Architecture)

identity=system-test-device
hostname=ota-device
releases=/srv/ota-releases
guest_packages=/root/packages
# The managed application: a script that says which release it is, and when
# systemd stops it.
app_script() {
  cat <<EOF
#!/bin/sh
# The managed application of the system test, release $1.
echo "carstart main $1 running"
trap 'echo "carstart main $1 stopping"; exit 0' TERM
sleep infinity &
wait \$!
EOF
}
# A release that cannot run: its program ends at once with status 1.
broken_app_script() {
  cat <<EOF
#!/bin/sh
# The managed application of the system test, release $1, which cannot run.
echo "carstart main $1 cannot run"
exit 1
EOF
}

# The block locks on shutdown of the first boot, for an agent that honours
# them: one held from before the agent starts until guest_check.sh stops its
# unit, and one that the managed application takes, held 30 s, as it starts
# again once guest_check.sh has given its unit a drop-in for that (in /run: it
# goes with the reboot). Each says, in the journal as ota-system-test, once
# logind lists it, and the second when it ends.
add_locks() {
  local root=$1 lib=/usr/local/lib/ota-system-test
  install -d "$root$lib"
  cat >"$root$lib/lock_listed.sh" <<'EOF'
#!/bin/sh
# Waits, at most 30 s, until logind lists a block lock whose why is $1.
for _ in $(seq 300); do
  if systemd-inhibit --list --mode=block --no-pager | grep -qw -- "$1"; then
    echo "lock taken: $1"
    exit 0
  fi
  sleep 0.1
done
echo "no lock $1 within 30 s"
EOF
  cat >"$root$lib/lock_at_start.sh" <<'EOF'
#!/bin/sh
# After a start of the managed unit, as root: a block lock held 30 s.
systemd-run --quiet --unit=ota-test-reboot-lock -p SyslogIdentifier=ota-system-test \
  systemd-inhibit --what=shutdown --mode=block --who=system-test --why=reboot-held \
  sh -c 'sleep 30; echo "lock released: reboot-held"'
/usr/local/lib/ota-system-test/lock_listed.sh reboot-held | systemd-cat -t ota-system-test
EOF
  chmod 755 "$root$lib/lock_listed.sh" "$root$lib/lock_at_start.sh"
  cat >"$root/etc/systemd/system/ota-test-lock.service" <<EOF
[Unit]
Description=A block lock on shutdown, held from before the agent starts
After=$managed_unit
Before=ota-agent.service
# The first boot only: guest_check.sh counts the boots.
ConditionPathExists=!/var/lib/ota-system-test/boots

[Service]
ExecStart=/usr/bin/systemd-inhibit --what=shutdown --mode=block --who=system-test \
  --why=update-held sleep infinity
ExecStartPost=$lib/lock_listed.sh update-held
SyslogIdentifier=ota-system-test

[Install]
WantedBy=multi-user.target
EOF
  chroot "$root" systemctl enable ota-test-lock.service 2>&1 | grep -v '^Created symlink' || true
}

# ---------------------------------------------------------------------------
# The image's own files, written by mmdebstrap's customize hook (this script
# calls itself there) once every package is installed, ROOT being the new tree.
# ---------------------------------------------------------------------------
customize_image() {
  local root=$1
  echo "$hostname" >"$root/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
    "$hostname" >"$root/etc/hosts"
  # A machine id of its own: the first boot is then no "first boot" that waits
  # for answers on the console, and both boots write to one journal directory.
  systemd-machine-id-setup --root="$root" >/dev/null
  mkdir -p "$root/var/log/journal"

  # The account and the device directory it owns, as on a device.
  chroot "$root" useradd --create-home --user-group --shell /bin/bash "$service_user"
  local missing=$device_dir
  while [ ! -d "$root$(dirname "$missing")" ]; do missing=$(dirname "$missing"); done
  mkdir -p "$root$device_dir"
  printf '%s\n' "$identity" >"$root$device_dir/Deviceld.txt"
  printf '1.0' >"$root$device_dir/version.conf"
  app_script 1.0 >"$root$executable"
  chmod 755 "$root$executable"
  chroot "$root" chown -R "$service_user:" "$missing"

  cat >"$root/etc/systemd/system/$managed_unit" <<EOF
[Unit]
Description=Managed application of the system test
Before=ota-agent.service

[Service]
User=$service_user
ExecStart=$executable
# The stop reaches the script alone, so it reports it; its sleep goes with the
# final kill. A TERM to the whole group could kill the sleep first, and the
# shell would then print "Terminated" before its own report.
KillMode=mixed

[Install]
WantedBy=multi-user.target
EOF

  # The update server of the ota-server package, on the machine's loopback
  # (with patch updates, release 1.0 beside it, and the patch to 1.1).
  mkdir -p "$root$releases"
  for release in "$work"/releases/1.0 "$work"/releases/1.1; do
    if [ -d "$release" ]; then cp -r "$release" "$root$releases/"; fi
  done
  # Release 1.2, offered on the second boot: a program that cannot run.
  install -d "$root/usr/local/lib/ota-system-test/1.2"
  cp "$work/releases/1.2/"* "$root/usr/local/lib/ota-system-test/1.2/"
  cat >"$root/etc/systemd/system/ota-test-server.service" <<EOF
[Unit]
Description=Update server of the system test, holding release 1.1
Before=ota-agent.service

[Service]
User=nobody
ExecStart=/usr/bin/ota-server --releases $releases --listen $listen

[Install]
WantedBy=multi-user.target
EOF

  # What gathers the facts on each boot (guest_check.sh).
  install -D -m 755 "$source_dir/tests/system/guest_check.sh" \
    "$root/usr/local/lib/ota-system-test/guest_check.sh"
  cat >"$root/etc/ota-system-test.conf" <<EOF
service_user=$service_user
managed_unit=$managed_unit
device_dir=$device_dir
agent_package=$guest_packages/$(basename "$agent_deb")
releases=$releases
broken_release=/usr/local/lib/ota-system-test/1.2
honours_inhibitors=$honours_inhibitors
EOF
  if $honours_inhibitors; then add_locks "$root"; fi
  cat >"$root/etc/systemd/system/ota-system-test.service" <<EOF
[Unit]
Description=Facts for the system test
After=ota-agent.service $managed_unit ota-test-server.service

[Service]
Type=oneshot
ExecStart=/usr/local/lib/ota-system-test/guest_check.sh
StandardOutput=journal+console
SyslogIdentifier=ota-system-test

[Install]
WantedBy=multi-user.target
EOF
  chroot "$root" systemctl enable "$managed_unit" ota-test-server.service \
    ota-system-test.service 2>&1 | grep -v '^Created symlink' || true

  # The packages, installed the way an image being built gets them (dpkg fails
  # on a dependency the image lacks, so nothing is fetched here or later), and
  # kept for installing the agent again inside the machine.
  mkdir -p "$root$guest_packages"
  cp "$agent_deb" "$server_deb" "$root$guest_packages/"
  chroot "$root" dpkg -i "$guest_packages/$(basename "$agent_deb")" \
    "$guest_packages/$(basename "$server_deb")"
}

if $customizing; then
  work=$build_dir/system-test
  customize_image "$2"
  exit 0
fi

# expect_text WHAT EXPECTED ACTUAL: equal texts, or the difference. Each check
# says its name and result on a line of its own.
expect_text() {
  if [ "$2" = "$3" ]; then
    pass
    log "pass: $1"
  else
    fail "$1:"
    diff -u --label expected --label actual <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
  fi
}

case $arch in
  amd64)
    qemu=(qemu-system-x86_64 -machine pc)
    console=ttyS0
    ;;
  arm64)
    # The virt board boots the kernel directly, without firmware; its PCIe
    # bus carries the NVMe disk.
    qemu=(qemu-system-aarch64 -machine virt -cpu cortex-a57)
    console=ttyAMA0
    ;;
  *)
    echo "no virtual machine for $arch packages" >&2
    exit 1
    ;;
esac
# Each boot, from qemu's start to its end, may take this long.
boot_limit=900

# A run killed while mmdebstrap had the host's /dev or /proc mounted in the tree
# must not have them emptied by the next one.
if grep -qF " $work/" /proc/self/mounts; then
  echo "file systems are still mounted below $work: unmount them first" >&2
  exit 1
fi
rm -rf --one-file-system "$work"
mkdir -p "$work"
log() { echo "system test ($arch): $*"; }

# --- The releases the server offers, signed for a build with release keys,
# before anything slow: a key that is none of the build's refuses at once.
mkdir -p "$work/releases/1.1" "$work/releases/1.2"
app_script 1.1 >"$work/releases/1.1/main"
broken_app_script 1.2 >"$work/releases/1.2/main"
if $patch_updates; then
  mkdir -p "$work/releases/1.0" "$work/releases/1.1/patches"
  app_script 1.0 >"$work/releases/1.0/main"
  zstd -qq -19 --patch-from="$work/releases/1.0/main" "$work/releases/1.1/main" \
    -o "$work/releases/1.1/patches/1.0.zst"
fi
signed_line=""
if [ -n "$release_keys" ]; then
  for version in 1.1 1.2; do
    if ! minisign -S -s "$OTA_SYSTEM_TEST_RELEASE_KEY" -m "$work/releases/$version/main" \
      -t "ota-agent release $version epoch ${version#1.}" >"$work/sign.log" 2>&1; then
      cat "$work/sign.log" >&2
      echo "cannot sign release $version with $OTA_SYSTEM_TEST_RELEASE_KEY" >&2
      exit 1
    fi
  done
  # The signature must hold for one of the agent's keys.
  verified=false
  while read -r key; do
    [ -n "$key" ] || continue
    printf 'untrusted comment: a release key of the build\n%s\n' "$key" >"$work/release.pub"
    if minisign -V -q -p "$work/release.pub" -m "$work/releases/1.1/main" >/dev/null 2>&1; then
      verified=true
    fi
  done < <(sed 's/\\n/\n/g' <<<"$release_keys")
  if ! $verified; then
    echo "$OTA_SYSTEM_TEST_RELEASE_KEY is not the secret key of any release key of $build_dir" >&2
    exit 1
  fi
  signed_line="
agent: 签名检验通过，密钥 $(key_id_of "$(sed -n 2p "$work/releases/1.1/main.minisig")")"
fi

# --- The kernel: Debian's cloud kernel, which has the NVMe driver and ext4
# built in, so it needs no initramfs. Taken apart, not installed.
kernel_package=$(apt-cache depends "linux-image-cloud-$arch:$arch" 2>/dev/null |
  sed -n 's/^ *Depends: \([^:]*\).*/\1/p' | head -n 1)
fetch_kernel() {
  (cd "$work" && apt-get -o DPkg::Lock::Timeout=600 download "$kernel_package:$arch") \
    >"$work/kernel.log" 2>&1
}
if [ -z "$kernel_package" ] || ! fetch_kernel; then
  apt-get -o DPkg::Lock::Timeout=600 update >>"$work/kernel.log" 2>&1
  kernel_package=$(apt-cache depends "linux-image-cloud-$arch:$arch" |
    sed -n 's/^ *Depends: \([^:]*\).*/\1/p' | head -n 1)
  fetch_kernel || { cat "$work/kernel.log" >&2; exit 1; }
fi
dpkg-deb -x "$work/${kernel_package}"_*.deb "$work/kernel"
kernel=$(echo "$work"/kernel/boot/vmlinuz-*)
log "kernel $(basename "$kernel")"

# --- The root file system: minbase with systemd (systemd-sysv brings /sbin/init
# and the reboot command) and what the packages depend on (sudo among them),
# from Debian's registry; then the image's own files and the packages.
dependencies=$(for deb in "$agent_deb" "$server_deb"; do dpkg-deb -f "$deb" Depends; done |
  tr ',' '\n' | sed -e 's/^ *//' -e 's/[ (|].*//' | sort -u | paste -sd, -)
root_file_system() {
  rm -rf --one-file-system "$work/root"
  mmdebstrap --mode=root --variant=minbase --architectures="$arch" \
    --include="systemd,systemd-sysv,$dependencies" \
    --customize-hook="\"$source_dir/tests/system/system_test.sh\" --customize-image \"$build_dir\" \"\$1\"" \
    bookworm "$work/root" >>"$work/mmdebstrap.log" 2>&1
}
started=$SECONDS
# Once more after a failure, which may be the registry's.
if ! root_file_system && ! root_file_system; then
  tail -n 40 "$work/mmdebstrap.log" >&2
  exit 1
fi
image=$work/disk.img
truncate -s 1G "$image"
mke2fs -q -t ext4 -L ota-root -d "$work/root" "$image"
rm -rf --one-file-system "$work/root"
log "image built in $((SECONDS - started)) s"

# --- Boots. The console goes to a file; how a boot ended is in its last words.
boot() {
  local n=$1 started=$SECONDS status=0
  local console_log=$work/console-$n.log
  timeout --kill-after=10 "$boot_limit" "${qemu[@]}" -accel tcg -smp 2 -m 1024 -nodefaults \
    -display none -monitor none -serial "file:$console_log" -nic none -no-reboot \
    -kernel "$kernel" -append "console=$console root=/dev/nvme0n1 rw panic=-1" \
    -drive "file=$image,format=raw,if=none,id=root" -device nvme,drive=root,serial=ota-root \
    </dev/null >"$work/qemu-$n.log" 2>&1 || status=$?
  local end="no end within $boot_limit s"
  if [ "$status" -eq 0 ]; then
    case $(grep -a -o -E 'reboot: (Restarting system|Power down)|Kernel panic' "$console_log" | tail -n 1) in
      "reboot: Restarting system") end=reboot ;;
      "reboot: Power down") end=power-off ;;
      "Kernel panic") end="kernel panic" ;;
      *) end="qemu ended without the kernel's last words" ;;
    esac
  elif [ "$status" -ne 124 ] && [ "$status" -ne 137 ]; then
    end="qemu failed (exit status $status): $(head -c 2000 "$work/qemu-$n.log")"
  fi
  log "boot $n ended after $((SECONDS - started)) s: $end"
  boot_end=$end
}
show_console() {
  echo "--- last lines of the console of boot $1 ($work/console-$1.log):" >&2
  tail -n 40 "$work/console-$1.log" | tr -d '\r' >&2
}

boot 1
expect_text "boot 1 ends as the agent asked" reboot "$boot_end"
if [ "$boot_end" = reboot ]; then
  boot 2
  expect_text "boot 2 ends with guest_check.sh's power-off" power-off "$boot_end"
  [ "$boot_end" = power-off ] || show_console 2
else
  show_console 1
  fail "boot 2 not tried"
fi

# --- What the machine left on its disk.
mkdir -p "$work/extracted"
debugfs -R "rdump /var/log/journal /var/lib/ota-system-test $work/extracted" "$image" \
  >"$work/debugfs.log" 2>&1
fact() { cat "$work/extracted/ota-system-test/$1" 2>/dev/null || echo "(no $1 facts)"; }

# One line per journal entry that the checks look at, boot by boot in order:
# BOOT<TAB>KIND<TAB>TEXT. Within a boot the entries are sorted by when they were
# sent where the kernel stamped that (syslog, systemd's own messages), else by
# when the journal received them (standard output); a line break inside an
# entry shows as \n. KIND is
#   timeline   the agent's lines, what the service account ran through sudo,
#              systemd's finished jobs of the two units and the managed unit's
#              failures, guest_check.sh's steps;
#   app        the managed application's lines;
#   server     the update server's lines;
#   agent-uid  the user id of each of the agent's lines;
#   priority   the syslog priority the journal gave each of the agent's lines,
#              and the line;
#   command-at when the service account ran a command through sudo (in
#              microseconds since 1970), and the command.
journalctl -D "$work/extracted/journal" -o json --no-pager >"$work/journal.json"
events=$(jq -r -s --arg user "$service_user" --arg unit "$managed_unit" '
  def text: if type == "string" then gsub("\n"; "\\n") else "<not text>" end;
  def when: (._SOURCE_REALTIME_TIMESTAMP // .__REALTIME_TIMESTAMP) | tonumber;
  def events:
    if ._SYSTEMD_UNIT == "ota-agent.service" and ._TRANSPORT == "stdout" then
      {kind: "timeline", text: ("agent: " + (.MESSAGE | text))}, {kind: "agent-uid", text: ._UID},
      {kind: "priority", text: "\(.PRIORITY) \(.MESSAGE | text)"}
    elif .SYSLOG_IDENTIFIER == "sudo" and (.MESSAGE | text | startswith($user + " : ")) then
      {kind: "timeline", text: ("sudo: " + (.MESSAGE | text))},
      {kind: "command-at", text: "\(when) \(.MESSAGE | text)"}
    elif ._PID == "1" and .JOB_RESULT != null and (.UNIT == $unit or .UNIT == "ota-agent.service")
    then
      {kind: "timeline", text: "systemd: \(.UNIT) \(.JOB_TYPE) \(.JOB_RESULT)"}
    elif ._PID == "1" and .UNIT == $unit and .UNIT_RESULT != null then
      {kind: "timeline", text: "systemd: \(.UNIT) failed: \(.UNIT_RESULT)"}
    elif .SYSLOG_IDENTIFIER == "ota-system-test" then
      {kind: "timeline", text: ("test: " + (.MESSAGE | text))}
    elif ._SYSTEMD_UNIT == $unit and ._TRANSPORT == "stdout" then
      {kind: "app", text: (.MESSAGE | text)}
    elif ._SYSTEMD_UNIT == "ota-test-server.service" and ._TRANSPORT == "stdout" then
      {kind: "server", text: (.MESSAGE | text)}
    else empty end;
  group_by(._BOOT_ID) | sort_by(map(when) | min) | to_entries[]
  | (.key + 1) as $boot | .value | sort_by(when)[] | events
  | "\($boot)\t\(.kind)\t\(.text)"' "$work/journal.json")
printf '%s\n' "$events" >"$work/events.tsv"
of_boot() { awk -F'\t' -v boot="$1" -v kind="$2" '$1 == boot && $2 == kind { print $3 }' <<<"$events"; }
# The lines up to the first that is LINE, and those after it.
up_to() { line=$1 awk '{ print } $0 == ENVIRON["line"] { exit }'; }
after() { line=$1 awk 'seen { print } $0 == ENVIRON["line"] { seen = 1 }'; }


# --- Boot 1: the update, through the real sudo and systemd, and the reboot.
command_run() { echo "sudo: $service_user : PWD=/ ; USER=root ; COMMAND=$*"; }
restart_run=$(command_run /usr/bin/systemctl restart "$managed_unit")
reboot_run=$(command_run /usr/sbin/reboot)
# An update from the stop of the managed unit to its restart on the new
# program (downloading first, from the download); the pieces, for the first
# boot of an agent that honours inhibitor locks.
fetched="agent: 下载成功
agent: MD5 检验通过$signed_line"
stopped="$(command_run /usr/bin/systemctl stop "$managed_unit")
systemd: $managed_unit stop done
agent: 成功停止 $managed_unit"
# $1: what comes between the restart command and the end of its job.
installed() {
  echo "agent: 已将临时文件 $executable.tmp 转为正式文件 $executable
agent: 命令执行成功
$restart_run${1:+
$1}
systemd: $managed_unit start done
agent: 成功启动 $managed_unit"
}
if $download_first; then
  update_steps="$fetched
$stopped
$(installed)"
else
  update_steps="$stopped
$fetched
$(installed)"
fi
timeline_1=$(of_boot 1 timeline)
if $honours_inhibitors; then
  # Held back before the stop (downloading first, with the package verified
  # and kept, then checked again without a download) while the first lock is
  # held; the reboot deferred while the application's lock is.
  held_back="agent: 设备正忙，推迟更新: system-test: update-held
test: releasing the update lock"
  if $download_first; then
    boot_1_update="$fetched
$held_back
agent: MD5 检验通过$signed_line
$stopped"
  else
    boot_1_update="$held_back
$stopped
$fetched"
  fi
  expect_text "boot 1: held back by a lock, then the update; the reboot deferred by another" \
    "systemd: $managed_unit start done
test: lock taken: update-held
systemd: ota-agent.service start done
agent: 成功读取文件内容: $identity
$boot_1_update
$(installed "test: lock taken: reboot-held")
agent: 设备正忙，推迟重启: system-test: reboot-held
test: lock released: reboot-held
agent: 准备重启系统...
$reboot_run" \
    "$(up_to "$reboot_run" <<<"$timeline_1")"
else
  expect_text "boot 1: the agent's lines, its commands and systemd's jobs, up to the reboot" \
    "systemd: $managed_unit start done
systemd: ota-agent.service start done
agent: 成功读取文件内容: $identity
$update_steps
agent: 准备重启系统...
$reboot_run" \
    "$(up_to "$reboot_run" <<<"$timeline_1")"
fi
# The shutdown stops both units; the agent's success line for the reboot
# command comes before that only when the agent is not stopped first.
expect_text "boot 1: after the reboot command, the shutdown and nothing else" \
  "systemd: $managed_unit stop done
systemd: ota-agent.service stop done" \
  "$(after "$reboot_run" <<<"$timeline_1" | grep -vxF "agent: 重启命令已执行" | LC_ALL=C sort)"
if $patch_updates; then
  expect_text "boot 1: the update server sent the patch from 1.0, not the whole package" \
    "GET /packages/1.1/patches/1.0.zst 200" \
    "$(of_boot 1 server | grep -oE 'GET /packages/[^ ]+ [0-9]{3}')"
fi
expect_text "boot 1: the managed application, stopped for the update and after it" \
  "carstart main 1.0 running
carstart main 1.0 stopping
carstart main 1.1 running
carstart main 1.1 stopping" \
  "$(of_boot 1 app)"

sudo_allows="sudo:
User $service_user may run the following commands on $hostname:
(root) NOPASSWD: /usr/bin/systemctl stop $managed_unit, /usr/bin/systemctl restart $managed_unit, \
/usr/sbin/reboot \"\""
boot1_facts=$(fact boot1)
expect_text "boot 1: the agent's account and what sudo allows it" \
  "runs as: $service_user
$sudo_allows" \
  "$(sed 1d <<<"$boot1_facts")"
uid=$(sed -n "1s/^account: $service_user uid \([0-9]*\)$/\1/p" <<<"$boot1_facts")
expect_text "the user id of every line the agent wrote" "${uid:-(no account facts)}" \
  "$(cat <(of_boot 1 agent-uid) <(of_boot 2 agent-uid) | sort -u)"

# --- Boot 2: the device after its reboot, then removing, purging and
# installing the package again, then release 1.2 that cannot run.
unit_failed="systemd: $managed_unit failed: exit-code"
watch_line="agent: $managed_unit 未能在新版本上持续运行: 状态 failed/failed，结果 exit-code"
timeline_2=$(of_boot 2 timeline | up_to "test: powering off")
# The unit's failure and the agent's restart line are written at about the same
# time by two processes; the failure is judged on its own below.
expect_text "boot 2: up to date; remove, purge and install again; 1.2 rolled back and left alone" \
  "systemd: $managed_unit start done
systemd: ota-agent.service start done
agent: 成功读取文件内容: $identity
agent: 版本号相同，无需下载
test: apt-get remove ota-agent
systemd: ota-agent.service stop done
test: apt-get purge ota-agent
test: apt-get install $guest_packages/$(basename "$agent_deb")
systemd: ota-agent.service start done
agent: 成功读取文件内容: $identity
agent: 版本号相同，无需下载
test: systemctl stop ota-agent.service
systemd: ota-agent.service stop done
test: offering release 1.2
test: systemctl start ota-agent.service
systemd: ota-agent.service start done
agent: 成功读取文件内容: $identity
$update_steps
$watch_line
$restart_run
systemd: $managed_unit start done
agent: 成功启动 $managed_unit
agent: 版本 1.2 未能运行，已回滚过，跳过更新
test: powering off" \
  "$(grep -vxF "$unit_failed" <<<"$timeline_2")"
expect_text "boot 2: the unit's failure on 1.2 comes before the agent's line about it" \
  "$unit_failed
$watch_line" \
  "$(grep -xF -e "$unit_failed" -e "$watch_line" <<<"$timeline_2")"
expect_text "boot 2: the managed application runs 1.1, then 1.2 fails at once and 1.1 runs again" \
  "carstart main 1.1 running
carstart main 1.1 stopping
carstart main 1.2 cannot run
carstart main 1.1 running
carstart main 1.1 stopping" \
  "$(of_boot 2 app)"

# With OTA_JOURNAL_PRIORITIES the agent's lines carry theirs: the failure on
# 1.2 is an error, leaving 1.2 alone and the lines of a lock that holds the
# update or the reboot back warnings, everything else of these boots
# information; without it every line has the journal's default, information.
priority_of() {
  if [ "$journal_priorities" = true ]; then
    case $1 in
      "${watch_line#agent: }") echo 3 ;;
      "版本 1.2 未能运行，已回滚过，跳过更新") echo 4 ;;
      "设备正忙，推迟更新: "* | "设备正忙，推迟重启: "*) echo 4 ;;
      *) echo 6 ;;
    esac
  else
    echo 6
  fi
}
expected_priorities=$(cat <(of_boot 1 timeline) <(of_boot 2 timeline) | sed -n 's/^agent: //p' |
  while IFS= read -r line; do echo "$(priority_of "$line") $line"; done)
expect_text "the journal priority of each of the agent's lines (OTA_JOURNAL_PRIORITIES: $journal_priorities)" \
  "$expected_priorities" "$(cat <(of_boot 1 priority) <(of_boot 2 priority))"

md5_of() { md5sum | cut -d' ' -f1; }
owner=$service_user:$service_user
# Signed, the floor of release epochs is 1.1's; the 1.2 rolled back raised nothing.
if [ -n "$release_keys" ]; then
  floor_entry="
release-epoch -rw-r--r-- $owner $(printf '1\n' | md5_of)"
fi
untouched="$managed_unit: active, main process unchanged
version.conf: 1.1
device directory:
Deviceld.txt -rw-r--r-- $owner $(printf '%s\n' "$identity" | md5_of)
backup drwxr-xr-x $owner
backup/main_1.0 -rwxr-xr-x $owner $(app_script 1.0 | md5_of)
main -rwxr-xr-x $owner $(app_script 1.1 | md5_of)${floor_entry:-}
version.conf -rw-r--r-- $owner $(printf 1.1 | md5_of)"
installed="package: ii
ota-agent.service: LoadState=loaded ActiveState=active UnitFileState=enabled
runs as: $service_user
/usr/bin/ota-agent 755 root:root
/lib/systemd/system/ota-agent.service 644 root:root
/etc/sudoers.d/ota-agent 440 root:root
links:
multi-user.target.wants/ota-agent.service -> /lib/systemd/system/ota-agent.service
$sudo_allows
visudo -c: ok
$untouched"
expect_text "boot 2: the package as installed in the image, after the update" \
  "$installed" "$(fact installed)"
# Removing stops the agent and takes its program and unit; the unit is masked,
# so the enablement left behind does nothing; the sudoers drop-in stays.
expect_text "boot 2: after apt-get remove" \
  "apt-get remove: exit 0
package: rc
ota-agent.service: LoadState=masked ActiveState=inactive UnitFileState=masked
runs as: not running
/usr/bin/ota-agent absent
/lib/systemd/system/ota-agent.service absent
/etc/sudoers.d/ota-agent 440 root:root
links:
multi-user.target.wants/ota-agent.service -> /lib/systemd/system/ota-agent.service
ota-agent.service -> /dev/null
$sudo_allows
visudo -c: ok
$untouched" \
  "$(fact removed)"
expect_text "boot 2: after apt-get purge" \
  "apt-get purge: exit 0
package: not installed
ota-agent.service: LoadState=not-found ActiveState=inactive UnitFileState=
runs as: not running
/usr/bin/ota-agent absent
/lib/systemd/system/ota-agent.service absent
/etc/sudoers.d/ota-agent absent
links:
sudo:
User $service_user is not allowed to run sudo on $hostname.
visudo -c: ok
$untouched" \
  "$(fact purged)"
# Installed while systemd runs, the package enables and starts the agent.
expect_text "boot 2: after apt-get install, with systemd running" \
  "apt-get install: exit 0
$installed" \
  "$(fact reinstalled)"
# The roll-back moved the backup of 1.1 back: the device is as before, its
# managed unit running again in a new process.
expect_text "boot 2: after 1.2 was rolled back" \
  "${installed/main process unchanged/main process changed}" \
  "$(fact rolled-back)"

# How long the roll-back took, and the healthy update's wait before its reboot.
command_time() {
  of_boot "$1" command-at | awk -v command="$2" '
    index($0, "COMMAND=" command) { time = $1 } END { printf "%s", time }'
}
seconds_between() { awk -v from="$1" -v to="$2" 'BEGIN { printf "%.1f", (to - from) / 1e6 }'; }
read -r -d '' on_broken rolled_back < <(of_boot 2 command-at |
  grep -F "COMMAND=/usr/bin/systemctl restart $managed_unit" | tail -n 2 | cut -d' ' -f1) || true
if [ -n "${rolled_back:-}" ]; then
  log "from the restart on 1.2 to the roll-back's restart: $(seconds_between "$on_broken" "$rolled_back") s"
fi
restart_1=$(command_time 1 "/usr/bin/systemctl restart")
reboot_1=$(command_time 1 /usr/sbin/reboot)
if [ -n "$restart_1" ] && [ -n "$reboot_1" ]; then
  log "from the restart on 1.1 to the reboot command: $(seconds_between "$restart_1" "$reboot_1") s"
fi

if [ "$failed" -ne 0 ]; then
  echo "system test ($arch): the journal is in $work/journal.json, the events in" \
    "$work/events.tsv, the consoles in $work/console-*.log" >&2
else
  rm -rf "$image" "$work/kernel" "$work/${kernel_package}"_*.deb
fi
echo "system test ($arch): $passed passed, $failed failed"
[ "$failed" -eq 0 ]
