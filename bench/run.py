#!/usr/bin/env python3
"""Benchmarks of the update data path, the agent's footprint and its idle cost.

Run through scripts/bench, which builds the programs first. Everything talks to
an nginx started here on 127.0.0.1 with a configuration of its own; nothing
leaves the machine. Prints one table per benchmark, writes them with the raw
figures into the results directory and, unless --no-charts, draws PNG charts
with gnuplot.

These are measurements, not tests: they assert no absolute time. They stop
with an error only when something is wrong with the set-up (a wrong digest, a
server that does not start, an agent that never updates).
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
QUERY_PATH = "/api/v1/ota/latestVersion"


def fail(message):
    sys.exit("bench: " + message)


def child_env(extra_path=None):
    """The environment of every program run here: no proxy, so loopback stays loopback."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    if extra_path:
        env["PATH"] = extra_path + ":" + env.get("PATH", "/usr/bin:/bin")
    return env


def wait_for(condition, timeout_s, what, step_s=0.01):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(step_s)
    fail("timed out after %g s waiting for %s" % (timeout_s, what))


def read_settings(build_dir):
    """Server port and device directory of the sandboxed bench agent."""
    path = os.path.join(build_dir, "generated-bench", "settings.h")
    text = open(path, encoding="utf-8").read()
    server = re.search(r'kServer = "([^"]*)"', text).group(1)
    device = re.search(r'kDeviceDir = "([^"]*)"', text).group(1)
    wait_unit = int(re.search(r"kWaitUnitMs = (\d+)", text).group(1))
    match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)", server)
    if not match:
        fail("the bench agent's server is not a loopback http address: " + server)
    return int(match.group(1)), device, wait_unit


def make_package(path, size):
    """Random bytes, written once; returns the MD5 as text."""
    digest = hashlib.md5()
    with open(path, "wb") as out:
        left = size
        while left:
            block = os.urandom(min(left, 4 * MIB))
            digest.update(block)
            out.write(block)
            left -= len(block)
    return digest.hexdigest()


def median(values):
    return statistics.median(values)


# ---------------------------------------------------------------------------
# nginx with a configuration of its own


class Nginx:
    def __init__(self, work, port):
        self.work = work
        self.port = port
        self.root = os.path.join(work, "www")
        self.conf = os.path.join(work, "nginx.conf")
        self.answer = os.path.join(work, "answer.conf")
        self.query_log = os.path.join(work, "queries.log")
        self.pid_file = os.path.join(work, "nginx.pid")
        self.process = None
        os.makedirs(os.path.join(self.root, "pkg"), exist_ok=True)
        os.makedirs(os.path.join(work, "nginx-temp"), exist_ok=True)

    def write_config(self):
        temp = os.path.join(self.work, "nginx-temp")
        # As root the workers would run as nobody, who may not read a private
        # temporary directory.
        user = "user root;\n" if os.geteuid() == 0 else ""
        config = f"""{user}worker_processes 1;
pid {self.pid_file};
error_log {self.work}/nginx-error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  log_format query '$msec $request_method $uri $status';
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  server {{
    listen 127.0.0.1:{self.port};
    root {self.root};
    location = {QUERY_PATH} {{
      access_log {self.query_log} query;
      default_type application/json;
      include {self.answer};
    }}
  }}
}}
"""
        with open(self.conf, "w", encoding="utf-8") as out:
            out.write(config)

    def set_answer(self, version, url, md5):
        body = json.dumps({
            "data": {"version": version, "url": url, "md5": md5, "description": "",
                      "is_assigned": False},
            "errCode": 0, "errMsg": ""}, separators=(",", ":"))
        if any(c in body for c in "'\\$"):
            fail("answer text would need escaping in the nginx configuration")
        with open(self.answer, "w", encoding="utf-8") as out:
            out.write("return 200 '%s';\n" % body)

    def start(self):
        if shutil.which("nginx") is None:
            fail("nginx is not installed (scripts/bench installs it)")
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", self.port)) == 0:
                fail("port %d on 127.0.0.1 is taken; stop what listens there" % self.port)
        self.write_config()
        if not os.path.exists(self.answer):
            self.set_answer("", "", "")
        self.process = subprocess.Popen(
            ["nginx", "-p", self.work, "-e", os.path.join(self.work, "nginx-error.log"),
             "-c", self.conf, "-g", "daemon off;"],
            env=child_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def listening():
            if self.process.poll() is not None:
                fail("nginx ended at start; see " + os.path.join(self.work, "nginx-error.log"))
            with socket.socket() as probe:
                return probe.connect_ex(("127.0.0.1", self.port)) == 0

        wait_for(listening, 10, "nginx to listen on port %d" % self.port)

    def reload(self):
        """Applies a new answer; returns once a fresh worker serves it."""
        self.process.send_signal(signal.SIGHUP)
        time.sleep(0.2)

    def queries(self):
        """Times (epoch seconds) of the version queries received so far."""
        try:
            with open(self.query_log, encoding="utf-8") as log:
                return [float(line.split()[0]) for line in log if QUERY_PATH in line]
        except FileNotFoundError:
            return []

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGQUIT)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)


