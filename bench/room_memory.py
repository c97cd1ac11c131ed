#!/usr/bin/python3
"""Resident memory of a running room: build/ostrel on a looping room clip
with the licence accepted, sampled every few seconds once the analysis
runs. Prints one JSON object: resident, anonymous and file-backed memory
(medians and peak over the samples, MB), the process's threads and its CPU
use, so that changes to the memory a room takes can be compared.

  bench/room_memory.py [--clip CLIP] [--seconds 60] [--threads N] [--engine NAME] [--build DIR]

--threads sets the device profile's inference_threads, --engine its
inference_engine (absent: the profile's defaults). Runs one room; start several to see them side by side.
"""
import argparse
import json
import os
import statistics
import time

from room_process import DEFAULT_CLIP, ROOT, Room


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    kb = lambda k: int(fields[k][0]) if k in fields else 0  # noqa: E731
    return {"rss_mb": kb("VmRSS") / 1024, "anon_mb": kb("RssAnon") / 1024, "file_mb": kb("RssFile") / 1024,
            "threads": int(fields["Threads"][0]), "cpu_s": (int(stat[11]) + int(stat[12])) / ticks}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--clip", default=DEFAULT_CLIP)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--warmup", type=float, default=20, help="seconds of analysis before the first sample")
    ap.add_argument("--threads", type=int)
    ap.add_argument("--engine", help="the inference engine (torch, onednn)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    if not os.path.isfile(args.clip):
        ap.error(f"{args.clip}: no such clip (give --clip or set OSTREL_TESTDATA)")

    room = Room(args.build, args.clip, args.threads, args.engine)
    proc = room.proc
    samples = []
    try:
        time.sleep(args.warmup)
        end = time.monotonic() + args.seconds
        while time.monotonic() < end and proc.poll() is None:
            samples.append(status(proc.pid))
            time.sleep(2)
    finally:
        room.stop()
    if not samples:
        print(f"room_memory: ostrel ended early (log: {room.log})")
        return 1
    cpu = (samples[-1]["cpu_s"] - samples[0]["cpu_s"]) / max(1e-9, 2 * (len(samples) - 1))
    med = lambda k: round(statistics.median(s[k] for s in samples), 1)  # noqa: E731
    print(json.dumps({"clip": os.path.basename(args.clip), "inference_threads": args.threads,
                      "engine": args.engine,
                      "samples": len(samples), "rss_mb": med("rss_mb"),
                      "rss_peak_mb": round(max(s["rss_mb"] for s in samples), 1),
                      "anon_mb": med("anon_mb"), "file_mb": med("file_mb"), "threads": med("threads"),
                      "cores_used": round(cpu, 2), "load": os.getloadavg()[0]}))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
