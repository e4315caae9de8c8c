#!/usr/bin/env python3
"""Simulate and fetch on the running program, against find and rsync, in one run.

On two generated trees (bench/engine/make_trees.sh; for a million files per side:
`make_trees.sh /tmp/qv-million 1000000 10000 tiny`), prints:
  - the simulate time (the program's own "Simulate took" log line) beside `find` over both trees
    and `rsync -a -n --delete`, medians and ratios;
  - the program's peak resident size (VmHWM) after the first simulate and one fetch of the full
    result, per scanned item (every file and folder of both trees), absolute and above idle;
  - the resident size (VmRSS) after each simulate-and-fetch round, and the last against the
    first;
  - the full "/api/simulate-result" answer on loopback: time to first byte and to the end (curl),
    and its size.

Usage: bench/api/run_results.py <trees folder> [--build build] [--rounds 10] [--peer-rounds 3]
The peers run in turn with the first --peer-rounds rounds. Run it when nobody else builds:
timings are medians, but a shared machine is noisy.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def timed(cmd):
    start = time.monotonic()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.monotonic() - start


def proc_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def duration_seconds(text):
    """Parses the log's compact durations: 812.5ms, 3.2s, 1m4.5s, 950µs."""
    total = 0.0
    for value, unit in re.findall(r"([0-9.]+)(h|m(?!s)|s|ms|µs|ns)", text):
        total += float(value) * {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "µs": 1e-6, "ns": 1e-9}[unit]
    return total


class Program:
    def __init__(self, build, repo):
        self.data = tempfile.mkdtemp(prefix="qv-bench-")
        self.port = free_port()
        env = dict(os.environ, QUORVANE_DATA_DIR=self.data, QUORVANE_PORT=str(self.port),
                   QUORVANE_WEB_DIR=os.path.join(repo, "web"))
        self.proc = subprocess.Popen([os.path.join(build, "quorvane"), "debug"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.log = os.path.join(self.data, "debug", "quorvane.log")
        for _ in range(200):
            try:
                self.get("/debug-log")
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("the program did not start")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def get(self, path):
        with urllib.request.urlopen(self.url(path), timeout=30) as r:
            return r.read()

    def post(self, path, body):
        req = urllib.request.Request(self.url(path), data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=600) as r:
            return json.loads(r.read())

    def simulate_took(self, after):
        """Waits for a "Simulate took" line logged after the time `after` (Unix seconds) and
        answers its duration. Reads only the ends of the log and of its last rotated copy."""
        stamp = re.compile(r"^\w+ (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+)([+-]\d\d:\d\d)")
        while True:
            for name in (self.log, self.log.replace(".log", ".1.log")):
                try:
                    with open(name, "rb") as f:
                        f.seek(0, os.SEEK_END)
                        f.seek(max(0, f.tell() - 65536))
                        tail = f.read().decode("utf-8", "replace").splitlines()
                except FileNotFoundError:
                    continue
                for line in reversed(tail):
                    if "Simulate took" not in line and "Simulate cancelled" not in line:
                        continue
                    m = stamp.match(line)
                    if not m:
                        continue
                    when = datetime.datetime.fromisoformat(m.group(1) + m.group(2)).timestamp()
                    if when >= after:
                        return duration_seconds(line.split("took", 1)[1])
                    break
            time.sleep(0.05)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.data, ignore_errors=True)


def fetch(program, project_id):
    out = subprocess.run(
        ["curl", "-s", "-o", "/dev/null", "-w", "%{time_starttransfer} %{time_total} %{size_download}",
         "-H", "Content-Type: application/json", "--data", json.dumps({"id": project_id}),
         program.url("/api/simulate-result")], capture_output=True, text=True, check=True)
    first, total, size = out.stdout.split()
    return float(first), float(total), int(size)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser()
    ap.add_argument("trees")
    ap.add_argument("--build", default=os.path.join(repo, "build"))
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--peer-rounds", type=int, default=3)
    args = ap.parse_args()
    origin = os.path.join(args.trees, "origin")
    target = os.path.join(args.trees, "target")

    count = subprocess.run(["find", origin, target], capture_output=True, text=True, check=True)
    scanned = count.stdout.count("\n")
    find_cmd = ["find", origin, target, "-printf", "%s %T@ %p\n"]
    rsync_cmd = ["rsync", "-a", "-n", "--delete", origin + "/", target + "/"]
    peers = {"find": find_cmd}
    if shutil.which("rsync"):
        peers["rsync"] = rsync_cmd
    for cmd in peers.values():
        timed(cmd)  # warm the caches
    peer_times = {name: [] for name in peers}

    program = Program(args.build, repo)
    try:
        pid = program.proc.pid
        idle_kib = proc_kib(pid, "VmRSS")
        saved = program.post("/api/project", {
            "id": "tmp-1", "name": "bench",
            "origin": {"proto": "local", "dir": origin},
            "target": {"proto": "local", "dir": target},
            "settings": {"changeDetect": "time", "deleteOrphaned": True}})
        project_id = saved["project"]["id"]
        simulate, first_byte, total, rss = [], [], [], []
        hwm_first = 0
        size = 0
        for r in range(args.rounds):
            # The peers take their turns between the program's rounds, so that load from others
            # on a shared machine hits all alike.
            if r < args.peer_rounds:
                for name, cmd in peers.items():
                    peer_times[name].append(timed(cmd))
            asked = time.time()
            started = program.post("/api/simulate", {"id": project_id})
            if not started.get("ok"):
                raise SystemExit(f"simulate refused: {started}")
            took = program.simulate_took(asked)
            simulate.append(took)
            # The run stores its items just after the log line; until then the answer is a
            # short one without them.
            while True:
                f, t, size = fetch(program, project_id)
                if size > 4096:
                    break
                time.sleep(0.02)
            first_byte.append(f)
            total.append(t)
            rss.append(proc_kib(pid, "VmRSS"))
            if r == 0:
                hwm_first = proc_kib(pid, "VmHWM")
        hwm_last = proc_kib(pid, "VmHWM")
    finally:
        program.stop()

    med = statistics.median
    print(f"trees: {args.trees}: {scanned} scanned items; {args.rounds} rounds, "
          f"peers {args.peer_rounds} rounds (load {open('/proc/loadavg').read().split()[0]})")
    print(f"  simulate   median {med(simulate):7.3f} s   ({' '.join(f'{x:.3f}' for x in simulate)})")
    for name, times in peer_times.items():
        print(f"  {name:<9}  median {med(times):7.3f} s   -> quorvane / {name} {med(simulate) / med(times):.2f}")
    print(f"  peak resident after simulate + one fetch: {hwm_first / 1024:.1f} MiB = "
          f"{hwm_first * 1024 / scanned:.0f} B per scanned item "
          f"({(hwm_first - idle_kib) * 1024 / scanned:.0f} B above the idle {idle_kib / 1024:.1f} MiB); "
          f"after all rounds {hwm_last / 1024:.1f} MiB")
    print(f"  resident after each round (MiB): {' '.join(f'{x / 1024:.0f}' for x in rss)}; "
          f"last / first {rss[-1] / rss[0]:.2f}")
    print(f"  /api/simulate-result: {size / 1e6:.1f} MB; first byte median {med(first_byte) * 1000:.1f} ms "
          f"(max {max(first_byte) * 1000:.1f}), complete median {med(total) * 1000:.0f} ms "
          f"(max {max(total) * 1000:.0f})")


if __name__ == "__main__":
    main()
