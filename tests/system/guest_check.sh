#!/bin/bash
# shellcheck disable=SC2154  # the settings come from /etc/ota-system-test.conf
# Runs inside the system test's virtual machine, as root, once at every boot
# (ota-system-test.service). It only gathers what the host judges afterwards:
# each set of facts goes to a file under /var/lib/ota-system-test, and on the
# second boot the steps it takes are marked in the journal.
#   boot 1: the account, who the agent runs as, what sudo allows; then nothing,
#           so that the agent's update and its reboot run undisturbed, unless
#           the reboot has not come 300 s later: then a power-off. With
#           inhibitor locks honoured, once the agent has held the update back
#           for the lock taken before it started, and 25 s more, the managed
#           unit's next start is given a lock of its own, and that first lock
#           is ended; the power-off then comes 600 s later;
#   boot 2: once the agent finds itself up to date, the same facts and the
#           device directory, then apt-get remove, purge and install of the
#           package, each followed by the facts again; then the server offers
#           release 1.2, which cannot run, and the agent is started again so
#           that it asks at once; once it has rolled 1.2 back and left it alone on its
#           next cycle, the facts again; then a power-off.
# Every wait is bounded, and the second boot always ends with the power-off.
set -u

# service_user, managed_unit, device_dir, agent_package, releases,
# broken_release and honours_inhibitors, written by the host.
# shellcheck source=/dev/null
. /etc/ota-system-test.conf

out=/var/lib/ota-system-test
mkdir -p "$out"
boot=$(($(cat "$out/boots" 2>/dev/null || echo 0) + 1))
echo "$boot" >"$out/boots"

up_to_date="版本号相同，无需下载"
left_alone="版本 1.2 未能运行，已回滚过，跳过更新"

main_pid() { systemctl show -p MainPID --value "$1"; }

# The owner of the agent's process, once systemd's child has become the agent
# (before that it may still be root, setting up the sandbox).
runs_as() {
  local pid
  pid=$(main_pid ota-agent.service)
  if [ "${pid:-0}" -eq 0 ]; then
    echo "not running"
    return
  fi
  for _ in $(seq 50); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = ota-agent ] && break
    sleep 0.1
  done
  stat -c %U "/proc/$pid"
}

# What sudo lets the account run: its own list without Debian's defaults.
sudo_rules() {
  sudo -n -l -U "$service_user" 2>&1 |
    sed -n '/may run the following commands\|is not allowed to run sudo/,$p' |
    sed 's/^ *//'
}

unit_state() {
  local property
  for property in LoadState ActiveState UnitFileState; do
    echo "$property=$(systemctl show -p "$property" --value "$1")"
  done | paste -sd' '
}

file_state() {
  if [ -e "$1" ]; then stat -c '%n %a %U:%G' "$1"; else echo "$1 absent"; fi
}

# Every entry of the device directory: mode, owner and, for files, the digest.
device_listing() {
  (cd "$device_dir" && find . -mindepth 1 | LC_ALL=C sort | while read -r entry; do
    if [ -f "$entry" ]; then
      echo "${entry#./} $(stat -c '%A %U:%G' "$entry") $(md5sum <"$entry" | cut -d' ' -f1)"
    else
      echo "${entry#./} $(stat -c '%A %U:%G' "$entry")"
    fi
  done)
}

managed_pid_at_start=$(main_pid "$managed_unit")

facts() {
  local package
  package=$(dpkg-query -W -f='${db:Status-Abbrev}' ota-agent 2>/dev/null) || package="not installed"
  echo "package: ${package% }"
  echo "ota-agent.service: $(unit_state ota-agent.service)"
  echo "runs as: $(runs_as)"
  file_state /usr/bin/ota-agent
  file_state /lib/systemd/system/ota-agent.service
  file_state /etc/sudoers.d/ota-agent
  echo "links:"
  find /etc/systemd/system -name ota-agent.service -printf '%P -> %l\n' | LC_ALL=C sort
  echo "sudo:"
  sudo_rules
  if visudo -c -q >/dev/null 2>&1; then echo "visudo -c: ok"; else echo "visudo -c: failed"; fi
  local same=changed
  [ "$(main_pid "$managed_unit")" = "$managed_pid_at_start" ] && same=unchanged
  echo "$managed_unit: $(systemctl is-active "$managed_unit"), main process $same"
  echo "version.conf: $(cat "$device_dir/version.conf")"
  echo "device directory:"
  device_listing
}

# A step of the second boot, in the journal between the agent's lines (the
# unit's standard output, kept as descriptor 3 while facts go to files).
exec 3>&1
mark() { echo "$*" >&3; }

# Waits until the agent has written LINE COUNT times in this boot, at most 300 s.
wait_for_agent() {
  local line=$1 count=$2 seen
  for _ in $(seq 300); do
    seen=$(journalctl -b -q _SYSTEMD_UNIT=ota-agent.service _TRANSPORT=stdout -o cat |
      grep -cxF -- "$line")
    [ "$seen" -ge "$count" ] && return 0
    sleep 1
  done
  mark "no '$line' from the agent within 300 s"
  return 1
}

apt_step() {
  local step=$1
  shift
  mark "apt-get $step $*"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$step" -y "$@" \
    >"$out/apt-$step.log" 2>&1
  echo "apt-get $step: exit $?"
}

case $boot in
  1)
    {
      echo "account: $service_user uid $(id -u "$service_user")"
      echo "runs as: $(runs_as)"
      echo "sudo:"
      sudo_rules
    } >"$out/boot1"
    sync
    if [ "$honours_inhibitors" = true ]; then
      systemd-run --quiet --on-active=600 systemctl poweroff
      # The update waits while the first lock is held: a few cycles of 10 s.
      wait_for_agent "设备正忙，推迟更新: system-test: update-held" 1 && sleep 25
      # The managed unit's next start, on the new release, takes a lock; the
      # drop-in lives in /run, so a start of a later boot takes none.
      mkdir -p "/run/systemd/system/$managed_unit.d"
      printf '[Service]\nExecStartPost=+/usr/local/lib/ota-system-test/lock_at_start.sh\n' \
        >"/run/systemd/system/$managed_unit.d/ota-system-test.conf"
      systemctl daemon-reload
      mark "releasing the update lock"
      systemctl stop ota-test-lock.service
    else
      systemd-run --quiet --on-active=300 systemctl poweroff
    fi
    ;;
  2)
    trap 'sync; systemctl --no-block poweroff' EXIT
    wait_for_agent "$up_to_date" 1
    facts >"$out/installed"
    { apt_step remove ota-agent; facts; } >"$out/removed"
    { apt_step purge ota-agent; facts; } >"$out/purged"
    { apt_step install "$agent_package"; wait_for_agent "$up_to_date" 2; facts; } >"$out/reinstalled"
    # The agent, in its long wait, asks again once started again; the server
    # reads its releases when it starts.
    mark "systemctl stop ota-agent.service"
    systemctl stop ota-agent.service
    mark "offering release 1.2"
    install -d "$releases/1.2"
    install -m 644 "$broken_release"/* "$releases/1.2/"
    systemctl restart ota-test-server.service
    mark "systemctl start ota-agent.service"
    systemctl start ota-agent.service
    { wait_for_agent "$left_alone" 1; facts; } >"$out/rolled-back"
    mark "powering off"
    ;;
  *)
    mark "unexpected boot $boot"
    sync
    systemctl --no-block poweroff
    ;;
esac
