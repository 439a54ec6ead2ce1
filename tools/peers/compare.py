#!/usr/bin/env python3
"""Side-by-side comparison of motion estimators on the demo's synthetic clips.

Driven by scripts/compare_peers.sh (which installs the peers and builds the
programs); standard library only. For each clip size:

1. render the demo's shaky clip with its true per-frame displacement
   (ostrel-stab demo), and decode it ONCE into raw frames (timed on its own:
   the decode cost is reported separately and excluded from every figure
   below);
2. time the motion estimation of every estimator on those same decoded frames,
   in interleaved repetitions (each repetition runs every estimator once), one
   thread each:
     ours        projections of the luma plane + the DIS (peer_ours), timed
                 inside the program on frames held in memory
     phasecorr   OpenCV's phaseCorrelate of consecutive grey frames
                 (peer_phasecorr), timed the same way
     vidstab     FFmpeg's vidstabdetect, deshake: FFmpeg's deshake, both fed
                 the raw YUV frames through the rawvideo demuxer; their time is
                 the wall time of the ffmpeg run minus that of the same run
                 with the null filter in the same repetition (reading the raw
                 frames, process start), divided by the frame count;
3. the per-frame time of a peer is the median over the repetitions, and its
   ratio to ours the median of the per-repetition ratios (pair by pair);
4. errors against the truth: the displacement of the picture from frame k-1 to
   k, as each estimator reports it (ours: the DIS's accepted measurement,
   negated; vidstab: the global motion vidstabtransform derives from
   vidstabdetect's local fields, written by its debug option; deshake: the
   "Ori x/y" columns of its log; phasecorr: the shift it returns);
5. ITF of the stabilised output (evaluate's measure: the PSNR of the
   consecutive frames' pooled squared differences) over the output window
   that our margins leave, for ours, vidstabtransform and deshake, with the
   input's ITF over the same (centred) window beside it.

Then the stabilised outputs, compared at one crop (the window our margins
leave, 0.64 of the area at 10 % per side), on the demo's first clip and on
real footage (every clip of the shared recordings that has video, when they
are there, and every --clip): ours along the library's path, the causal
planner and the planner with a 15- and a 30-frame look-ahead (ostrel-stab
stabilize); vid.stab two-pass (vidstabdetect, then vidstabtransform with
smoothing 10 and 30, no zoom, black borders); deshake; OpenCV's videostab two-pass and a feature-tracking
stabiliser with a +-15-frame average (peer_videostab). Every peer's output is
cut to the same centred window and every output is encoded the same way
(H.264, libx264 veryfast, CRF 18, as ostrel-stab writes), every frame of the
source kept as it is (no rate conversion). Each is graded by `ostrel-stab
evaluate`, whose measures this script only reads back: residual shake (RMS of
the content's frame-to-frame displacement by phase correlation), jitter (that
displacement less its centred 15-frame average), both with x and y combined as
sqrt(x^2 + y^2), the stability score (lower of x and y), ITF, and the
cropping ratio (the written file's area over the clip's).

Last, whole runs on each demo clip: the wall time of `ostrel-stab stabilize`
(planner and library path) against FFmpeg decoding, cropping and encoding
the same clip to the same window with the same encoder settings.
"""
import argparse
import json
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def run(cmd, cwd=None, env=None, capture=True):
    r = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE if capture else None,
                       stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        log("command failed: " + " ".join(cmd))
        log(r.stderr[-3000:])
        sys.exit(1)
    return r


def machine():
    info = {"platform": platform.platform()}
    try:
        out = subprocess.run(["lscpu"], stdout=subprocess.PIPE, text=True).stdout
        for key in ("Model name", "CPU(s)", "Thread(s) per core", "Core(s) per socket",
                    "L2 cache", "L3 cache"):
            m = re.search(r"^%s:\s*(.+)$" % re.escape(key), out, re.M)
            if m:
                info[key] = m.group(1).strip()
    except OSError:
        pass
    ff = subprocess.run(["ffmpeg", "-hide_banner", "-version"], stdout=subprocess.PIPE, text=True)
    info["ffmpeg"] = ff.stdout.splitlines()[0] if ff.stdout else "?"
    return info


# ---------------------------------------------------------------- the clip --

