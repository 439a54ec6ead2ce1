"""The Python module ostrel against the tool: the windows of a clip are the
crop_x, crop_y that ``ostrel-stab stabilize --csv`` writes for it, with its
tiles' measurement, the fit of
``ostrel.calibrate`` is the file ``ostrel-stab calibrate`` writes; frames of any
layout, and errors with the library's message."""

import csv
import json
import os
import subprocess
from fractions import Fraction

import numpy as np
import pytest

import ostrel

TOOL = os.environ.get("OSTREL_STAB_EXE", "")
DEMO = os.environ.get("OSTREL_DEMO_DIR", "")
# The recordings beside the checkout, or where OSTREL_SHARED_DATA says.
SHARED = os.environ.get("OSTREL_SHARED_DATA") or os.environ.get("OSTREL_SHARED_DATA_DEFAULT", "")
SHAKY = os.path.join(SHARED, "shaky-clip", "small-shaky-5.avi") if SHARED else ""


def decode_luma(path, width, height, tmp_path):
    """The clip's luma planes, decoded as the tool decodes them (FFmpeg's
    decoders, through GStreamer's libav elements)."""
    raw = tmp_path / "luma.raw"
    subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={path}", "!", "decodebin", "!",
                    "videoconvert", "!", "video/x-raw,format=GRAY8", "!", "filesink",
                    f"location={raw}"], check=True)
    return np.fromfile(raw, np.uint8).reshape(-1, height, width)


def tool_csv(clip, args, tmp_path):
    """The rows of ostrel-stab stabilize --csv for the clip."""
    out = tmp_path / "tool"
    out.mkdir(exist_ok=True)
    subprocess.run([TOOL, "stabilize", clip, "-o", str(out / "out.mp4"), "--csv", str(out / "frames.csv"),
                    "-q", *args], check=True)
    with open(out / "frames.csv", newline="") as f:
        return list(csv.DictReader(f))


