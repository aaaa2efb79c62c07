#!/usr/bin/env python3
"""What idle and busy clients cost ota-server's answers, on loopback only.

    server_load.py OTA_SERVER [--seconds N] [--clients N] [--idle N]

Starts OTA_SERVER on 127.0.0.1 with one release and measures:
  1. the time of a version query, each on a new connection, alone and while
     IDLE other connections are open and send nothing (each opened again as
     soon as the server closes it);
  2. the answers per second of CLIENTS clients that query as fast as they can
     for N seconds, with keep-alive (wrk's default) and without, and wrk's
     failures (socket errors, answers that are not 200).
Prints the figures as a Markdown table. Needs wrk (Debian's package).
"""

import argparse
import http.client
import os
import re
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

QUERY = b'{"device_id":"bench-device"}'
PATH = "/api/v1/ota/latestVersion"


def start_server(binary, work):
    releases = os.path.join(work, "releases", "1.1")
    os.makedirs(releases)
    with open(os.path.join(releases, "main"), "wb") as package:
        package.write(os.urandom(1024))
    log = open(os.path.join(work, "server.log"), "wb")
    server = subprocess.Popen(
        [binary, "--releases", os.path.dirname(releases), "--listen", "127.0.0.1:0"],
        stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(log.name, "rb") as text:
            found = re.search(rb"listening on http://127\.0\.0\.1:(\d+)", text.read())
        if found:
            return server, int(found.group(1))
        time.sleep(0.05)
    server.kill()
    sys.exit("ota-server did not start: see " + log.name)


def query_seconds(port, timeout=30):
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    connection.request("POST", PATH, QUERY, {"Content-Type": "application/json"})
    status = connection.getresponse().status
    connection.close()
    if status != 200:
        raise RuntimeError("status %d" % status)
    return time.monotonic() - started


def query_times(port, count):
    times = [query_seconds(port) for _ in range(count)]
    return statistics.median(times), max(times)


def with_idle_connections(port, idle, count):
    """Query times while `idle` connections that send nothing are kept open,
    each opened again as soon as the server closes it."""
    stop = threading.Event()

    def hold():
        sockets = [socket.create_connection(("127.0.0.1", port)) for _ in range(idle)]
        while not stop.is_set():
            readable, _, _ = select.select(sockets, [], [], 0.01)
            for s in readable:
                if s.recv(1) == b"":  # closed by the server
                    sockets.remove(s)
                    s.close()
                    sockets.append(socket.create_connection(("127.0.0.1", port)))
        for s in sockets:
            s.close()

    holder = threading.Thread(target=hold)
    holder.start()
    time.sleep(0.2)
    try:
        return query_times(port, count)
    finally:
        stop.set()
        holder.join()


def wrk(port, clients, seconds, work, keep_alive):
    script = os.path.join(work, "query.lua")
    with open(script, "w") as lua:
        lua.write('wrk.method = "POST"\n'
                  'wrk.body = \'%s\'\n'
                  'wrk.headers["Content-Type"] = "application/json"\n' % QUERY.decode())
        if not keep_alive:
            lua.write('wrk.headers["Connection"] = "close"\n')
    threads = min(clients, 4)
    out = subprocess.run(
        ["wrk", "-t%d" % threads, "-c%d" % clients, "-d%ds" % seconds, "--timeout", "10s",
         "-s", script, "http://127.0.0.1:%d%s" % (port, PATH)],
        capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    failures = sum(int(n) for n in errors.groups()) if errors else 0
    non_200 = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    failures += int(non_200.group(1)) if non_200 else 0
    return rate, failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--idle", type=int, default=20)
    parser.add_argument("--queries", type=int, default=20)
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is missing (Debian's package wrk)")
    work = tempfile.mkdtemp(prefix="ota-server-load-")
    server, port = start_server(args.server, work)
    try:
        alone = query_times(port, args.queries)
        idle = with_idle_connections(port, args.idle, args.queries)
        kept = wrk(port, args.clients, args.seconds, work, keep_alive=True)
        closed = wrk(port, args.clients, args.seconds, work, keep_alive=False)
    finally:
        server.terminate()
        server.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
    print("| Measure | Result |")
    print("|---|---|")
    print("| one query on a new connection, alone (median, max of %d) | %.1f ms, %.1f ms |"
          % (args.queries, alone[0] * 1e3, alone[1] * 1e3))
    print("| the same while %d other connections send nothing (each opened again once closed) | %.1f ms, %.1f ms |"
          % (args.idle, idle[0] * 1e3, idle[1] * 1e3))
    print("| %d clients for %d s, keep-alive: answers/s, failures | %.0f, %d |"
          % (args.clients, args.seconds, kept[0], kept[1]))
    print("| %d clients for %d s, a connection per query: answers/s, failures | %.0f, %d |"
          % (args.clients, args.seconds, closed[0], closed[1]))


if __name__ == "__main__":
    main()