def read_truth(path):
    """Per frame, the picture's displacement from the previous frame (x, y)."""
    rows = list(csv_rows(path))
    if not rows:
        sys.exit(f"{path}: no rows")
    keys = rows[0].keys()
    def col(*names):
        for n in names:
            if n in keys:
                return n
        return None
    # The demo writes the camera's displacement; the picture moves the other
    # way. Accept either, by column name.
    pic_x, pic_y = col("picture_dx", "content_dx"), col("picture_dy", "content_dy")
    cam_x, cam_y = col("true_dx", "cam_dx", "dx"), col("true_dy", "cam_dy", "dy")
    truth = []
    for r in rows:
        if pic_x and pic_y:
            truth.append((float(r[pic_x]), float(r[pic_y])))
        elif cam_x and cam_y:
            truth.append((-float(r[cam_x]), -float(r[cam_y])))
        else:
            sys.exit(f"{path}: no displacement columns in {list(keys)}")
    return truth


def csv_rows(path):
    with open(path) as f:
        lines = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    head = [h.strip() for h in lines[0].split(",")]
    for l in lines[1:]:
        cells = [c.strip() for c in l.split(",")]
        yield dict(zip(head, cells))


def split_luma(yuv, grey, w, h):
    """Copies the luma planes of a raw yuv420p file into a raw grey file."""
    frame = w * h + 2 * ((w + 1) // 2) * ((h + 1) // 2)
    n = 0
    with open(yuv, "rb") as fi, open(grey, "wb") as fo:
        while True:
            b = fi.read(frame)
            if len(b) < frame:
                break
            fo.write(b[: w * h])
            n += 1
    return n


# ------------------------------------------------------------- estimators --

def ffmpeg_cmd(clip, w, h, vf, out_args):
    return ["ffmpeg", "-hide_banner", "-nostdin", "-benchmark", "-threads", "1",
            "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", f"{w}x{h}", "-r", "30", "-i", clip,
            "-filter_threads", "1", "-vf", vf] + out_args


def ffmpeg_rtime(cmd, cwd, env):
    r = run(cmd, cwd=cwd, env=env)
    m = re.search(r"rtime=([0-9.]+)s", r.stderr)
    if not m:
        sys.exit("no -benchmark line from: " + " ".join(cmd))
    return float(m.group(1))


def vidstab_motion(path, frames):
    """Global motions from vidstabtransform's debug file: one line per frame
    (frame 0 first), columns extra? x y alpha zoom ..., the transform that
    undoes the camera's motion; the picture moved by -(x, y)."""
    rows = []
    with open(path) as f:
        for l in f:
            if l.startswith("#") or not l.strip():
                continue
            c = l.split()
            rows.append((-float(c[1]), -float(c[2])))
    if len(rows) != frames:
        log(f"{path}: {len(rows)} motions for {frames} frames")
    return rows


def deshake_motion(path):
    """deshake's log: a header line, then per frame (frame 0 first) the
    measured ("Ori") motion, that of the camera; the picture moved by -(x, y)."""
    rows = []
    for r in csv_rows(path):
        rows.append((-float(r["Ori x"]), -float(r["Ori y"])))
    return rows


def table_motion(path):
    return [(float(r["dx"]), float(r["dy"])) for r in csv_rows(path)]


def errors(est, truth):
    n = min(len(est), len(truth))
    abs_err, within = [], 0
    for k in range(1, n):
        ex, ey = abs(est[k][0] - truth[k][0]), abs(est[k][1] - truth[k][1])
        abs_err += [ex, ey]
        within += ex <= 1.0 and ey <= 1.0
    frames = n - 1
    return {"frames": frames, "mae_px": sum(abs_err) / len(abs_err) if abs_err else None,
            "within_1px": within / frames if frames else None,
            "max_px": max(abs_err) if abs_err else None}


# ------------------------------------------------- stabilised outputs --

ENCODE = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p"]
PATH_NAMES = [("input", "input (centred window)"), ("ours_library", "ours: library's path"),
              ("ours_planner", "ours: planner, causal"),
              ("ours_lookahead15", "ours: planner, look-ahead 15"),
              ("ours_lookahead", "ours: planner, look-ahead 30"),
              ("vidstab10", "vid.stab two-pass, smoothing 10"),
              ("vidstab30", "vid.stab two-pass, smoothing 30"), ("deshake", "deshake"),
              ("videostab", "OpenCV videostab two-pass"),
              ("track15", "feature tracking, +-15-frame average")]
# ostrel-stab stabilize's options for each of our outputs.
OURS = [("ours_library", ["--path", "library"]), ("ours_planner", []),
        ("ours_lookahead15", ["--lookahead", "15"]), ("ours_lookahead", ["--lookahead", "30"])]
# Every decode keeps the source's frames as they are: no frame dropped or
# repeated to a constant rate (hand-held phone clips often have a variable
# one), so every output holds the clip's frames and nothing else.
PASSTHROUGH = ["-fps_mode", "passthrough"]


def probe(path):
    r = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
             "stream=width,height,r_frame_rate", "-of", "csv=p=0", path])
    w, h, rate = r.stdout.strip().splitlines()[0].split(",")[:3]
    num, _, den = rate.partition("/")
    return int(w), int(h), float(num) / float(den or 1)


