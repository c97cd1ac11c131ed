#!/usr/bin/python3
"""How many rooms fit on this machine: 1, 2, ... rooms, one build/ostrel
process each on a looping room clip, run side by side; a count fits when
every complete cycle of every room took at most the 500 ms period
(ostrel_cycle_duration_seconds from each room's /metrics, over a window
after a warm-up) and no cycle failed. Prints one JSON line a count and the
largest count that fits.

  bench/rooms_per_machine.py [--max 8] [--start 1] [--step 1] [--seconds 60] [--warmup 30]
                             [--threads N] [--engine NAME] [--precision P] [--clip CLIP]
                             [--build DIR]

Run it on a machine nothing else loads: other work takes the cores the rooms
would have.
"""
import argparse
import json
import os
import subprocess
import time

from room_process import DEFAULT_CLIP, ROOT, Room

PERIOD_S = 0.5
HIST = "ostrel_cycle_duration_seconds"


def cycles(m):
    """(complete cycles, of them within the period, incomplete cycles)."""
    total = m.get((HIST + "_count", ""), 0)
    within = m.get((HIST + "_bucket", f'le="{PERIOD_S}"'), 0)
    failed = m.get(("ostrel_cycles_incomplete_total", ""), 0)
    return total, within, failed


def measure(n, args):
    rooms = [Room(args.build, args.clip, args.threads, args.engine, args.precision) for _ in range(n)]
    try:
        time.sleep(args.warmup)
        dead = [r.work for r in rooms if r.proc.poll() is not None]
        if dead:
            return {"rooms": n, "error": f"a room ended early (logs in {dead})"}
        before = [cycles(r.metrics()) for r in rooms]
        load0 = os.getloadavg()[0]
        time.sleep(args.seconds)
        after = [cycles(r.metrics()) for r in rooms]
        done = [a[0] - b[0] for a, b in zip(after, before)]
        late = [(a[0] - a[1]) - (b[0] - b[1]) for a, b in zip(after, before)]
        failed = [a[2] - b[2] for a, b in zip(after, before)]
        # Cycles of 500 ms: a room that keeps up makes about seconds / period.
        expected = args.seconds / PERIOD_S
        fits = all(l == 0 for l in late) and all(f == 0 for f in failed) and min(done) >= 0.8 * expected
        return {"rooms": n, "fits": fits, "cycles_min": min(done), "cycles_expected": expected,
                "late_cycles": sum(late), "failed_cycles": sum(failed),
                "load": round((load0 + os.getloadavg()[0]) / 2, 1)}
    finally:
        for r in rooms:
            r.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--max", type=int, default=8)
    ap.add_argument("--start", type=int, default=1)
    ap.add_argument("--step", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--warmup", type=float, default=30)
    ap.add_argument("--threads", type=int)
    ap.add_argument("--engine", help="the inference engine (torch, onednn)")
    ap.add_argument("--precision", help="the inference precision (fp32, int8, bf16)")
    ap.add_argument("--clip", default=DEFAULT_CLIP)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    if not os.path.isfile(args.clip):
        ap.error(f"{args.clip}: no such clip (give --clip or set OSTREL_TESTDATA)")
    cpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    model = next((l.split(":", 1)[1].strip() for l in cpu.splitlines() if l.startswith("Model name")), "?")
    print(json.dumps({"cpu": model, "cpus": os.cpu_count(), "engine": args.engine,
                      "precision": args.precision, "threads": args.threads}))
    best = 0
    for n in range(args.start, args.max + 1, args.step):
        result = measure(n, args)
        print(json.dumps(result), flush=True)
        if not result.get("fits"):
            break
        best = n
    print(json.dumps({"rooms_that_fit": best}))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
