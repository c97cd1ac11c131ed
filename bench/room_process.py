"""A room as a site runs it, for the benchmarks: build/ostrel on a looping
room clip with its own state folder (the licence accepted, as an installer
would have done on the page), device profile and loopback port."""
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTDATA = os.environ.get("OSTREL_TESTDATA", os.path.join(ROOT, "..", "shared", "testdata"))
DEFAULT_CLIP = os.path.join(TESTDATA, "rooms", "S3_Fall_01.mp4")


_given = set()


def free_port():
    """A loopback port free now, below the kernel's range for outgoing
    connections and handed out once per process: a port of that range,
    free when asked, may be another room's or a connection's by the time a
    room that starts later binds it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first_ephemeral = int(f.read().split()[0])
    for port in range(max(1024, first_ephemeral - 8192), first_ephemeral):
        if port in _given:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _given.add(port)
        return port
    raise RuntimeError("no free loopback port below the ephemeral range")


class Room:
    """One running room; stop() ends it. work holds its state and log."""

    def __init__(self, build, clip, threads=None, engine=None, precision=None):
        self.work = tempfile.mkdtemp(prefix="room-")
        state = os.path.join(self.work, "state")
        os.makedirs(state, mode=0o700)
        db = sqlite3.connect(os.path.join(state, "parameters.sqlite"))
        db.execute("CREATE TABLE parameters(app TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL, "
                   "PRIMARY KEY(app, name))")
        db.execute("INSERT INTO parameters VALUES('ostrel', 'EulaAccepted', 'true')")
        db.commit()
        db.close()
        self.port = free_port()
        profile = {"product_name": "CX-D210-LE", "focal_length_um": 4950,
                   "package_dir": os.path.join(build, "package"), "state_dir": state,
                   "http": {"address": "127.0.0.1", "port": self.port},
                   "video": {"kind": "file", "location": os.path.abspath(clip), "loop": True}}
        if threads is not None:
            profile["inference_threads"] = threads
        if engine:
            profile["inference_engine"] = engine
        if precision:
            profile["inference_precision"] = precision
        with open(os.path.join(self.work, "profile.json"), "w") as f:
            json.dump(profile, f)
        self.log = os.path.join(self.work, "ostrel.log")
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen([os.path.join(build, "ostrel")], stdout=log, stderr=subprocess.STDOUT,
                                         env=dict(os.environ, CAM_DEVICE_PROFILE=os.path.join(self.work,
                                                                                             "profile.json")))

    def metrics(self):
        """The room's /metrics as {(name, labels): value}; loopback needs no token."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=10) as r:
            text = r.read().decode()
        out = {}
        for line in text.splitlines():
            if not line or line.startswith("#"):
                continue
            key, _, value = line.rpartition(" ")
            name, _, labels = key.partition("{")
            out[(name, labels.rstrip("}"))] = float(value)
        return out

    def stop(self):
        """Ends the room and removes its folder; a room that had ended on its
        own keeps it, for its log."""
        ended_alone = self.proc.poll() is not None
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if not ended_alone:
            shutil.rmtree(self.work, ignore_errors=True)