def parse_evaluate(text):
    """Per column of evaluate's table: size, shake, jitter (x, y), stability
    score and ITF. Every figure is evaluate's (the measures' one home is
    tools/analysis/src/metrics.cpp); this only reads them back."""
    rows = [l for l in text.splitlines() if l.startswith("|")]
    cells = lambda l: [c.strip() for c in l.strip().strip("|").split("|")][1:]
    num = lambda c: None if c == "-" else float(c)
    pair = lambda c: tuple(num(v.strip()) for v in c.split("/"))
    found = {}
    for l in rows:
        for key, start, parse in (("size", "| frames, size", lambda c: tuple(int(v) for v in c.split(", ")[1].split("x"))),
                                  ("shake", "| residual shake", pair), ("jitter", "| jitter", pair),
                                  ("stability", "| stability score", num), ("itf", "| inter-frame PSNR", num)):
            if l.startswith(start):
                found[key] = [parse(c) for c in cells(l)]
    missing = {"size", "shake", "jitter", "stability", "itf"} - set(found)
    if missing:
        sys.exit(f"no {', '.join(sorted(missing))} row in evaluate's table:\n" + text)
    return found


def norm(pair):
    """sqrt(x^2 + y^2) of a per-axis figure; None when either is missing."""
    return None if None in pair else math.hypot(*pair)


def stabilised_outputs(a, name, clip, work, env1):
    """Every stabiliser's output of one clip at our crop, graded alike."""
    os.makedirs(work, exist_ok=True)
    w, h, fps = probe(clip)
    mx, my = int(w * a.margin / 100), int(h * a.margin / 100)
    ww, wh = w - 2 * mx, h - 2 * my
    cut = f"crop={ww}:{wh}:{mx}:{my}"
    rate = ["-r", f"{fps:.6f}"]
    f = lambda n: os.path.join(work, n + ".mp4")
    log(f"== {name}: {w}x{h} at {fps:.3f} fps, stabilised outputs at {ww}x{wh}")
    ff = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"]
    run(ff + ["-i", clip] + PASSTHROUGH + ["-vf", cut] + ENCODE + [f("input")])
    for key, extra in OURS:
        run([a.tool, "stabilize", clip, "-o", f(key), "--margin", str(a.margin), "--quiet"] + extra)
    trf = os.path.join(work, "transforms.trf")
    run(ff + ["-i", clip] + PASSTHROUGH + ["-vf", f"vidstabdetect=result={trf}", "-f", "null", "-"], env=env1)
    for s in (10, 30):
        run(ff + ["-i", clip] + PASSTHROUGH
            + ["-vf", f"vidstabtransform=input={trf}:smoothing={s}:optzoom=0:crop=black,{cut}"]
            + ENCODE + [f(f"vidstab{s}")], env=env1)
    run(ff + ["-i", clip] + PASSTHROUGH + ["-vf", f"deshake={a.deshake},{cut}"] + ENCODE + [f("deshake")],
        env=env1)
    pvs = os.path.join(a.bin, "peer_videostab")
    have = ["input"] + [k for k, _ in OURS] + ["vidstab10", "vidstab30", "deshake"]
    if os.path.exists(pvs):
        grey = os.path.join(work, "clip.y")
        run(ff + ["-i", clip] + PASSTHROUGH + ["-f", "rawvideo", "-pix_fmt", "gray", grey])
        for mode, key in (("videostab", "videostab"), ("track", "track15")):
            raw = os.path.join(work, key + ".y")
            run([pvs, mode, grey, str(w), str(h), str(mx), str(my), str(ww), str(wh), raw])
            run(ff + ["-f", "rawvideo", "-pix_fmt", "gray", "-s", f"{ww}x{wh}"] + rate + ["-i", raw]
                + ENCODE + [f(key)])
            os.remove(raw)
        os.remove(grey)
        have += ["videostab", "track15"]
    out = run([a.tool, "evaluate", "--quiet"] + [f(k) for k in have]).stdout
    ev = parse_evaluate(out)
    res = {"clip": name, "path": clip, "size": f"{w}x{h}", "window": [ww, wh], "margin_px": [mx, my],
           "fps": fps, "outputs": {}}
    for i, key in enumerate(have):
        ow, oh = ev["size"][i]
        (sx, sy), (jx, jy) = ev["shake"][i], ev["jitter"][i]
        res["outputs"][key] = {"shake_x": sx, "shake_y": sy, "shake": norm((sx, sy)),
                               "jitter_x": jx, "jitter_y": jy, "jitter": norm((jx, jy)),
                               "stability": ev["stability"][i], "itf_db": ev["itf"][i],
                               # The written file's area over the clip's.
                               "cropping_ratio": ow * oh / (w * h)}
    return res


