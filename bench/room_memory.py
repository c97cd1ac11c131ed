#!/usr/bin/python3
"""Resident memory of a running room: build/ostrel on a looping room clip
with the licence accepted, sampled every few seconds once the analysis
runs. Prints one JSON object: resident, anonymous and file-backed memory
(medians and peak over the samples, MB), the process's threads and its CPU
use, so that changes to the memory a room takes can be compared.

  bench/room_memory.py [--clip CLIP] [--seconds 60] [--threads N] [--engine NAME] [--precision P] [--build DIR]
                       [--breakdown]

--threads sets the device profile's inference_threads, --engine its
inference_engine, --precision its inference_precision (absent: the
profile's defaults). --breakdown adds where
the resident memory lies at the last sample (/proc/PID/smaps: anonymous
memory by kind of mapping, file-backed memory by file, MB). Runs one
room; start several to see them side by side.
"""
import argparse
import json
import os
import re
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


def breakdown(pid):
    """Resident MB of /proc/PID/smaps by mapping: anonymous memory as the
    main heap, glibc's arenas of the other threads, thread stacks, other
    anonymous mappings, and the anonymous pages of files (their data and
    relocations); file-backed memory by file."""
    anon, files = {}, {}
    maps = []
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                maps.append({"size": hi - lo, "perms": head[1], "name": head[5] if len(head) > 5 else "",
                             "lo": lo, "hi": hi, "rss": 0, "anon": 0})
            elif head[0] == "Rss:":
                maps[-1]["rss"] = int(head[1])
            elif head[0] == "Anonymous:":
                maps[-1]["anon"] = int(head[1])
    for i, m in enumerate(maps):
        prev = maps[i - 1] if i else None
        if m["name"].startswith("/"):
            key = os.path.basename(m["name"])
            if m["anon"]:
                anon["data of " + key] = anon.get("data of " + key, 0) + m["anon"]
            files[key] = files.get(key, 0) + m["rss"] - m["anon"]
            continue
        if m["name"] in ("[heap]", "[stack]"):
            kind = m["name"]
        elif m["name"]:
            kind = m["name"]
        elif m["lo"] % (64 << 20) == 0:
            kind = "malloc arenas"  # glibc's heaps of the other threads, aligned to their largest size
        elif prev and prev["perms"].startswith("---p") and prev["hi"] == m["lo"] and not prev["name"]:
            kind = "thread stacks"  # after its guard page
        else:
            kind = "other anonymous"
        anon[kind] = anon.get(kind, 0) + m["rss"]
    mb = lambda d: {k: round(v / 1024, 1) for k, v in sorted(d.items(), key=lambda kv: -kv[1]) if v >= 512}  # noqa: E731
    return {"anonymous": mb(anon), "file": mb(files)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--clip", default=DEFAULT_CLIP)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--warmup", type=float, default=20, help="seconds of analysis before the first sample")
    ap.add_argument("--threads", type=int)
    ap.add_argument("--engine", help="the inference engine (torch, onednn)")
    ap.add_argument("--precision", help="the inference precision (fp32, int8, bf16)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--breakdown", action="store_true", help="where the memory lies at the last sample")
    args = ap.parse_args()
    if not os.path.isfile(args.clip):
        ap.error(f"{args.clip}: no such clip (give --clip or set OSTREL_TESTDATA)")

    room = Room(args.build, args.clip, args.threads, args.engine, args.precision)
    proc = room.proc
    samples = []
    where = None
    try:
        time.sleep(args.warmup)
        end = time.monotonic() + args.seconds
        while time.monotonic() < end and proc.poll() is None:
            samples.append(status(proc.pid))
            if args.breakdown:
                where = breakdown(proc.pid)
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
                      "precision": args.precision,
                      "samples": len(samples), "rss_mb": med("rss_mb"),
                      "rss_peak_mb": round(max(s["rss_mb"] for s in samples), 1),
                      "anon_mb": med("anon_mb"), "file_mb": med("file_mb"), "threads": med("threads"),
                      "cores_used": round(cpu, 2), "load": os.getloadavg()[0],
                      **({"breakdown": where} if where else {})}))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
