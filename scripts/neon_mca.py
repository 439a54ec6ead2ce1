#!/usr/bin/env python3
"""Cycle estimates per frame of the NEON kernels on a Cortex-A57 model.

No ARM hardware is at hand, so the NEON forms cannot be timed. Instead each
kernel's source is cross-compiled to assembly with the release flags of the
armhf build, the kernel's main inner loop is taken from it (the single-block
loop of the function with the most NEON loads: the four-row path), and
llvm-mca's Cortex-A57 model gives the cycles of one iteration in a steady
state. Times the iterations one frame needs, that is the kernel's cycle
estimate per frame. The model sees the core alone: no cache misses, no memory
bandwidth, no loop set-up, so the figures are a lower bound that compares the
kernels with each other and with the plain read of the same bytes.

Usage: scripts/neon_mca.py [--cxx arm-linux-gnueabihf-g++] [--mca llvm-mca-14]
Prints a Markdown section.
"""
import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FLAGS = ["-O3", "-DNDEBUG", "-march=armv7-a", "-mfpu=neon", "-mfloat-abi=hard",
         "-ffp-contract=off", "-fno-fast-math", "-fno-exceptions", "-fno-rtti",
         "-fno-strict-aliasing", "-std=c++17", "-S", "-o", "-"]
SOURCES = {
    "pipeline/projections/proj_neon.cpp": ["pipeline/projections"],
    "lib/dis/sad_neon.cpp": ["lib", "include"],
    "pipeline/motion/tile_sad_neon.cpp": ["pipeline/motion"],
}
CLOCK_GHZ = 2.0  # for the microsecond column only


def search_diffs(cols, rows, rx, ry):
    """Absolute differences of one DIS frame's twelve shift searches (bench.sh uses it too)."""
    d = 4 if rows > 288 or cols > 352 else 2
    total = 0
    for n, r in ((cols, rx), (rows, ry)):
        wlen = n // d
        q = wlen // 4
        total += (2 * wlen + 4 * q) * (2 * r + 1)
    return total


def ceil_div(a, b):
    return (a + b - 1) // b