def whole_run_times(a, clip, work, reps):
    """Wall time of `ostrel-stab stabilize` (the causal planner, and the
    library's path) against FFmpeg decoding, cropping and encoding the same
    clip to the same window with the same encoder settings; interleaved
    repetitions, medians."""
    w, h, _ = probe(clip)
    mx, my = int(w * a.margin / 100), int(h * a.margin / 100)
    out = os.path.join(work, "timed.mp4")
    cmds = {"stabilize": [a.tool, "stabilize", clip, "-o", out, "--margin", str(a.margin), "--quiet"],
            "stabilize_library": [a.tool, "stabilize", clip, "-o", out, "--margin", str(a.margin),
                                  "--path", "library", "--quiet"],
            "ffmpeg_crop_encode": ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                   "-i", clip, "-vf", f"crop={w - 2 * mx}:{h - 2 * my}:{mx}:{my}"]
                                  + ENCODE + ["-g", "60", out]}
    times = {k: [] for k in cmds}
    for _ in range(reps):
        for k, c in cmds.items():
            t0 = time.monotonic()
            run(c)
            times[k].append(time.monotonic() - t0)
    os.remove(out)
    med = {k: statistics.median(v) for k, v in times.items()}
    return {"clip": clip, "size": f"{w}x{h}", "seconds": med, "runs": times,
            "ratio_stabilize_to_ffmpeg": med["stabilize"] / med["ffmpeg_crop_encode"]}


def render_paths_table(results):
    """Per clip, one row per stabiliser: shake, jitter, stability score, ITF
    and cropping ratio of its written file; for ours, the jitter against
    vid.stab's default two-pass run and OpenCV's videostab."""
    names = dict(PATH_NAMES)
    f2 = lambda v: "-" if v is None else f"{v:.2f}"
    f3 = lambda v: "-" if v is None else f"{v:.3f}"
    out = ["Stabilised outputs at one crop, graded from the written files by `ostrel-stab evaluate` "
           "(phase correlation). RMS and jitter in px, each sqrt(x^2 + y^2) of the per-axis figures, "
           "x / y in brackets; jitter: the frame-to-frame motion less its centred 15-frame average; "
           "stability score: the share of the camera path's energy in its 5 lowest frequencies above DC, "
           "the lower of x and y; ITF in dB; cropping ratio: the file's area over the clip's.", ""]
    out.append("| clip | stabiliser | RMS px | jitter px | stability | ITF dB | cropping ratio | "
               "jitter / vid.stab (10), / videostab |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|")
    for r in results:
        o = r["outputs"]
        clip = f"{r['clip']} ({r['size']}, crop {r['window'][0]}x{r['window'][1]})"
        for k, _ in PATH_NAMES:
            if k not in o:
                continue
            v = o[k]
            ratio = ""
            if k.startswith("ours") and v["jitter"] is not None:
                parts = [f"{v['jitter'] / o[p]['jitter']:.2f}x" if o.get(p, {}).get("jitter") else "-"
                         for p in ("vidstab10", "videostab")]
                ratio = ", ".join(parts)
            out.append(f"| {clip} | {names[k]} | {f2(v['shake'])} ({f2(v['shake_x'])} / {f2(v['shake_y'])}) | "
                       f"{f2(v['jitter'])} ({f2(v['jitter_x'])} / {f2(v['jitter_y'])}) | {f3(v['stability'])} | "
                       f"{f2(v['itf_db'])} | {v['cropping_ratio']:.3f} | {ratio} |")
            clip = ""
    return "\n".join(out)


