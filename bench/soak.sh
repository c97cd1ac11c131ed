#!/usr/bin/env bash
# Soak: a long replay under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer, with the resident memory sampled all along.
# Run on demand (not part of the tests):
#
#   bench/soak.sh                       3000 cycles of S4_Fall_02 in S4-640x480
#   CYCLES=600 bench/soak.sh            a shorter run
#   bench/soak.sh --verdict OUT         judge the run kept in OUT again
#
# Steps: configure and build ostrel-replay with OSTREL_SANITIZE=ON in $BUILD
# (a build of its own, RelWithDebInfo), make the models available, write a
# device profile for the replay with $THREADS inference threads, replay the
# clip with the last frame held so that the run makes $CYCLES analysis
# cycles (one per 500 ms of video time), sample VmRSS, CPU time and the load
# of the machine every $EVERY seconds into $OUT/rss.csv, and print a verdict:
# exit code 0 when the replay finished all cycles with exit code 0, no
# sanitizer error, no leak but the known one-offs of system libraries
# (bench/soak.lsan.supp, at most 64 KB in all), and a resident memory that
# does not grow after warm-up (see "Memory" below). A sanitizer report
# makes the replay exit with code 23.
#
# Variables: BUILD (/tmp/ob-soak), OUT ($BUILD/soak), CYCLES (3000),
# CLIP (S4_Fall_02.mp4 of the room recordings), ROOM (tests/rooms/S4-640x480.json),
# THREADS (4), JOBS (8, build jobs), EVERY (5 s), SKIP_BUILD (1: use the
# binary as it is), GROWTH_MB (16) and GROWTH_PCT (2), the allowed growth.
#
# Memory: the cycle of each sample is estimated from the CPU time of the
# process up to the end of the last cycle (the cycles of a held frame cost
# the same; start-up takes the CPU time of a few cycles, counted as
# cycles). Warm-up is the first 10 % of the cycles. Under AddressSanitizer
# the RSS swings by some 50 MB from one sample to the next (large buffers
# are mapped and unmapped every cycle), so the verdict compares means: the
# mean RSS over cycles 40..50 % against the mean over the last 10 %, and
# fails when it grew by more than GROWTH_MB and by more than GROWTH_PCT
# percent.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-/tmp/ob-soak}
OUT=${OUT:-$BUILD/soak}
CYCLES_GIVEN=${CYCLES:-}
CYCLES=${CYCLES:-3000}
TESTDATA=${OSTREL_TESTDATA:-$ROOT/../shared/testdata}
CLIP=${CLIP:-$TESTDATA/rooms/S4_Fall_02.mp4}
ROOM=${ROOM:-$ROOT/tests/rooms/S4-640x480.json}
THREADS=${THREADS:-4}
JOBS=${JOBS:-8}
EVERY=${EVERY:-5}
GROWTH_MB=${GROWTH_MB:-16}
GROWTH_PCT=${GROWTH_PCT:-2}
SUPP=$ROOT/bench/soak.lsan.supp

say() { echo "soak: $*" >&2; }