def tile_search_iterations(cols=960, rows=540, tiles_x=8, tiles_y=6, rng=90, step=4, reach=5):
    """Whole-block iterations (4 offsets x 8 differences) of the image motion's
    tile searches in one frame: per tile axis a coarse search over the range
    in steps of `step` entries and two fine ones of 2 reach + 1 shifts (the
    1080p defaults: 960x540 entries, 8x6 tiles, range 90)."""
    coarse = 2 * ceil_div(rng, step) + 1
    total = 0
    for n, tiles, others in ((cols, tiles_x, tiles_y), (rows, tiles_y, tiles_x)):
        length = n // tiles
        total += others * tiles * ((coarse // 4) * ((length // step) // 8) +
                                   2 * ((2 * reach + 1) // 4) * (length // 8))
    return total


# kernel function, frame, what one iteration covers, iterations per frame.
CASES = [
    ("proj_pairs_neon", "720p, bin 2", "4 rows x 16 bytes", (720 // 4) * (1280 // 16)),
    ("proj_pairs_neon", "1080p, bin 2", "4 rows x 16 bytes", (1080 // 4) * (1920 // 16)),
    ("proj_pairs_neon", "4K, bin 4", "4 rows x 16 bytes", (2160 // 4) * (3840 // 16)),
    ("proj_columns_neon", "1344x1024 window, bin 1", "4 rows x 16 bytes", (1024 // 4) * (1344 // 16)),
    ("proj_flush_neon", "1080p, bin 2", "8 accumulators", ceil_div(1080, 128) * (960 // 8)),
    ("proj_read_neon", "1080p", "64 bytes", 1080 * (1920 // 64)),
    ("proj_read_neon", "1344x1024 window", "64 bytes", 1024 * (1344 // 64)),
    # Four offsets per pass: 16 differences per iteration (the odd offset
    # left over from 2r + 1 takes its own loop, a 1/257 share, not counted).
    ("dis_sad_kernel_neon", "DIS frame, 1344x1024 projections, ranges 128", "4 offsets x 4 differences",
     search_diffs(1344, 1024, 128, 128) // 16),
    # The image motion's searches of 96 tile axes at 1080p; its projections
    # are the pairs kernel's 1080p row above.
    ("tile_sad_neon", "image motion, 1080p: 8x6 tiles, range 90", "4 offsets x 8 differences",
     tile_search_iterations()),
    # Its signals: the central differences of 6 column bands of 960 entries
    # and 8 row bands of 540 (the two ends of each are scalar).
    ("tile_signal_neon", "image motion, 1080p: 6 x 960 + 8 x 540 entries", "8 differences",
     (6 * 958 + 8 * 538) // 8),
    # The local minima of the 96 coarse searches' 47 sums.
    ("tile_minima_neon", "image motion, 1080p: 96 searches of 47 sums", "4 sums", 96 * (47 // 4)),
    # The session's one pass at 1080p: the window's 1344x1024 pixels go to
    # the columns kernel (the row above), the rest of the frame to the pairs
    # kernel; the pairs are flushed once per run of rows (14 runs: six bands
    # of 180 rows cut at the window's rows 28 and 1052, at most 128 rows a
    # run), the window's columns once per band, into its sums and the band's
    # pairs.
    ("proj_pairs_neon", "one pass, 1080p: the frame outside the 1344x1024 window", "4 rows x 16 bytes",
     (1920 * 1080 - 1344 * 1024) // 64),
    ("proj_flush_neon", "one pass, 1080p: 14 runs of rows", "8 accumulators", 14 * (960 // 8)),
    ("proj_flush_pairs_neon", "one pass, 1080p: 6 bands of the window", "8 columns", 6 * (1344 // 8)),
]


def functions(asm):
    """{function name: [lines]} from GNU assembler output."""
    out, name = {}, None
    for line in asm.splitlines():
        m = re.match(r"^([A-Za-z_][\w.$]*):", line)
        if m and not m[1].startswith(".L"):
            name = m[1]
            out[name] = []
        elif name:
            out[name].append(line)
    return out


def main_loop(lines):
    """The single-block loop (label ... branch back to it) with most NEON loads."""
    best, best_loads = None, -1
    for i, line in enumerate(lines):
        m = re.match(r"^(\.L\w+):", line)
        if not m:
            continue
        body = []
        for nxt in lines[i + 1:]:
            if re.match(r"^\.L\w+:", nxt):
                body = None
                break
            if re.match(r"^\s+\.", nxt):  # directives
                continue
            body.append(nxt)
            if re.match(rf"^\s+b\w*\s+{re.escape(m[1])}\s*$", nxt):
                break
        else:
            body = None
        if not body or not re.match(rf"^\s+b\w*\s+{re.escape(m[1])}", body[-1]):
            continue
        loads = sum(1 for b in body if re.match(r"^\s+vld1", b))
        if loads > best_loads:
            best, best_loads = body, loads
    return best


def mca_cycles(mca, body, iterations=200):
    res = subprocess.run([mca, "-mtriple=armv7a-linux-gnueabihf", "-mcpu=cortex-a57",
                          f"-iterations={iterations}"], input="\n".join(body) + "\n",
                         capture_output=True, text=True, check=True)
    total = int(re.search(r"Total Cycles:\s+(\d+)", res.stdout)[1])
    return total / iterations


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cxx", default="arm-linux-gnueabihf-g++")
    ap.add_argument("--mca", default="llvm-mca-14")
    args = ap.parse_args()

    loops = {}
    for src, incs in SOURCES.items():
        cmd = [args.cxx] + FLAGS + [f"-I{os.path.join(ROOT, d)}" for d in incs] + [os.path.join(ROOT, src)]
        asm = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
        for fn, lines in functions(asm).items():
            for kernel, *_ in CASES:
                if kernel in fn and kernel not in loops:
                    loop = main_loop(lines)
                    if loop:
                        loops[kernel] = loop

    print("## NEON kernels: cycle estimates on a Cortex-A57 model")
    print("")
    print(f"llvm-mca (`{args.mca} -mtriple=armv7a-linux-gnueabihf -mcpu=cortex-a57`) over each kernel's")
    print("main inner loop as the armhf release build compiles it, times the iterations of one frame.")
    print("The model has no caches or memory: a lower bound for comparing kernels, not a measurement.")
    print("")
    print(f"| kernel | frame | one iteration | instructions | cycles/iteration | iterations/frame | cycles/frame | us/frame at {CLOCK_GHZ:.1f} GHz |")
    print("|---|---|---|---|---|---|---|---|")
    per_frame = {}
    for kernel, frame, unit, iters in CASES:
        body = loops.get(kernel)
        if not body:
            print(f"| {kernel} | {frame} | {unit} | - | loop not found | {iters} | - | - |")
            continue
        cyc = mca_cycles(args.mca, body)
        total = cyc * iters
        per_frame[(kernel, frame)] = total
        print(f"| {kernel} | {frame} | {unit} | {len(body)} | {cyc:.2f} | {iters:,} | {total:,.0f} | "
              f"{total / (CLOCK_GHZ * 1e3):.1f} |")
    print("")
    pairs = per_frame.get(("proj_pairs_neon", "1080p, bin 2"))
    flush = per_frame.get(("proj_flush_neon", "1080p, bin 2"), 0)
    read = per_frame.get(("proj_read_neon", "1080p"))
    cols = per_frame.get(("proj_columns_neon", "1344x1024 window, bin 1"))
    read_w = per_frame.get(("proj_read_neon", "1344x1024 window"))
    if pairs and read:
        print(f"1080p projections (pairs + flush) against the plain read of the same bytes on this model: "
              f"{100 * read / (pairs + flush):.0f}%.")
    if cols and read_w:
        print(f"Full-resolution 1344x1024 window (columns kernel) against its read: {100 * read_w / cols:.0f}%.")
    tile = per_frame.get(("tile_sad_neon", "image motion, 1080p: 8x6 tiles, range 90"))
    dis = per_frame.get(("dis_sad_kernel_neon", "DIS frame, 1344x1024 projections, ranges 128"))
    signal = per_frame.get(("tile_signal_neon", "image motion, 1080p: 6 x 960 + 8 x 540 entries"), 0)
    signal += per_frame.get(("tile_minima_neon", "image motion, 1080p: 96 searches of 47 sums"), 0)
    if pairs and tile and cols and dis:
        motion, road = pairs + flush + signal + tile, cols + dis
        print(f"Image motion at 1080p on its own (pairs + flush + signals + minima + tile search): {motion:,.0f} cycles "
              f"a frame against the image road's kernels (1344x1024 columns + DIS search) {road:,.0f}: "
              f"{motion / road:.2f}x (kernels only; the fit and the rest of both are scalar code outside "
              f"the model).")
    outside = per_frame.get(("proj_pairs_neon", "one pass, 1080p: the frame outside the 1344x1024 window"))
    runs = per_frame.get(("proj_flush_neon", "one pass, 1080p: 14 runs of rows"), 0)
    pairing = per_frame.get(("proj_flush_pairs_neon", "one pass, 1080p: 6 bands of the window"), 0)
    if outside and tile and cols and dis:
        one_pass = cols + outside + runs + pairing
        session = one_pass + dis + signal + tile
        print(f"The session's image road with the tiles at 1080p, one pass for both (the window's columns, "
              f"pairs elsewhere, the flushes) {one_pass:,.0f} + DIS search + signals + minima + tile search: "
              f"{session:,.0f} cycles a frame against the road alone {road:,.0f}: {session / road:.2f}x "
              f"(kernels only, as above).")
    print("")


if __name__ == "__main__":
    sys.exit(main())
