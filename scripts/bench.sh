#!/usr/bin/env bash
# Benchmark suite: builds the release tree (build/release, no tests), runs
# ostrel_bench once and writes into out/bench/:
#   bench.json   Google Benchmark's full JSON output (for later comparison)
#   table.md     a short table: time per frame / sample / call, the vector
#                forms of the shift search against the scalar one, the DIS
#                frame against the arithmetic bound measured in the same run,
#                the projections against a plain memory read of the same bytes,
#                and an instruction profile of one DIS frame (with valgrind)
#   checkasm.txt every form of every kernel timed by ostrel_checkasm --bench
#   neon_mca.md  the NEON forms' cycle estimates per frame on a Cortex-A57
#                model (llvm-mca; there is no ARM hardware to time them on)
#   (both also appended to table.md)
# and prints the table. Extra arguments go to ostrel_bench, for example
#   scripts/bench.sh --benchmark_filter=DisFrame --benchmark_repetitions=5
# Environment: JOBS (build parallelism, default 4), BUILD_DIR, OUT_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD_DIR:-$ROOT/build/release}
OUT=${OUT_DIR:-$ROOT/out/bench}
JOBS=${JOBS:-4}

scripts/install_deps.sh
mkdir -p "$BUILD" "$OUT"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DOSTREL_BUILD_BENCHMARKS=ON >"$BUILD.configure.log" 2>&1 ||
  { cat "$BUILD.configure.log"; exit 1; }
cmake --build "$BUILD" -j"$JOBS" --target ostrel_bench ostrel_checkasm >"$BUILD.build.log" 2>&1 ||
  { grep -E -B2 -A6 'error' "$BUILD.build.log" | head -60; echo "build failed (see $BUILD.build.log)"; exit 1; }

BENCH=$BUILD/benchmarks/ostrel_bench
[ -x "$BENCH" ] || { echo "ostrel_bench was not built (Google Benchmark missing?)"; exit 1; }

echo "== running $BENCH (console output: $OUT/bench.txt)" >&2
"$BENCH" --benchmark_out="$OUT/bench.json" --benchmark_out_format=json "$@" >"$OUT/bench.txt" 2>&1 ||
  { tail -20 "$OUT/bench.txt"; exit 1; }

python3 - "$OUT/bench.json" >"$OUT/table.md" <<'PY'
import json, re, sys

doc = json.load(open(sys.argv[1]))
ctx = doc.get("context", {})
runs = [b for b in doc["benchmarks"] if b.get("run_type", "iteration") == "iteration"
        and not b.get("error_occurred")]
# With --benchmark_repetitions, keep the median of the repetitions.
aggs = {b["run_name"]: b for b in doc["benchmarks"] if b.get("aggregate_name") == "median"}
if aggs:
    seen, picked = set(), []
    for b in runs:
        name = b.get("run_name", b["name"])
        if name in seen:
            continue
        seen.add(name)
        picked.append(aggs.get(name, b))
    runs = picked

SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
def seconds(b):
    return b["real_time"] * SCALE[b.get("time_unit", "ns")]

def fmt_time(s):
    if s >= 1e-3: return f"{s * 1e3:.2f} ms"
    if s >= 1e-6: return f"{s * 1e6:.2f} us"
    return f"{s * 1e9:.1f} ns"

def find(pattern):
    return [b for b in runs if re.search(pattern, b["name"])]

out = []
w = out.append
w("# ostrel_bench")
w("")
w(f"{ctx.get('date', '')}, {ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz (as reported),"
  f" times are wall time per iteration (the \"{ctx.get('library_build_type', '?')}\" build type that Google Benchmark"
  f" reports is its own library's, not the code measured, which is built Release).")
w("")

clock = find(r"^BM_CoreClock")
hz = clock[0]["clock_hz"] if clock else None
peak = find(r"^BM_AbsDiffPeakAvx2")
peak_rate = peak[0]["diffs_per_s"] if peak else None
if hz:
    w(f"Core clock measured by a dependent add chain: {hz / 1e9:.2f} GHz.")