# The verdict on a run directory (see the top of the file).
verdict() {
  python3 - "$1" "$2" "$GROWTH_MB" "$GROWTH_PCT" <<'EOF'
import csv, glob, os, re, sys
out, growth_mb, growth_pct = sys.argv[1], float(sys.argv[3]), float(sys.argv[4])
def read(name, default=''):
    p = os.path.join(out, name)
    return open(p, errors='replace').read() if os.path.exists(p) else default
ok = True
err = read('stderr.log')
rc = int(read('rc', '-1').strip() or -1)
times = read('times').split()
took = int(times[1]) - int(times[0]) if len(times) == 2 else -1
m = re.search(r'ostrel-replay: (\d+) cycles over', err)
ran = int(m.group(1)) if m else 0
want = int(sys.argv[2]) if sys.argv[2] else ran
print(f"replay exit code {rc}, {ran} cycles of {want}, {took} s")
if rc not in (0, 23) or ran < want or ran == 0:
    ok = False

# Sanitizer reports: errors, leaks, and leaks that are known one-offs of
# system libraries (the same as bench/soak.lsan.supp, plus GLib's quark
# block as the fast unwinder shows it: exactly malloc <- g_malloc, 16384 B).
reports = sorted(glob.glob(os.path.join(out, 'asan.*')) + glob.glob(os.path.join(out, 'ubsan.*')))
errors, unknown, known_bytes, known = 0, [], 0, []
texts = err
for r in reports:
    text = open(r, errors='replace').read()
    texts += text
    errors += len(re.findall(r'ERROR: AddressSanitizer|runtime error:', text))
    for block in re.split(r'\n(?=(?:Direct|Indirect) leak of )', text):
        lm = re.match(r'(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object', block)
        if not lm:
            continue
        frames = [l for l in block.splitlines() if re.match(r'\s+#\d+ ', l)]
        size, count = int(lm.group(2)), int(lm.group(3))
        quark = (len(frames) == 2 and 'g_malloc' in frames[1] and 'libglib-2.0' in frames[1]
                 and size == 16384 and count == 1)
        if quark or any('libfontconfig.so.1' in f or '_dl_init' in f for f in frames):
            known_bytes += size
            what = ('GLib quark block' if quark or any('_dl_init' in f for f in frames) else 'fontconfig')
            known.append(f"{lm.group(1).lower()} {size} B in {count} ({what})")
        else:
            unknown.append("\n".join([block.splitlines()[0]] + frames[:16]))
for s in re.findall(r'^\s*(\d+)\s+(\d+)\s+(?:leak:)?(\S+)\s*$', "".join(
        t.split('Suppressions used:', 1)[1].split('-----', 1)[0] for t in re.split(r'(?=Suppressions used:)', texts)
        if t.startswith('Suppressions used:')), re.M):
    known_bytes += int(s[1])
    known.append(f"suppressed {s[1]} B in {s[0]} (leak:{s[2]})")
print(f"sanitizer errors {errors}, unknown leaks {len(unknown)}, known one-offs {known_bytes} B"
      + (": " + "; ".join(known) if known else ""))
for u in unknown:
    print("LEAK " + u)
if errors or re.search(r'ERROR: AddressSanitizer|runtime error:', err):
    ok = False
    for r in reports:
        print("".join(open(r, errors='replace').readlines()[:80]))
if unknown or known_bytes > 64 * 1024:
    ok = False

# Resident memory by cycle.
rows = list(csv.DictReader(open(os.path.join(out, 'rss.csv'))))
run = [r for r in rows if r['cycles_done'] == '0']
if len(run) >= 4 and ran:
    c1 = float(run[-1]['cpu_s'])
    def cycle_of(r):
        return round(ran * float(r['cpu_s']) / c1) if c1 > 0 else 0
    def rss_at(c):
        best = min(run, key=lambda r: abs(cycle_of(r) - c))
        return int(best['rss_kb']) / 1024, cycle_of(best)
    with open(os.path.join(out, 'rss_by_cycle.csv'), 'w') as f:
        f.write('cycle,elapsed_s,rss_mb,load1\n')
        for r in run:
            f.write(f"{cycle_of(r)},{r['elapsed_s']},{int(r['rss_kb']) / 1024:.1f},{r['load1']}\n")
    marks = [max(1, ran // 10), ran // 2, ran]
    at = [rss_at(c) for c in marks]
    print("RSS " + ", ".join(f"{mb:.1f} MB at cycle ~{c}" for mb, c in at) +
          f"; peak {max(int(r['rss_kb']) for r in rows) / 1024:.1f} MB")
    for lo, hi in ((ran // 10, ran // 2), (ran // 2, ran)):
        part = [(cycle_of(r), int(r['rss_kb']) / 1024) for r in run if lo <= cycle_of(r) <= hi]
        if len(part) >= 2:
            n = len(part); mx = sum(c for c, _ in part) / n; my = sum(v for _, v in part) / n
            den = sum((c - mx) ** 2 for c, _ in part)
            slope = sum((c - mx) * (v - my) for c, v in part) / den if den else 0.0
            vals = [v for _, v in part]
            print(f"RSS over cycles {lo}..{hi}: mean {my:.1f} MB, {min(vals):.1f} .. {max(vals):.1f} MB, "
                  f"trend {slope * 1024:+.2f} KB per cycle ({len(part)} samples)")
    def mean_between(lo, hi):
        vals = [int(r['rss_kb']) / 1024 for r in run if lo <= cycle_of(r) <= hi]
        return sum(vals) / len(vals) if vals else None
    mid, end = mean_between(ran * 0.4, ran * 0.5), mean_between(ran * 0.9, ran)
    if mid is None or end is None:
        print("too few samples to compare the middle and the end of the run")
        ok = False
    else:
        grew = end - mid
        print(f"mean RSS over cycles {int(ran * 0.4)}..{ran // 2}: {mid:.1f} MB, over the last 10 %: {end:.1f} MB "
              f"({grew:+.1f} MB)")
        if grew > growth_mb and grew > mid * growth_pct / 100:
            print(f"RSS grew by {grew:.1f} MB over the second half")
            ok = False
else:
    print("too few samples during the cycles to judge the resident memory")
    ok = False
loads = [float(r['load1']) for r in rows]
if loads:
    print(f"machine load (1 min) during the run: {min(loads):.1f} .. {max(loads):.1f}, mean {sum(loads) / len(loads):.1f}")
print("VERDICT: " + ("PASS" if ok else "FAIL"))
sys.exit(0 if ok else 1)
EOF
}

if [ "${1:-}" = --verdict ]; then
  [ -d "${2:-}" ] || { say "usage: $0 --verdict OUT"; exit 2; }
  verdict "$2" "$CYCLES_GIVEN"
  exit
fi

# ---- build ----------------------------------------------------------------------
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  say "building ostrel-replay with sanitizers in $BUILD (-j$JOBS)"
  if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DOSTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  ninja -C "$BUILD" -j"$JOBS" ostrel-replay >/dev/null
  BUILD=$BUILD ROOT=$ROOT bash "$ROOT/deps/steps/10-models.sh"
fi
BIN=$BUILD/ostrel-replay
[ -x "$BIN" ] || { say "no $BIN"; exit 1; }
grep -q 'OSTREL_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt" || { say "$BUILD is not a sanitizer build"; exit 1; }

# ---- the run ----------------------------------------------------------------------
rm -rf "$OUT"
mkdir -p "$OUT"

# Length of the clip in seconds: the longest track duration in the MP4 headers.
DURATION=$(python3 - "$CLIP" <<'EOF'
import struct, sys
data = open(sys.argv[1], 'rb').read()
best = 0.0
for tag in (b'mvhd', b'mdhd'):
    i = data.find(tag)
    while i >= 0:
        if data[i + 4] == 1:
            scale, dur = struct.unpack('>IQ', data[i + 24:i + 36])
        else:
            scale, dur = struct.unpack('>II', data[i + 16:i + 24])
        if scale:
            best = max(best, dur / scale)
        i = data.find(tag, i + 4)
print(f"{best:.3f}")
EOF
)
# Cycles run at 0, 0.5, ... s up to the end of the clip and the hold: a
# quarter of a cycle beyond the last wanted cycle absorbs small differences
# between the header and the decoder's own length.
HOLD=$(python3 -c "print(f'{max(0.0, ($CYCLES - 1) * 0.5 + 0.25 - $DURATION):.3f}')")

# The replay's own camera (docs/rooms.md) with a fixed number of inference
# threads; the replay replaces the video, state directory and broker.
cat > "$OUT/profile.json" <<EOF
{
  "product_name": "CX-D210-LE",
  "focal_length_um": 4950,
  "streams": [
    {"resolution": "1920x1080"},
    {"resolution": "1280x720"},
    {"resolution": "800x450"},
    {"resolution": "640x480"}
  ],
  "package_dir": "$BUILD/package",
  "state_dir": "$OUT/state",
  "inference_threads": $THREADS
}
EOF

export CAM_DEVICE_PROFILE=$OUT/profile.json
# STACKS=full unwinds every allocation with the debug information, which
# names the callers inside libraries built without frame pointers (GLib,
# fontconfig) but makes the run several times slower: for short runs that
# look into a leak report.
UNWIND=
[ "${STACKS:-}" = full ] && UNWIND=:fast_unwind_on_malloc=0:malloc_context_size=40
export ASAN_OPTIONS=detect_leaks=1:exitcode=23:log_path=$OUT/asan$UNWIND
export LSAN_OPTIONS=suppressions=$SUPP:print_suppressions=1
export UBSAN_OPTIONS=log_path=$OUT/ubsan:print_stacktrace=1

say "clip $(basename "$CLIP") ($DURATION s), hold $HOLD s, $CYCLES cycles, $THREADS inference threads"
say "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
START=$(date +%s)
"$BIN" "$CLIP" --settings "$ROOM" --hold-last "$HOLD" --events "$OUT/events.jsonl" \
  >"$OUT/stdout.log" 2>"$OUT/stderr.log" &
PID=$!
echo "$PID" > "$OUT/pid"

# Sampler: time since start, VmRSS, CPU time of the process, load, and
# whether the cycles are over (the replay's closing line in its log).
TICKS=$(getconf CLK_TCK)
echo "elapsed_s,rss_kb,cpu_s,load1,cycles_done" > "$OUT/rss.csv"
while kill -0 "$PID" 2>/dev/null; do
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$PID/status" 2>/dev/null || true)
  stat=$(cat "/proc/$PID/stat" 2>/dev/null || true)
  [ -n "$rss" ] && [ -n "$stat" ] || break
  cpu=$(echo "${stat##*) }" | awk -v t="$TICKS" '{printf "%.1f", ($12 + $13) / t}')
  done_=0
  grep -q 'cycles over' "$OUT/stderr.log" && done_=1
  echo "$(( $(date +%s) - START )),$rss,$cpu,$(cut -d' ' -f1 /proc/loadavg),$done_" >> "$OUT/rss.csv"
  sleep "$EVERY"
done
set +e
wait "$PID"
RC=$?
set -e
END=$(date +%s)
echo "$RC" > "$OUT/rc"
echo "$START $END" > "$OUT/times"

# ---- verdict ----------------------------------------------------------------------
verdict "$OUT" "$CYCLES"
