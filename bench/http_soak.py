#!/usr/bin/env python3
"""Soak of the web server with the page's own pattern.

Starts build/ostrel on a room clip (two inference threads) and runs N
clients (default 20) for D seconds (default 1800) that each do what an open
page does: one MJPEG stream and one event stream held open and read, and
every 2 s the three status actions at once; every 5 minutes a client
"reloads" (drops its streams and opens them again). Every 30 s the program's
open descriptors, TCP sockets on its port (TIME-WAIT apart) and resident
memory are sampled;
at the end the first and last samples are compared.

  python3 bench/http_soak.py [--seconds 1800] [--clients 20] [--clip PATH]

Only loopback addresses are used. Exit 0 when descriptors and sockets came
back to their first sample and memory grew less than 20 %.
"""
import argparse
import base64
import hashlib
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("OSTREL_BUILD_DIR", os.path.join(ROOT, "build"))
USER, PASSWORD, REALM = "soak", "Soak-Password-1", "ostrel"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, target):
    auth = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    return (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Authorization: Basic {auth}\r\n\r\n").encode()


def fetch(port, target):
    """One whole reply; its status code, 0 when it failed."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(request(port, target))
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return int(data[9:12]) if data.startswith(b"HTTP/1.1 ") else 0
    except OSError:
        return 0


class Stream(threading.Thread):
    """A stream held open and read until stopped."""

    def __init__(self, port, target):
        super().__init__(daemon=True)
        self.port, self.target = port, target
        self.stop = threading.Event()
        self.bytes = 0

    def run(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.sendall(request(self.port, self.target))
                while not self.stop.is_set():
                    try:
                        chunk = s.recv(65536)
                    except socket.timeout:
                        continue
                    if not chunk:
                        break
                    self.bytes += len(chunk)
        except OSError:
            pass


class Page(threading.Thread):
    def __init__(self, port, until, stats):
        super().__init__(daemon=True)
        self.port, self.until, self.stats = port, until, stats

    def open_streams(self):
        streams = [Stream(self.port, "/platform/mjpeg?index=0"), Stream(self.port, "/platform/events")]
        for s in streams:
            s.start()
        return streams

    def run(self):
        streams = self.open_streams()
        reload_at = time.monotonic() + 300
        while time.monotonic() < self.until:
            results = [None] * 3
            def ask(i, action):
                results[i] = fetch(self.port, "/app/ostrel/control.cgi?action=" + action)
            polls = [threading.Thread(target=ask, args=(i, a)) for i, a in
                     enumerate(["get_status_code", "get_status_string", "get_execution_time"])]
            for t in polls:
                t.start()
            for t in polls:
                t.join()
            with self.stats["lock"]:
                for r in results:
                    self.stats["ok" if r == 200 else "failed"] += 1
            if time.monotonic() > reload_at:
                for s in streams:
                    s.stop.set()
                streams = self.open_streams()
                reload_at += 300
            time.sleep(2)
        for s in streams:
            s.stop.set()


def sample(pid, port):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    out = subprocess.run(["ss", "-Htan", f"( sport = :{port} )"], capture_output=True, text=True).stdout
    states = [l.split()[0] for l in out.splitlines() if l.strip()]
    # TIME-WAIT sockets hold no descriptor of the program (the server closes
    # first, one request per connection); they are counted apart.
    sockets = len([s for s in states if s not in ("LISTEN", "TIME-WAIT")])
    return {"fds": fds, "sockets": sockets, "close_wait": states.count("CLOSE-WAIT"),
            "time_wait": states.count("TIME-WAIT"), "rss_kb": rss}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=1800)
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--clip", default=os.path.join(ROOT, "..", "shared", "testdata", "rooms", "S1_ADL_10.mp4"))
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="http-soak-")
    state = os.path.join(work, "state")
    os.makedirs(state, mode=0o700)
    port = free_port()
    digest = hashlib.md5(f"{USER}:{REALM}:{PASSWORD}".encode()).hexdigest()
    with open(os.path.join(state, "http-credentials"), "w") as f:
        f.write(f"{USER}:{REALM}:{digest}\n")
    os.chmod(os.path.join(state, "http-credentials"), 0o600)
    profile = {"product_name": "CX-D210-LE", "focal_length_um": 4950, "inference_threads": 2,
               "package_dir": os.path.join(BUILD, "package"), "state_dir": state, "http": {"port": port},
               "video": {"kind": "file", "location": os.path.abspath(args.clip), "loop": True}}
    with open(os.path.join(work, "profile.json"), "w") as f:
        json.dump(profile, f)
    log = open(os.path.join(work, "ostrel.log"), "w")
    proc = subprocess.Popen([os.path.join(BUILD, "ostrel")], stdout=log, stderr=subprocess.STDOUT,
                            env=dict(os.environ, CAM_DEVICE_PROFILE=os.path.join(work, "profile.json")))
    try:
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline and fetch(port, "/platform/snapshot.jpg") != 200:
            time.sleep(0.5)
        time.sleep(5)
        first = sample(proc.pid, port)
        print(json.dumps({"t": 0, "idle": True, **first}), flush=True)
        stats = {"lock": threading.Lock(), "ok": 0, "failed": 0}
        until = time.monotonic() + args.seconds
        pages = [Page(port, until, stats) for _ in range(args.clients)]
        for p in pages:
            p.start()
        start = time.monotonic()
        samples = []
        while any(p.is_alive() for p in pages):
            time.sleep(min(30, max(1, until - time.monotonic())))
            s = sample(proc.pid, port)
            samples.append(s)
            print(json.dumps({"t": round(time.monotonic() - start), **s, "ok": stats["ok"],
                              "failed": stats["failed"]}), flush=True)
        for p in pages:
            p.join()
        time.sleep(35)  # longer than the stall time: every stream the clients left is gone
        last = sample(proc.pid, port)
        print(json.dumps({"t": "after", "idle": True, **last}), flush=True)
        peak = max(s["rss_kb"] for s in samples) if samples else 0
        steady = samples[len(samples) // 2]["rss_kb"] if samples else 0
        result = {"clients": args.clients, "seconds": args.seconds, "requests_ok": stats["ok"],
                  "requests_failed": stats["failed"], "fds_before": first["fds"], "fds_after": last["fds"],
                  "sockets_after": last["sockets"], "close_wait_after": last["close_wait"],
                  "rss_kb_before": first["rss_kb"], "rss_kb_mid": steady, "rss_kb_peak": peak,
                  "rss_kb_after": last["rss_kb"]}
        print(json.dumps(result), flush=True)
        ok = (last["fds"] <= first["fds"] and last["sockets"] == 0 and
              (steady == 0 or samples[-1]["rss_kb"] < steady * 1.2))
        return 0 if ok else 1
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()


if __name__ == "__main__":
    sys.exit(main())