# ---------------------------------------------------------------------------
# Data path: downloadFile (which hashes as it writes) against curl + openssl md5,
# and against the slowest of the stages it is made of


def run_checked(command, what):
    start = time.perf_counter()
    done = subprocess.run(command, env=child_env(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=600)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        fail("%s failed (%d): %s" % (what, done.returncode, done.stderr.strip()))
    return seconds, done.stdout


def parse_fields(text):
    return dict(word.split("=", 1) for word in text.split() if "=" in word)


def agent_fetch(bench, url, out, expected_md5):
    wall, output = run_checked([bench, "fetch", url, out], "data_path_bench fetch")
    fields = parse_fields(output)
    if fields.get("md5") != expected_md5:
        fail("data_path_bench gave md5 %s, expected %s" % (fields.get("md5"), expected_md5))
    return {"wall_s": wall, "download_s": float(fields["download_s"]),
            "digest_s": float(fields["digest_s"]), "total_s": float(fields["total_s"]),
            "peak_rss_kib": int(fields["peak_rss_kib"])}


def agent_fetch_signed(bench, url, out, expected_md5, expected_blake2b):
    wall, output = run_checked([bench, "fetch-signed", url, out], "data_path_bench fetch-signed")
    fields = parse_fields(output)
    if fields.get("md5") != expected_md5 or fields.get("blake2b") != expected_blake2b:
        fail("data_path_bench fetch-signed gave wrong digests")
    return {"wall_s": wall, "total_s": float(fields["total_s"])}


def openssl_md5(path):
    seconds, output = run_checked(["openssl", "md5", path], "openssl md5")
    return seconds, output.split()[-1]


def pair_fetch(url, out, expected_md5):
    curl_s, _ = run_checked(["curl", "-s", "-o", out, url], "curl")
    md5_s, digest = openssl_md5(out)
    if digest != expected_md5:
        fail("openssl md5 gave %s, expected %s" % (digest, expected_md5))
    # What it costs to make curl's file as durable as the agent's (which flushes
    # its download before closing it); not part of the pair's time.
    sync_s, _ = run_checked(["sync", out], "sync")
    return {"curl_s": curl_s, "md5_s": md5_s, "total_s": curl_s + md5_s, "sync_s": sync_s}


def stage_times(url, package, out):
    """Each stage of the data path alone: receiving (curl into /dev/null), durably
    writing (dd of the package from the page cache, flushed) and hashing
    (openssl md5 of the package in the page cache). The agent does all three;
    the slowest is the least it can take."""
    receive_s, _ = run_checked(["curl", "-s", "-o", "/dev/null", url], "curl -o /dev/null")
    settle(out)
    write_s, _ = run_checked(["dd", "if=" + package, "of=" + out, "bs=1M", "conv=fsync",
                              "status=none"], "dd")
    hash_s, _ = openssl_md5(package)
    return {"receive_s": receive_s, "write_s": write_s, "hash_s": hash_s,
            "slowest_s": max(receive_s, write_s, hash_s)}


def signed_hash_time(package, expected_blake2b):
    """The hashing stage of a signed build: MD5 and then BLAKE2b-512 over the same
    bytes, one after the other, so on one core."""
    md5_s, _ = openssl_md5(package)
    blake_s, output = run_checked(["openssl", "dgst", "-blake2b512", "-r", package],
                                  "openssl dgst -blake2b512")
    if output.split()[0] != expected_blake2b:
        fail("openssl blake2b512 gave a wrong digest")
    return md5_s + blake_s


def bench_signed(args, nginx, size, name, md5, out_dir):
    """The download of a build with release keys (BLAKE2b-512 beside the MD5)
    against the same download unsigned, and against its slowest stage."""
    out = os.path.join(out_dir, "fetched.bin")
    url = nginx.url("/pkg/" + name)
    package = os.path.join(nginx.root, "pkg", name)
    with open(package, "rb") as f:
        blake = hashlib.blake2b()
        for chunk in iter(lambda: f.read(MIB), b""):
            blake.update(chunk)
    blake2b = blake.hexdigest()
    settle(out)
    agent_fetch_signed(args.bench, url, out, md5, blake2b)
    unsigned_runs, signed_runs, stage_runs = [], [], []
    for run in range(args.runs):
        order = ("unsigned", "signed", "stages") if run % 2 == 0 else ("stages", "signed", "unsigned")
        for side in order:
            settle(out)
            if side == "unsigned":
                unsigned_runs.append(agent_fetch(args.bench, url, out, md5)["wall_s"])
            elif side == "signed":
                signed_runs.append(agent_fetch_signed(args.bench, url, out, md5, blake2b)["wall_s"])
            else:
                stages = stage_times(url, package, out)
                stages["hash_s"] = signed_hash_time(package, blake2b)
                stages["slowest_s"] = max(stages["receive_s"], stages["write_s"], stages["hash_s"])
                stage_runs.append(stages)
    settle(out)
    row = {"size": size, "runs": args.runs, "unsigned_s": median(unsigned_runs),
           "signed_s": median(signed_runs)}
    for key in ("receive_s", "write_s", "hash_s", "slowest_s"):
        row["stage_" + key] = median([r[key] for r in stage_runs])
    row["ratio_signed_unsigned"] = row["signed_s"] / row["unsigned_s"]
    row["ratio_slowest"] = row["signed_s"] / row["stage_slowest_s"]
    row["raw"] = {"unsigned_s": unsigned_runs, "signed_s": signed_runs, "stages": stage_runs}
    print("  signed %d MiB: signed %.3f s, unsigned %.3f s, ratio %.3f; slowest stage %.3f s,"
          " ratio %.3f" % (size // MIB, row["signed_s"], row["unsigned_s"],
                           row["ratio_signed_unsigned"], row["stage_slowest_s"],
                           row["ratio_slowest"]), flush=True)
    return row


def settle(out):
    if os.path.exists(out):
        os.remove(out)
    os.sync()


def bench_data_path(args, nginx, packages, out_dir):
    out = os.path.join(out_dir, "fetched.bin")
    rows = []
    for size, name, md5 in packages:
        url = nginx.url("/pkg/" + name)
        package = os.path.join(nginx.root, "pkg", name)
        # Warm both sides once; the server's file is now in the page cache.
        settle(out)
        agent_fetch(args.bench, url, out, md5)
        settle(out)
        pair_fetch(url, out, md5)
        agent_runs, pair_runs, stage_runs = [], [], []
        for run in range(args.runs):
            # Alternate which side goes first.
            order = ("agent", "pair", "stages") if run % 2 == 0 else ("stages", "pair", "agent")
            for side in order:
                settle(out)
                if side == "agent":
                    agent_runs.append(agent_fetch(args.bench, url, out, md5))
                elif side == "pair":
                    pair_runs.append(pair_fetch(url, out, md5))
                else:
                    stage_runs.append(stage_times(url, package, out))
        settle(out)
        row = {"size": size, "runs": args.runs}
        for key in ("download_s", "digest_s", "total_s", "wall_s", "peak_rss_kib"):
            row["agent_" + key] = median([r[key] for r in agent_runs])
        for key in ("curl_s", "md5_s", "total_s", "sync_s"):
            row["pair_" + key] = median([r[key] for r in pair_runs])
        row["ratio"] = row["agent_wall_s"] / row["pair_total_s"]
        row["ratio_in_process"] = row["agent_total_s"] / row["pair_total_s"]
        row["ratio_durable"] = row["agent_wall_s"] / (row["pair_total_s"] + row["pair_sync_s"])
        for key in ("receive_s", "write_s", "hash_s", "slowest_s"):
            row["stage_" + key] = median([r[key] for r in stage_runs])
        row["ratio_slowest"] = row["agent_wall_s"] / row["stage_slowest_s"]
        row["raw"] = {"agent": agent_runs, "pair": pair_runs, "stages": stage_runs}
        rows.append(row)
        print("  data path %4d MiB: agent %.3f s, pair %.3f s, ratio %.3f; slowest stage %.3f s,"
              " ratio %.3f"
              % (size // MIB, row["agent_wall_s"], row["pair_total_s"], row["ratio"],
                 row["stage_slowest_s"], row["ratio_slowest"]), flush=True)
    return rows


def bench_digest(args, path, size, md5):
    with open(path, "rb") as f:  # into the page cache
        while f.read(16 * MIB):
            pass
    agent, agent_wall, tool = [], [], []
    for run in range(args.runs):
        order = ("agent", "tool") if run % 2 == 0 else ("tool", "agent")
        for side in order:
            if side == "agent":
                wall, output = run_checked([args.bench, "digest", path], "data_path_bench digest")
                fields = parse_fields(output)
                if fields["md5"] != md5:
                    fail("data_path_bench digest gave a wrong md5")
                agent.append(float(fields["digest_s"]))
                agent_wall.append(wall)
            else:
                seconds, digest = openssl_md5(path)
                if digest != md5:
                    fail("openssl md5 gave a wrong md5")
                tool.append(seconds)
    row = {"size": size, "runs": args.runs, "agent_s": median(agent),
           "agent_wall_s": median(agent_wall), "openssl_s": median(tool)}
    row["agent_mib_s"] = size / MIB / row["agent_s"]
    row["agent_wall_mib_s"] = size / MIB / row["agent_wall_s"]
    row["openssl_mib_s"] = size / MIB / row["openssl_s"]
    row["ratio"] = row["agent_wall_mib_s"] / row["openssl_mib_s"]
    row["ratio_in_process"] = row["agent_mib_s"] / row["openssl_mib_s"]
    row["raw"] = {"agent_s": agent, "agent_wall_s": agent_wall, "openssl_s": tool}
    print("  digest %d MiB: agent %.0f MiB/s, openssl %.0f MiB/s, ratio %.3f"
          % (size // MIB, row["agent_wall_mib_s"], row["openssl_mib_s"], row["ratio"]), flush=True)
    return row


# ---------------------------------------------------------------------------
# Footprint and idle cost of the real agent


class Sampler(threading.Thread):
    """Reads a process's memory and CPU from /proc every interval."""

    def __init__(self, pid, interval_s, command_name):
        super().__init__(daemon=True)
        self.pid = pid
        # Samples count only once the process runs the program: before the exec
        # /proc shows the image of the process that started it.
        self.command_name = command_name[:15]
        self.interval_s = interval_s
        self.samples = []  # (epoch s, VmRSS KiB, VmHWM KiB, RssAnon KiB, CPU ns, utime, stime)
        self.stopping = threading.Event()

    def read(self):
        fields = {}
        with open("/proc/%d/status" % self.pid) as status:
            for line in status:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM", "RssAnon"):
                    fields[key] = int(value.split()[0])
        with open("/proc/%d/stat" % self.pid) as stat:
            # Fields after the command name, which is in parentheses.
            rest = stat.read().rsplit(")", 1)[1].split()
            utime, stime = int(rest[11]), int(rest[12])
        try:
            with open("/proc/%d/schedstat" % self.pid) as schedstat:
                cpu_ns = int(schedstat.read().split()[0])
        except OSError:
            cpu_ns = (utime + stime) * 1_000_000_000 // os.sysconf("SC_CLK_TCK")
        return (time.time(), fields.get("VmRSS", 0), fields.get("VmHWM", 0),
                fields.get("RssAnon", 0), cpu_ns, utime, stime)

    def run(self):
        while not self.stopping.is_set():
            try:
                with open("/proc/%d/comm" % self.pid) as comm:
                    if comm.read().strip() == self.command_name:
                        self.samples.append(self.read())
            except (OSError, IndexError, ValueError):
                return  # the process is gone
            self.stopping.wait(self.interval_s)

    def last(self):
        return self.samples[-1]

    def between(self, start, end):
        return [s for s in self.samples if start <= s[0] <= end]

    def at(self, when):
        """The last sample taken at or before when."""
        chosen = self.samples[0]
        for sample in self.samples:
            if sample[0] > when:
                break
            chosen = sample
        return chosen


def resident_by_mapping(pid):
    """Resident KiB per mapped file (anonymous mappings as '[anon]'), largest first."""
    totals = {}
    name = None
    with open("/proc/%d/smaps" % pid) as smaps:
        for line in smaps:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = head[5] if len(head) > 5 else "[anon]"
                if name.startswith("[") and name not in ("[heap]", "[stack]"):
                    name = "[anon]" if name.startswith("[anon") else name
            elif head and head[0] == "Rss:":
                totals[name] = totals.get(name, 0) + int(head[1])
    return dict(sorted(totals.items(), key=lambda item: -item[1]))


def memory_rollup(pid):
    """Rss, Pss, private pages (clean + dirty) and anonymous pages, KiB."""
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as rollup:
        for line in rollup:
            head = line.split()
            if len(head) >= 2 and head[0].endswith(":") and head[1].isdigit():
                fields[head[0][:-1]] = int(head[1])
    return {"rss": fields.get("Rss", 0), "pss": fields.get("Pss", 0),
            "private": fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0),
            "anonymous": fields.get("Anonymous", 0)}


def make_fake_sudo(work):
    bin_dir = os.path.join(work, "fake-sudo")
    os.makedirs(bin_dir, exist_ok=True)
    log = os.path.join(work, "sudo.log")
    script = os.path.join(bin_dir, "sudo")
    with open(script, "w", encoding="utf-8") as out:
        out.write("#!/bin/sh\n# Stand-in: records the command line, runs nothing.\n"
                  "printf '%%s\\n' \"$*\" >> '%s'\nexit 0\n" % log)
    os.chmod(script, 0o755)
    found = shutil.which("sudo", path=child_env(bin_dir)["PATH"])
    if found != script:
        fail("the stand-in sudo is not first on PATH (found %s)" % found)
    return bin_dir, log


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def lay_out_device(device):
    if not device.endswith("/bench-device"):
        fail("refusing to clear an unexpected device directory: " + device)
    shutil.rmtree(device, ignore_errors=True)
    os.makedirs(device)
    with open(os.path.join(device, "Deviceld.txt"), "w") as f:
        f.write("bench-device\n")
    with open(os.path.join(device, "version.conf"), "w") as f:
        f.write("1.0")
    with open(os.path.join(device, "main"), "w") as f:
        f.write("the installed executable\n")


def measure_update(args, nginx, sudo_bin, sudo_log, device, wait_unit_ms, size, name, md5,
                   idle_cycles):
    """One agent from start: idle while up to date, one update of the package,
    then idle_cycles up-to-date cycles."""
    lay_out_device(device)
    if os.path.exists(sudo_log):
        os.remove(sudo_log)
    nginx.set_answer("1.0", "", "")
    nginx.reload()
    queries_before = len(nginx.queries())
    agent_log = open(os.path.join(args.work, "agent-%d.log" % (size // MIB)), "wb")
    agent = subprocess.Popen([args.agent], env=child_env(sudo_bin), stdin=subprocess.DEVNULL,
                             stdout=agent_log, stderr=subprocess.STDOUT, cwd=args.work)
    sampler = Sampler(agent.pid, args.sample_ms / 1000, os.path.basename(args.agent))
    sampler.start()
    long_wait_s = 1800 * wait_unit_ms / 1000
    try:
        # Up to date: the agent waits its long wait after the first query.
        wait_for(lambda: len(nginx.queries()) > queries_before, 30, "the first query")
        first_query = nginx.queries()[queries_before]
        time.sleep(min(0.5, long_wait_s / 3))
        idle_map = resident_by_mapping(agent.pid)
        idle_rollup = memory_rollup(agent.pid)
        idle_end = time.time()
        nginx.set_answer("1.1", nginx.url("/pkg/" + name), md5)
        nginx.reload()
        if time.time() - first_query > long_wait_s * 0.8:
            fail("the new answer came too late for the next cycle")
        wait_for(lambda: "reboot" in read_lines(sudo_log), 300, "the update to finish")
        update_end = time.time()
        update_query = nginx.queries()[queries_before + 1]
        idle_pre = sampler.between(first_query + 0.2, idle_end)
        during = sampler.between(update_query, update_end)
        hwm_before = sampler.at(update_query)[2]
        hwm_after = sampler.last()[2]
        row = {"size": size,
               "idle_rss_kib": median([s[1] for s in idle_pre]),
               "idle_anon_kib": median([s[3] for s in idle_pre]),
               "hwm_before_kib": hwm_before,
               "update_max_rss_kib": max(s[1] for s in during),
               "update_max_anon_kib": max(s[3] for s in during),
               "hwm_after_kib": hwm_after,
               "update_s": update_end - update_query,
               "idle_by_mapping_kib": idle_map,
               "idle_rollup_kib": idle_rollup}
        row["peak_over_idle_kib"] = max(row["update_max_rss_kib"], hwm_after) - row["idle_rss_kib"]
        if idle_cycles:
            # Up-to-date cycles after the update, counted from the second one on
            # (the first follows the long wait after the reboot command).
            start_index = queries_before + 3
            wait_for(lambda: len(nginx.queries()) >= start_index + idle_cycles + 1,
                     (idle_cycles + 3) * (long_wait_s + 1) + 30, "the up-to-date cycles")
            times = nginx.queries()
            t0, t1 = times[start_index], times[start_index + idle_cycles]
            time.sleep(0.05)
            s0, s1 = sampler.at(t0), sampler.at(t1)
            cycles = idle_cycles
            row["idle"] = {
                "cycles": cycles, "wall_s": t1 - t0,
                "cycle_s": (t1 - t0) / cycles,
                "cpu_ms_per_cycle": (s1[4] - s0[4]) / 1e6 / cycles,
                "ticks_user": s1[5] - s0[5], "ticks_system": s1[6] - s0[6],
                "cpu_share": (s1[4] - s0[4]) / 1e9 / (s1[0] - s0[0]),
                "rss_after_kib": median([s[1] for s in sampler.between(t0, t1)]),
            }
        row["series"] = [(s[0] - first_query, s[1], s[3]) for s in sampler.samples]
        row["marks"] = {"update_start": update_query - first_query,
                        "update_end": update_end - first_query}
    finally:
        sampler.stopping.set()
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=30)
        agent_log.close()
        sampler.join(timeout=5)
    commands = read_lines(sudo_log)
    expected = ["systemctl stop carstart.service", "systemctl restart carstart.service", "reboot"]
    if commands[:3] != expected:
        fail("the agent ran unexpected commands: %s" % commands)
    with open(os.path.join(device, "main"), "rb") as installed:
        digest = hashlib.md5()
        while block := installed.read(16 * MIB):
            digest.update(block)
    if digest.hexdigest() != md5:
        fail("the installed executable is not the package")
    os.remove(os.path.join(device, "main"))  # the big file; the rest stays for a look
    print("  footprint %4d MiB: idle %d KiB, peak over idle %d KiB"
          % (size // MIB, row["idle_rss_kib"], row["peak_over_idle_kib"]), flush=True)
    return row


def curl_peak(args, url, out):
    """curl's peak resident memory on a download, from /proc while it runs (the
    rusage of a child also holds the image of the process that started it)."""
    settle(out)
    curl = subprocess.Popen(["curl", "-s", "-o", out, url], env=child_env(),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sampler = Sampler(curl.pid, args.sample_ms / 1000, "curl")
    sampler.start()
    status = curl.wait(timeout=600)
    sampler.stopping.set()
    sampler.join(timeout=5)
    settle(out)
    if status != 0 or not sampler.samples:
        fail("curl failed or could not be sampled")
    return max(max(s[1], s[2]) for s in sampler.samples)


# ---------------------------------------------------------------------------
# Tables and charts


def kib_mib(kib):
    return "%.2f" % (kib / 1024)


def markdown_table(title, columns, rows):
    """Lines of a titled table; rows are lists of cell texts."""
    return ([title, "", "| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]
            + ["| " + " | ".join(row) + " |" for row in rows])


def tables(results):
    runs = results["data_path"][0]["runs"]
    mib = lambda r: "%d MiB" % (r["size"] // MIB)
    lines = markdown_table(
        "Data path: download + digest, median of %d runs each, alternating" % runs,
        ["package", "agent download s", "agent digest s", "agent in-process s",
         "agent process s", "curl s", "openssl md5 s", "curl + md5 s", "ratio agent/pair",
         "sync of curl's file s", "ratio agent/(pair + sync)"],
        [[mib(r)] + ["%.3f" % r[k] for k in ("agent_download_s", "agent_digest_s",
                                            "agent_total_s", "agent_wall_s", "pair_curl_s",
                                            "pair_md5_s", "pair_total_s")]
         + ["**%.3f**" % r["ratio"], "%.3f" % r["pair_sync_s"], "%.3f" % r["ratio_durable"]]
         for r in results["data_path"]])
    lines.append("")
    lines += markdown_table(
        "Data path against its slowest stage, median of %d runs each, alternating" % runs,
        ["package", "receive s (curl -o /dev/null)", "durable write s (dd conv=fsync)",
         "hash s (openssl md5)", "slowest stage s", "agent process s", "ratio agent/slowest"],
        [[mib(r)] + ["%.3f" % r[k] for k in ("stage_receive_s", "stage_write_s",
                                            "stage_hash_s", "stage_slowest_s", "agent_wall_s")]
         + ["**%.3f**" % r["ratio_slowest"]]
         for r in results["data_path"]])
    if "signed" in results:
        r = results["signed"]
        lines.append("")
        lines += markdown_table(
            "Signed build (BLAKE2b-512 beside the MD5), median of %d runs each, alternating" % runs,
            ["package", "unsigned agent s", "signed agent s", "ratio signed/unsigned",
             "hash s (openssl md5 + blake2b512)", "slowest stage s", "ratio signed/slowest"],
            [[mib(r), "%.3f" % r["unsigned_s"], "%.3f" % r["signed_s"],
              "**%.3f**" % r["ratio_signed_unsigned"], "%.3f" % r["stage_hash_s"],
              "%.3f" % r["stage_slowest_s"], "**%.3f**" % r["ratio_slowest"]]])
    if "digest" not in results:
        return "\n".join(lines) + "\n"
    return "\n".join(lines) + "\n" + other_tables(results)


def other_tables(results):
    lines = []
    d = results["digest"]
    lines.append("")
    lines.append("Digest alone, file in the page cache, median of %d runs each, alternating"
                 % d["runs"])
    lines.append("")
    lines.append("| file | calculateFileMD5 in-process MiB/s | data_path_bench process MiB/s "
                 "| openssl md5 MiB/s | ratio (process/openssl) |")
    lines.append("|---|---|---|---|---|")
    lines.append("| %d MiB | %.0f | %.0f | %.0f | **%.3f** |"
                 % (d["size"] // MIB, d["agent_mib_s"], d["agent_wall_mib_s"],
                    d["openssl_mib_s"], d["ratio"]))
    lines.append("")
    lines.append("Footprint of the agent (sandboxed build, stand-in sudo), one whole update, MiB")
    lines.append("")
    lines.append("| package | idle RSS | max RSS during update | VmHWM after update "
                 "| peak over idle | idle RSS after update | update s | curl peak RSS "
                 "| data_path_bench peak RSS |")
    lines.append("|---|---|---|---|---|---|---|---|---|")
    for f in results["footprint"]:
        after = f["idle"]["rss_after_kib"] if "idle" in f else None
        lines.append("| %d MiB | %s | %s | %s | **%s** | %s | %.2f | %s | %s |"
                     % (f["size"] // MIB, kib_mib(f["idle_rss_kib"]),
                        kib_mib(f["update_max_rss_kib"]), kib_mib(f["hwm_after_kib"]),
                        kib_mib(f["peak_over_idle_kib"]),
                        kib_mib(after) if after is not None else "-", f["update_s"],
                        kib_mib(f["curl_peak_kib"]), kib_mib(f["bench_peak_kib"])))
    lines.append("")
    lines.append("Idle memory of the agent by kind, MiB (before the update)")
    lines.append("")
    lines.append("| package run | RSS | PSS | private (clean + dirty) | anonymous |")
    lines.append("|---|---|---|---|---|")
    for f in results["footprint"]:
        r = f["idle_rollup_kib"]
        lines.append("| %d MiB | %s | %s | %s | %s |" % (f["size"] // MIB, kib_mib(r["rss"]),
                     kib_mib(r["pss"]), kib_mib(r["private"]), kib_mib(r["anonymous"])))
    by_mapping = results["footprint"][-1]["idle_by_mapping_kib"]
    lines.append("")
    lines.append("Idle resident memory of the agent by mapping, KiB (largest; total %d)"
                 % sum(by_mapping.values()))
    lines.append("")
    lines.append("| mapping | KiB |")
    lines.append("|---|---|")
    for name, kib in list(by_mapping.items())[:10]:
        lines.append("| %s | %d |" % (os.path.basename(name) or name, kib))
    idle = next(f["idle"] for f in results["footprint"] if "idle" in f)
    lines.append("")
    lines.append("Idle cost: up-to-date cycles of the agent, wait unit %d ms" % results["wait_unit_ms"])
    lines.append("")
    lines.append("| cycles | wall per cycle s | CPU per cycle ms | CPU share of wall time "
                 "| clock ticks user/system |")
    lines.append("|---|---|---|---|---|")
    lines.append("| %d | %.3f | **%.3f** | %.4f %% | %d / %d |"
                 % (idle["cycles"], idle["cycle_s"], idle["cpu_ms_per_cycle"],
                    100 * idle["cpu_share"], idle["ticks_user"], idle["ticks_system"]))
    return "\n".join(lines) + "\n"


def charts(results, out_dir):
    if shutil.which("gnuplot") is None:
        print("bench: gnuplot not found, no charts", file=sys.stderr)
        return
    data = os.path.join(out_dir, "data_path.dat")
    with open(data, "w") as f:
        f.write("# MiB agent_MiB_s pair_MiB_s pair_sync_MiB_s\n")
        for r in results["data_path"]:
            mib = r["size"] / MIB
            f.write("%g %.1f %.1f %.1f\n" % (mib, mib / r["agent_wall_s"], mib / r["pair_total_s"],
                                            mib / (r["pair_total_s"] + r["pair_sync_s"])))
    footprint = next(f for f in results["footprint"] if "idle" in f)
    memory = os.path.join(out_dir, "footprint.dat")
    with open(memory, "w") as f:
        f.write("# seconds_from_first_query VmRSS_MiB RssAnon_MiB\n")
        for t, rss, anon in footprint["series"]:
            f.write("%.3f %.3f %.3f\n" % (t, rss / 1024, anon / 1024))
    marks = footprint["marks"]
    script = f"""
set terminal pngcairo size 900,500 font ',10'
set output '{out_dir}/data_path.png'
set title 'Download + MD5 over loopback (median of {results["data_path"][0]["runs"]} runs)'
set xlabel 'package size (MiB)'
set ylabel 'throughput (MiB/s)'
set logscale x 2
set xtics ({", ".join(str(r["size"] // MIB) for r in results["data_path"])})
set xrange [{results["data_path"][0]["size"] / MIB / 1.5:g}:{results["data_path"][-1]["size"] / MIB * 1.5:g}]
set yrange [0:*]
set key bottom right
set grid
plot '{data}' using 1:2 with linespoints lw 2 title 'agent: downloadFile, hashing as it writes', \\
     '' using 1:3 with linespoints lw 2 title 'curl -s -o + openssl md5', \\
     '' using 1:4 with linespoints lw 1 dt 2 title 'curl + openssl md5 + sync of the file'
unset logscale x
set xtics autofreq
set autoscale x
set output '{out_dir}/footprint.png'
set title 'Agent resident memory over one update of {footprint["size"] // MIB} MiB'
set xlabel 'seconds since the first query'
set ylabel 'VmRSS (MiB)'
set yrange [0:*]
set xrange [-0.2:{marks["update_end"] + 2:.3f}]
set key bottom right box opaque
set arrow from {marks["update_start"]:.3f}, graph 0 to {marks["update_start"]:.3f}, graph 1 nohead dt 3
set arrow from {marks["update_end"]:.3f}, graph 0 to {marks["update_end"]:.3f}, graph 1 nohead dt 3
set label 'update: query, download, digest, install' at {marks["update_start"]:.3f}, graph 0.6 offset 0.5,0
plot '{memory}' using 1:2 with steps lw 2 title 'agent VmRSS', \\
     '' using 1:3 with steps lw 2 title 'agent RssAnon (private heap and buffers)', \\
     {footprint["curl_peak_kib"] / 1024:.3f} with lines dt 2 title 'curl peak on the same download'
"""
    done = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if done.returncode != 0:
        print("bench: gnuplot failed: " + done.stderr, file=sys.stderr)


# ---------------------------------------------------------------------------


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(here, "..", "build-bench"))
    parser.add_argument("--results", default=os.path.join(here, "results"))
    parser.add_argument("--runs", type=int, default=5, help="runs of each side per size")
    parser.add_argument("--sizes", default="64,256,1024", help="package sizes in MiB")
    parser.add_argument("--idle-cycles", type=int, default=30)
    parser.add_argument("--sample-ms", type=float, default=5, help="memory sampling interval")
    parser.add_argument("--signed-size", type=int, default=256,
                        help="package size in MiB of the signed build's run (one of --sizes)")
    parser.add_argument("--no-charts", action="store_true")
    parser.add_argument("--data-path-only", action="store_true",
                        help="only the data path tables (no digest, footprint or idle runs)")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()
    if args.runs < 1 or args.idle_cycles < 1:
        fail("--runs and --idle-cycles must be at least 1")
    build = os.path.abspath(args.build_dir)
    args.bench = os.path.join(build, "data_path_bench")
    args.agent = os.path.join(build, "ota-agent-bench")
    for program in (args.bench, args.agent):
        if not os.access(program, os.X_OK):
            fail(program + " is not built (scripts/bench builds it)")
    for tool in ("curl", "openssl", "sync"):
        if shutil.which(tool) is None:
            fail(tool + " is not installed")
    port, device, wait_unit_ms = read_settings(build)
    sizes = [int(s) * MIB for s in args.sizes.split(",")]
    os.makedirs(args.results, exist_ok=True)
    args.work = tempfile.mkdtemp(prefix="ota-bench-")
    nginx = Nginx(args.work, port)
    results = {"wait_unit_ms": wait_unit_ms, "sizes": sizes,
               "machine": {"cores": os.cpu_count(), "kernel": os.uname().release}}
    try:
        print("bench: packages in " + args.work, flush=True)
        packages = []
        for size in sizes:
            name = "package-%dM.bin" % (size // MIB)
            packages.append((size, name, make_package(os.path.join(nginx.root, "pkg", name), size)))
        nginx.start()
        results["data_path"] = bench_data_path(args, nginx, packages, args.work)
        signed = [p for p in packages if p[0] == args.signed_size * MIB]
        if signed:
            results["signed"] = bench_signed(args, nginx, *signed[0], args.work)
        if args.data_path_only:
            return finish(args, results)
        big_size, big_name, big_md5 = packages[-1]
        results["digest"] = bench_digest(args, os.path.join(nginx.root, "pkg", big_name),
                                         big_size, big_md5)
        sudo_bin, sudo_log = make_fake_sudo(args.work)
        results["footprint"] = []
        for size, name, md5 in ([packages[0]] if len(packages) > 1 else []) + [packages[-1]]:
            row = measure_update(args, nginx, sudo_bin, sudo_log, device, wait_unit_ms, size,
                                 name, md5, args.idle_cycles if size == big_size else 0)
            row["curl_peak_kib"] = curl_peak(args, nginx.url("/pkg/" + name),
                                             os.path.join(args.work, "fetched.bin"))
            row["bench_peak_kib"] = next(r["agent_peak_rss_kib"] for r in results["data_path"]
                                         if r["size"] == size)
            results["footprint"].append(row)
    finally:
        nginx.stop()
        if not args.keep:
            shutil.rmtree(args.work, ignore_errors=True)
    finish(args, results)


def finish(args, results):
    """Prints the tables and writes them, the figures and the charts."""
    table = tables(results)
    print()
    print(table)
    # A partial run keeps the whole run's files.
    stem = "latest-data-path" if args.data_path_only else "latest"
    with open(os.path.join(args.results, stem + ".md"), "w", encoding="utf-8") as f:
        f.write(table)
    with open(os.path.join(args.results, stem + ".json"), "w", encoding="utf-8") as f:
        slim = json.loads(json.dumps(results))
        for row in slim.get("footprint", []):
            row.pop("series", None)
        json.dump(slim, f, indent=1)
    if not args.no_charts and "footprint" in results:
        charts(results, os.path.abspath(args.results))


if __name__ == "__main__":
    main()