def gyro_log(path):
    log = np.loadtxt(path, delimiter=",", skiprows=1)
    t = log[:, 0].astype(np.int64)
    d = np.sort(np.diff(t))
    return t, log[:, 1:4], float(d[len(d) // 2])  # the tool's median period


def on_the_resamplers_grid(q16, room):
    """A Q16 corner as the tool's crop takes it (its crop_x_subpixel): within
    the margins' room, rounded to 1/64 pixel, halves up."""
    q = min(max(q16, 0), room << 16)
    return "%.6g" % (((q + 512) >> 10) / 64)


TILES_COLUMNS = ["tiles_status", "tiles_motion_x", "tiles_motion_y", "tiles_roll_rad", "tiles_zoom",
                 "tiles_confidence"]


def tiles_columns(window):
    """A window's tiles' measurement as the tool's CSV writes it: 6
    significant digits, empty where the window has None."""
    d = window.as_dict()
    # The properties are what as_dict holds.
    assert all(d[k] == getattr(window, k) for k in d if k.startswith("tiles_"))
    cell = lambda v: "" if v is None else str(v) if isinstance(v, int) else "%.6g" % v
    mx, my = d["tiles_motion"] or (None, None)
    return [cell(v) for v in (d["tiles_status"], mx, my, d["tiles_roll"], d["tiles_zoom"],
                              d["tiles_confidence"])]


def assert_tiles_are_the_tools(windows, rows):
    assert [tiles_columns(w) for w in windows] == [[r[c] for c in TILES_COLUMNS] for r in rows]


def run(stab, frames, times, gyro=None):
    """Every window of a clip; samples fed as the tool feeds a log: up to the
    first one at or past each frame's time, before the frame."""
    out, i = [], 0
    for frame, t in zip(frames, times):
        if gyro is not None:
            gt, rates = gyro
            while not stab.gyro_reached(t):
                if i == len(gt):
                    stab.gyro_end()
                    break
                stab.push_gyro(int(gt[i]), rates[i])
                i += 1
        out += stab.push_frame(frame, t)
    if gyro is not None:
        stab.gyro_end()
    return out + stab.drain()


need_shaky = pytest.mark.skipif(not SHAKY or not os.path.exists(SHAKY),
                                reason="shared recording absent: ../shared/data/shaky-clip/small-shaky-5.avi")


@pytest.fixture(scope="module")
def shaky(tmp_path_factory):
    return decode_luma(SHAKY, 320, 180, tmp_path_factory.mktemp("shaky"))


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    return decode_luma(os.path.join(DEMO, "input.mp4"), 320, 180, tmp_path_factory.mktemp("demo"))


@need_shaky
@pytest.mark.parametrize("args, kwargs", [
    ([], {}),
    (["--lookahead", "30"], {"lookahead": 30}),
    (["--path", "library"], {"path": "library"}),
    (["--margin", "7", "--smooth", "16"], {"margin": 0.07, "smooth": 16}),
    (["--margin-px", "24,10"], {"margin_px": (24, 10)}),
    (["--whole-pixel-motion"], {"whole_pixel_motion": True}),
    (["--image-motion", "dis", "--lookahead", "15"], {"image_motion": "dis", "lookahead": 15}),
], ids=["defaults", "lookahead", "library", "margin", "margin_px", "whole_pixel_motion", "image_motion_dis"])
def test_windows_are_the_tools(shaky, tmp_path, args, kwargs):
    rows = tool_csv(SHAKY, args, tmp_path)
    times = [int(r["t_us"]) for r in rows]
    with ostrel.Stabilizer(320, 180, **kwargs) as s:
        windows = run(s, shaky, times)
    assert len(windows) == len(rows) == len(shaky)
    assert [(w.frame, w.x, w.y) for w in windows] == \
        [(int(r["frame"]), int(r["crop_x"]), int(r["crop_y"])) for r in rows]
    # The library's own offset is the DIS's on the image road.
    assert [w.library_offset for w in windows] == \
        [(int(r["dis_offset_x"]), int(r["dis_offset_y"])) for r in rows]
    assert [bool(w.flags & ostrel.REMEASURED) for w in windows] == [r["dis_refused"] == "1" for r in rows]
    # The tiles run unless the DIS's motion is asked for, and measure the
    # clip's frames but the first.
    assert_tiles_are_the_tools(windows, rows)
    tiles = kwargs.get("image_motion", "tiles") == "tiles"
    assert [(w.tiles_status, w.tiles_status_text) for w in windows[:2]] == \
        ([(ostrel.MOTION_FIRST_FRAME, "no previous frame"), (ostrel.MOTION_MEASURED, "measured")]
         if tiles else [(None, None)] * 2)
    # Along the planner the tool resamples at the window's fraction.
    if kwargs.get("path") != "library":
        mx, my = s.margins
        assert [(on_the_resamplers_grid(w.x_q16, 2 * mx), on_the_resamplers_grid(w.y_q16, 2 * my))
                for w in windows] == [(r["crop_x_subpixel"], r["crop_y_subpixel"]) for r in rows]


@pytest.mark.parametrize("args, kwargs", [
    (["--calibration", "@device.json"], {"mode": "both", "calibration": "@device.json"}),
    (["--gyro-axes", "y,-x", "--gyro-offset-ms", "1.5", "--mode", "eis", "--lookahead", "8"],
     {"mode": "gyro", "gyro_axes": "y,-x", "gyro_offset_ms": 1.5, "lookahead": 8}),
], ids=["both_calibration_file", "gyro_axes_offset"])
def test_gyro_windows_are_the_tools(demo, tmp_path, args, kwargs):
    at = lambda v: os.path.join(DEMO, v[1:]) if isinstance(v, str) and v.startswith("@") else v
    log = os.path.join(DEMO, "gyro.csv")
    rows = tool_csv(os.path.join(DEMO, "input.mp4"), ["--gyro", log] + [at(a) for a in args], tmp_path)
    gt, rates, period = gyro_log(log)
    kwargs = {k: at(v) for k, v in kwargs.items()}
    with ostrel.Stabilizer(320, 180, gyro_period_us=period, **kwargs) as s:
        windows = run(s, demo, [int(r["t_us"]) for r in rows], (gt, rates))
    assert [(w.frame, w.x, w.y) for w in windows] == \
        [(int(r["frame"]), int(r["crop_x"]), int(r["crop_y"])) for r in rows]
    assert all(w.flags & ostrel.GYRO_ROAD for w in windows)
    # Beside the gyro the tiles run where the image road does.
    assert_tiles_are_the_tools(windows, rows)


def test_calibrate_is_the_tools(demo, tmp_path):
    rows = tool_csv(os.path.join(DEMO, "input.mp4"), [], tmp_path)
    gt, rates, _ = gyro_log(os.path.join(DEMO, "gyro.csv"))
    fit = ostrel.calibrate(demo, [int(r["t_us"]) for r in rows], gt, rates, frame_rate=Fraction(30, 1))
    with open(os.path.join(DEMO, "device.json")) as f:
        assert fit == json.load(f)
    # What it returns is a calibration the Stabilizer takes.
    with ostrel.Stabilizer(320, 180, mode="both", calibration=fit, gyro_period_us=5000) as s:
        assert s.output_width == 256


def test_calibrate_says_a_poor_fit(demo):
    times = np.arange(len(demo), dtype=np.int64) * 33333
    gt = np.arange(0, 5_000_000, 5000, dtype=np.int64)
    still = np.zeros((len(gt), 3))
    with pytest.raises(ostrel.PoorFitError) as e:
        ostrel.calibrate(demo, times, gt, still)
    assert e.value.status == 4 and e.value.reasons
    assert set(e.value.fit) == {"axes", "offset_ms", "px_per_rad", "hfov_deg", "correlation", "residual_px",
                                "frames_used", "frame_width"}


@need_shaky
def test_frames_of_any_layout(shaky):
    """Row strides wider than the frame, bottom-up planes, pixels apart
    within a row: the same windows as contiguous frames."""
    frames = shaky[:40]
    times = [k * 33333 for k in range(len(frames))]
    padded = np.zeros((40, 180, 352), np.uint8)
    padded[:, :, 16:336] = frames
    flipped = frames[:, ::-1, :].copy()
    spread = np.zeros((40, 180, 640), np.uint8)
    spread[:, :, ::2] = frames
    layouts = [frames, padded[:, :, 16:336], flipped[:, ::-1, :], spread[:, :, ::2]]
    results = []
    for frames_in_layout in layouts:
        with ostrel.Stabilizer(320, 180) as s:
            results.append([(w.x, w.y, w.flags) for w in run(s, frames_in_layout, times)])
    assert all(r == results[0] for r in results[1:])


def test_errors_carry_the_librarys_message():
    frame = np.zeros((180, 320), np.uint8)
    with ostrel.Stabilizer(320, 180) as s:
        with pytest.raises(TypeError, match="uint8"):
            s.push_frame(frame.astype(np.float32), 0)
        with pytest.raises(ValueError, match="160x180"):
            s.push_frame(frame[:, :160], 0)
        s.push_frame(frame, 1000)
        with pytest.raises(ostrel.Error, match="an argument is outside its range") as e:
            s.push_frame(frame, 1000)
        assert e.value.status == 2
        # No gyro road in the image mode: the sample is refused.
        with pytest.raises(ostrel.Error, match="ostrel_stab_push_gyro"):
            s.push_gyro(0, [0.0, 0.0, 0.0])
        # One session a process.
        with pytest.raises(ostrel.Error, match="another session is running in this process") as e:
            ostrel.Stabilizer(320, 180)
        assert e.value.status == 5
    with ostrel.Stabilizer(320, 180) as s:  # the first one closed
        pass
    with pytest.raises(ValueError, match="closed"):
        s.push_frame(frame, 0)


@pytest.mark.parametrize("kwargs, message", [
    ({"mode": "eis"}, "mode \"eis\""),
    ({"path": "smooth"}, "path \"smooth\""),
    ({"image_motion": "grid"}, "image_motion \"grid\": expected \"tiles\" or \"dis\""),
    ({"margin": 0.5}, "margin"),
    ({"margin_px": (200, 10)}, "leave"),
    ({"lookahead": 31}, "look-ahead 31"),
    ({"mode": "both", "calibration": {"offset_ms": 0, "hfov_deg": 60}}, "\"axes\" missing"),
    ({"mode": "both", "gyro_axes": "x,x"}, "two different axes"),
    ({"mode": "gyro"}, "gyro_period_us"),
    ({"frame_rate": 0}, "frame_rate"),
], ids=["mode", "path", "image_motion", "margin", "margin_px", "lookahead", "calibration", "axes", "calibrating", "rate"])
def test_bad_settings_raise(kwargs, message):
    with pytest.raises(ValueError, match=message):
        ostrel.Stabilizer(320, 180, **kwargs)