def render_jitter_summary(results):
    """One row per clip: the jitter of every output side by side."""
    keys = [k for k, _ in PATH_NAMES if any(k in r["outputs"] for r in results)]
    names = dict(PATH_NAMES)
    out = ["Jitter of every output (px, sqrt(x^2 + y^2)) / stability score:", "",
           "| clip | " + " | ".join(names[k] for k in keys) + " |", "|---|" + "---:|" * len(keys)]
    for r in results:
        o = r["outputs"]
        cell = lambda k: ("-" if k not in o or o[k]["jitter"] is None
                          else f"{o[k]['jitter']:.2f} / {o[k]['stability']:.2f}"
                          if o[k]["stability"] is not None else f"{o[k]['jitter']:.2f} / -")
        out.append(f"| {r['clip']} | " + " | ".join(cell(k) for k in keys) + " |")
    return "\n".join(out)


# ------------------------------------------------------------------- main --

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="folder with peer_ours and peer_phasecorr")
    ap.add_argument("--tool", required=True, help="the ostrel-stab executable")
    ap.add_argument("--out", required=True)
    ap.add_argument("--sizes", default="640x360,1280x720,1920x1080")
    ap.add_argument("--frames", type=int, default=120)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--margin", type=float, default=10.0, help="our margin per side, percent")
    ap.add_argument("--deshake", default="rx=32:ry=32",
                    help="deshake options (the default search of 16 misses the clips' jolts)")
    ap.add_argument("--vidstab", default="", help="vidstabdetect options beyond result=")
    ap.add_argument("--keep", action="store_true", help="keep the raw frames")
    ap.add_argument("--clip", action="append", default=[],
                    help="real footage to compare stabilised outputs on (repeatable)")
    ap.add_argument("--no-outputs", action="store_true",
                    help="skip the comparison of stabilised outputs")
    a = ap.parse_args()

    tool = a.tool
    ours_bin = os.path.join(a.bin, "peer_ours")
    pc_bin = os.path.join(a.bin, "peer_phasecorr")
    have_pc = os.path.exists(pc_bin)
    env1 = dict(os.environ, OMP_NUM_THREADS="1")
    os.makedirs(a.out, exist_ok=True)
    result = {"machine": machine(), "frames": a.frames, "reps": a.reps, "margin_pct": a.margin,
              "deshake_options": a.deshake, "vidstab_options": a.vidstab, "clips": []}

    for size in a.sizes.split(","):
        w, h = (int(v) for v in size.split("x"))
        work = os.path.join(a.out, size)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        log(f"== {size}: rendering {a.frames} frames")
        demo_dir = os.path.join(work, "demo")
        run([tool, "demo", "--size", size, "--frames", str(a.frames), "--out", demo_dir,
             "--quiet"] + DEMO_EXTRA)
        truth = read_truth(os.path.join(demo_dir, DEMO_TRUTH))
        clip_yuv, clip_y = os.path.join(work, "clip.yuv"), os.path.join(work, "clip.y")
        t0 = time.monotonic()
        run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-threads", "1",
             "-i", os.path.join(demo_dir, DEMO_INPUT), "-f", "rawvideo", "-pix_fmt", "yuv420p",
             "-y", clip_yuv])
        decode_s = time.monotonic() - t0
        frames = split_luma(clip_yuv, clip_y, w, h)
        if frames != len(truth):
            log(f"{size}: {frames} decoded frames, {len(truth)} truth rows")

        times = {k: [] for k in ("ours", "ours_projections", "phasecorr", "vidstab", "deshake",
                                 "ffmpeg_null")}
        ratios = {k: [] for k in ("phasecorr", "vidstab", "deshake")}
        null_out = ["-f", "null", "-"]
        for rep in range(a.reps):
            log(f"   repetition {rep + 1}/{a.reps}")
            o = json.loads(run([ours_bin, "estimate", clip_y, str(w), str(h), "1", str(a.margin),
                                os.path.join(work, "ours.csv")]).stdout)
            ours_s = o["seconds_per_frame"][0]
            times["ours"].append(ours_s)
            times["ours_projections"].append(o["projections_seconds_per_frame"][0])
            if have_pc:
                p = json.loads(run([pc_bin, clip_y, str(w), str(h), "1",
                                    os.path.join(work, "phasecorr.csv")]).stdout)
                times["phasecorr"].append(p["seconds_per_frame"][0])
                ratios["phasecorr"].append(p["seconds_per_frame"][0] / ours_s)
            base = ffmpeg_rtime(ffmpeg_cmd(clip_yuv, w, h, "null", null_out), work, env1)
            times["ffmpeg_null"].append(base / frames)
            vs = ffmpeg_rtime(ffmpeg_cmd(clip_yuv, w, h,
                                         "vidstabdetect=result=transforms.trf"
                                         + (":" + a.vidstab if a.vidstab else ""), null_out),
                              work, env1)
            ds = ffmpeg_rtime(ffmpeg_cmd(clip_yuv, w, h, "deshake=" + a.deshake, null_out),
                              work, env1)
            for name, t in (("vidstab", vs), ("deshake", ds)):
                per = (t - base) / frames
                times[name].append(per)
                ratios[name].append(per / ours_s)

        # Outputs, once, untimed: the stabilised frames and the motion logs.
        log("   stabilised outputs")
        run(ffmpeg_cmd(clip_yuv, w, h,
                       "vidstabtransform=input=transforms.trf:debug=1:optzoom=0:crop=black,"
                       "format=gray", ["-f", "rawvideo", "-y", "vidstab.y"]), cwd=work, env=env1)
        run(ffmpeg_cmd(clip_yuv, w, h, f"deshake={a.deshake}:filename=deshake.log,format=gray",
                       ["-f", "rawvideo", "-y", "deshake.y"]), cwd=work, env=env1)

        mx, my = o["margin"]
        ww, wh = o["window"]
        def itf(raw):
            return json.loads(run([ours_bin, "itf", os.path.join(work, raw), str(w), str(h),
                                   str(mx), str(my), str(ww), str(wh)]).stdout)["itf"]

        est = {"ours": table_motion(os.path.join(work, "ours.csv")),
               "vidstab": vidstab_motion(os.path.join(work, "global_motions.trf"), frames),
               "deshake": deshake_motion(os.path.join(work, "deshake.log"))}
        if have_pc:
            est["phasecorr"] = table_motion(os.path.join(work, "phasecorr.csv"))
        itfs = {"input": o["itf_in"], "ours": o["itf_out"], "vidstab": itf("vidstab.y"),
                "deshake": itf("deshake.y"), "phasecorr": None}

        clip = {"size": size, "frames": frames, "decode_ms_per_frame": 1e3 * decode_s / frames,
                "ffmpeg_null_ms_per_frame": 1e3 * statistics.median(times["ffmpeg_null"]),
                "ours_layout": {"bin": o["bin"], "cols": o["cols"], "rows": o["rows"],
                                "simd": o["simd"], "margin_px": o["margin"],
                                "window_px": o["window"]},
                "itf_input_db": itfs["input"], "estimators": {}}
        for name in ("ours", "vidstab", "deshake", "phasecorr"):
            if name not in est:
                continue
            e = {"ms_per_frame": 1e3 * statistics.median(times[name]),
                 "ms_per_frame_runs": [1e3 * t for t in times[name]],
                 "ratio_to_ours": statistics.median(ratios[name]) if name != "ours" else 1.0,
                 "itf_db": itfs[name]}
            if name == "ours":
                e["projections_ms_per_frame"] = 1e3 * statistics.median(times["ours_projections"])
            e.update(errors(est[name], truth))
            clip["estimators"][name] = e
        result["clips"].append(clip)
        if not a.keep:
            for raw in ("clip.yuv", "clip.y", "vidstab.y", "deshake.y"):
                try:
                    os.remove(os.path.join(work, raw))
                except OSError:
                    pass

    result["stabilised_outputs"] = []
    if not a.no_outputs:
        first = a.sizes.split(",")[0]
        result["stabilised_outputs"].append(stabilised_outputs(
            a, f"demo {first}", os.path.join(a.out, first, "demo", DEMO_INPUT),
            os.path.join(a.out, "outputs", "demo-" + first), env1))
        result["whole_run"] = []
        for size in a.sizes.split(","):
            log(f"== {size}: whole stabilize run against ffmpeg crop + encode")
            result["whole_run"].append(whole_run_times(
                a, os.path.join(a.out, size, "demo", DEMO_INPUT), os.path.join(a.out, size), a.reps))
        for clip in a.clip:
            if not os.path.exists(clip):
                log(f"{clip}: not there, skipped")
                continue
            base = os.path.splitext(os.path.basename(clip))[0]
            result["stabilised_outputs"].append(stabilised_outputs(
                a, base, clip, os.path.join(a.out, "outputs", base), env1))

    with open(os.path.join(a.out, "results.json"), "w") as f:
        json.dump(result, f, indent=2)
    table = render_table(result)
    if result["stabilised_outputs"]:
        table += ("\n\n" + render_paths_table(result["stabilised_outputs"]) + "\n\n"
                  + render_jitter_summary(result["stabilised_outputs"]))
    if result.get("whole_run"):
        table += ("\n\nWhole runs on the demo's clips (wall time, median of interleaved repetitions; "
                  "same window, libx264 veryfast CRF 18, GOP 60):\n\n"
                  "| clip | ostrel-stab stabilize (planner) s | --path library s | "
                  "ffmpeg decode + crop + encode s | stabilize / ffmpeg |\n|---|---:|---:|---:|---:|\n")
        for r in result["whole_run"]:
            t = r["seconds"]
            table += (f"| {r['size']} | {t['stabilize']:.3f} | {t['stabilize_library']:.3f} | "
                      f"{t['ffmpeg_crop_encode']:.3f} | {r['ratio_stabilize_to_ffmpeg']:.2f} |\n")
    with open(os.path.join(a.out, "table.md"), "w") as f:
        f.write(table + "\n")
    print(table)