if peak_rate:
    w(f"Peak rate of the shift search's instruction mix (AVX2, data in L1): "
      f"{peak_rate / 1e9:.1f} G absolute differences/s"
      + (f" = {peak_rate / hz:.2f} per cycle." if hz else "."))
w("")

# ---- DIS frames: forms against scalar, and against the arithmetic bound ----
sys.path.insert(0, "scripts")
from neon_mca import search_diffs  # absolute differences of one frame's shift searches

dis = find(r"^BM_DisFrame")
if dis:
    w("## DIS frame (whole per-frame call), per form of the shift search")
    w("")
    w("| projections | form | time/frame | vs scalar | abs diffs/frame | G diffs/s | bound (peak mix) | frame / bound |")
    w("|---|---|---|---|---|---|---|---|")
    for b in dis:
        label = b.get("label", "")
        m = re.match(r"(\d+)x(\d+) r(\d+)(?:/(\d+))?", label)
        form = re.search(r"form=(\w+)", label)
        t = seconds(b)
        if m:
            cols, rows, rx = int(m[1]), int(m[2]), int(m[3])
            ry = int(m[4]) if m[4] else rx
            n = search_diffs(cols, rows, rx, ry)
            rate = n / t / 1e9
            bound = n / peak_rate if peak_rate else None
            size = f"{cols}x{rows} r{rx}/{ry}"
        else:
            n, rate, bound, size = None, None, None, label
        w(f"| {size} | {form[1] if form else '?'} | {fmt_time(t)} | {b.get('vs_scalar', float('nan')):.1f}x | "
          f"{n if n else '-'} | {rate:.1f} | " if n else f"| {size} | ? | {fmt_time(t)} | - | - | - | ")
        if n:
            out[-1] += (f"{fmt_time(bound)} | {t / bound:.2f}x |" if bound else "- | - |")
        else:
            out[-1] += "- | - |"
    w("")
    w("vs scalar: the scalar form's frame time over this form's (same run). Bound: the frame's")
    w("absolute differences at the peak rate above; frame / bound is how far the whole frame is from it.")
    w("")

# ---- Projections against a memory read of the same bytes ----
proj = [b for b in runs if "bytes_per_second" in b and not re.search(r"^BM_(CoreClock|AbsDiff)", b["name"])]
if proj:
    def size_key(b):
        m = re.search(r"(4K|2160p|1080p|720p|\d+x\d+)", b["name"] + " " + b.get("label", ""))
        # A window layout is its own group: its read covers the window only.
        win = re.search(r"window \d+x\d+ bin \d+", b.get("label", ""))
        where = "frames from memory" if "FromMemory" in b["name"] else "one plane, cached"
        return f"{m[1] if m else b['name']}{' ' + win[0] if win else ''}, {where}"
    def is_read(b):
        return re.search(r"read", b["name"], re.I) is not None
    groups = {}
    for b in proj:
        groups.setdefault(size_key(b), []).append(b)
    w("## Projections of a luma plane (caller library) against a plain memory read of the same bytes")
    w("")
    w("Each projections run against the plain read of the same bytes in the same setting: one plane")
    w("read again and again (it stays in cache), and frames taken in turn from a set three times the")
    w("last-level cache (each comes from main memory, as a camera's frames do).")
    w("")
    w("| frame | benchmark | time/frame | GB/s | vs memory read |")
    w("|---|---|---|---|---|")
    for key, bs in groups.items():
        base = next((b for b in bs if is_read(b)), None)
        for b in bs:
            gbs = b["bytes_per_second"] / 1e9
            ratio = f"{b['bytes_per_second'] / base['bytes_per_second'] * 100:.0f}%" if base and b is not base else "-"
            w(f"| {key} | {b['name']} {b.get('label', '')} | {fmt_time(seconds(b))} | {gbs:.1f} | {ratio} |")
    w("")