NAMES = {"ours": "ours (projections + DIS)", "vidstab": "vidstabdetect",
         "deshake": "deshake", "phasecorr": "OpenCV phaseCorrelate"}


def render_table(r):
    m = r["machine"]
    out = [f"Machine: {m.get('Model name', '?')}, {m.get('CPU(s)', '?')} CPUs; {m.get('ffmpeg', '')}.",
           f"{r['frames']} frames per clip, median of {r['reps']} interleaved repetitions, one thread"
           f" per estimator; decoding excluded (measured apart).", ""]
    out.append("| clip | estimator | ms/frame | x ours | MAE px | within 1 px | max err px | ITF dB |")
    out.append("|---|---|---|---|---|---|---|---|")
    for c in r["clips"]:
        for name, e in c["estimators"].items():
            itf = f"{e['itf_db']:.2f}" if e["itf_db"] is not None else "-"
            out.append(f"| {c['size']} | {NAMES[name]} | {e['ms_per_frame']:.3f} | "
                       f"{e['ratio_to_ours']:.0f}x | {e['mae_px']:.3f} | {100 * e['within_1px']:.1f}% | "
                       f"{e['max_px']:.1f} | {itf} |")
        out.append(f"| {c['size']} | input (no stabilisation) | | | | | | {c['itf_input_db']:.2f} |")
    out.append("")
    out.append("| clip | our layout | our projections ms/frame | decode ms/frame (excluded) | "
               "ffmpeg raw read ms/frame (subtracted) |")
    out.append("|---|---|---|---|---|")
    for c in r["clips"]:
        l = c["ours_layout"]
        out.append(f"| {c['size']} | {l['cols']}x{l['rows']} entries (bin {l['bin']}, {l['simd']}), "
                   f"margins {l['margin_px'][0]},{l['margin_px'][1]} px | "
                   f"{c['estimators']['ours']['projections_ms_per_frame']:.3f} | "
                   f"{c['decode_ms_per_frame']:.2f} | {c['ffmpeg_null_ms_per_frame']:.3f} |")
    return "\n".join(out)


# How the demo is asked for its clip and where it leaves it.
DEMO_EXTRA = []
DEMO_INPUT = "input.mp4"
DEMO_TRUTH = "truth.csv"

if __name__ == "__main__":
    main()