# ---- Everything else: per sample / per call ----
rest = [b for b in runs if not re.search(r"^BM_(DisFrame|CoreClock|AbsDiffPeak)", b["name"]) and b not in proj]
if rest:
    w("## Per-sample and per-call paths")
    w("")
    w("| benchmark | time/call | note |")
    w("|---|---|---|")
    for b in rest:
        note = b.get("label", "")
        extra = [f"{k}={b[k]:.3g}" for k in ("diffs_per_s", "items_per_second", "vs_road", "vs_dis") if k in b]
        w(f"| {b['name']} | {fmt_time(seconds(b))} | {' '.join([note] + extra).strip()} |")
    w("")
print("\n".join(out))
PY

# Every form of every kernel, checked and then timed by the harness on this
# machine, and the NEON forms' cycle estimates beside them.
"$BUILD/tests/checkasm/ostrel_checkasm" --bench >"$OUT/checkasm.txt" 2>&1 ||
  { tail -20 "$OUT/checkasm.txt"; exit 1; }
{ echo "## Kernel forms, timed by ostrel_checkasm --bench (best of 5 rounds)"; echo
  grep -E '^\|' "$OUT/checkasm.txt"; echo; grep -E '^vs read' "$OUT/checkasm.txt"; echo; } >>"$OUT/table.md"
if command -v llvm-mca-14 >/dev/null && command -v arm-linux-gnueabihf-g++ >/dev/null; then
  python3 scripts/neon_mca.py >"$OUT/neon_mca.md"
  cat "$OUT/neon_mca.md" >>"$OUT/table.md"
fi

# Where the time of one DIS frame goes: an instruction profile of the
# per-frame call at the largest projections (1344x1024, ranges 128), by
# callgrind (hardware counters are often unavailable in virtual machines).
# Two runs, of 2 and 22 frames, so that the difference is exactly 20 measured
# frames. Skipped without valgrind or with BENCH_PROFILE=0.
if [ "${BENCH_PROFILE:-1}" != 0 ] && command -v valgrind >/dev/null; then
  PBUILD=$BUILD-profile
  cmake -S "$ROOT" -B "$PBUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOSTREL_BUILD_TOOLS=OFF \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g" >"$PBUILD.configure.log" 2>&1 &&
  cmake --build "$PBUILD" -j"$JOBS" --target profile_dis_frame >"$PBUILD.build.log" 2>&1 ||
    { echo "profile build failed (see $PBUILD.build.log)"; exit 1; }
  for n in 2 22; do
    valgrind --tool=callgrind --callgrind-out-file="$OUT/callgrind.$n.out" \
      --toggle-collect=dis_stabilize_frame_with_1d_proj "$PBUILD/benchmarks/profile_dis_frame" $n \
      >"$OUT/profile.$n.log" 2>&1
    callgrind_annotate "$OUT/callgrind.$n.out" >"$OUT/callgrind.$n.txt"
  done
  python3 - "$OUT/callgrind.2.txt" "$OUT/callgrind.22.txt" "$OUT/profile.22.log" >>"$OUT/table.md" <<'PY'
import re, sys
def self_cost(path):
    cost = {}
    for line in open(path):
        m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+\S*?:(.+?)(?: \[.*\])?$", line)
        if not m or "PROGRAM TOTALS" in line:
            continue
        fn = re.sub(r"\(.*", "", m[2]).replace("ostrel::", "")
        cost[fn] = cost.get(fn, 0) + int(m[1].replace(",", ""))
    return cost
a, b = self_cost(sys.argv[1]), self_cost(sys.argv[2])
form = re.search(r"form=(\w+)", open(sys.argv[3]).read())
per = {f: (b.get(f, 0) - a.get(f, 0)) / 20 for f in b}
total = sum(per.values())
print("## Where a DIS frame's instructions go (1344x1024 projections, ranges 128)")
print("")
print(f"callgrind, instructions per frame (self cost), shift search form {form[1] if form else '?'}:"
      f" {total:,.0f} in all.")
print("")
print("| function | instructions/frame | share |")
print("|---|---|---|")
for f, v in sorted(per.items(), key=lambda kv: -kv[1]):
    if v >= 0.001 * total:
        print(f"| {f} | {v:,.0f} | {100 * v / total:.1f}% |")
print("")
PY
fi

cat "$OUT/table.md"
echo "== wrote $OUT/bench.json and $OUT/table.md" >&2
