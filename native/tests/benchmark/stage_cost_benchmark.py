#!/usr/bin/env python3
"""What each serial stage of the capture line costs a frame, idle and beside busy loops on every
CPU: the grab (x11grab), the conversion to yuv420p and the scaling above 1920x1080 (swscale on
one thread and on the program's threads, with its usual bicubic and with cheaper flags), and the
encoder (VP9 as the program runs it, with its tiles as libvpx picks them and with fewer).

Run from the repository root (no build needed):
    python3 native/tests/benchmark/stage_cost_benchmark.py [--sizes 1280x800,...] [--loads 0,1]

It starts an X display of its own (Xvfb, 3840x2160) with a moving picture (ffplay testsrc2) for
the grab, and writes a few raw frames of each size to a temporary folder for the other stages,
which FFmpeg reads over and over. A stage's cost is what FFmpeg's own wall-clock time
(-benchmark's rtime) grows by with 90 frames more, less the same for the frames passed through
without the stage.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from load_generator import Load  # noqa: E402
import xlib  # noqa: E402

SCREEN = (3840, 2160)
FRAMES = 90
SCALE = "scale=w='min(1920,iw)':h='min(1080,ih)':force_original_aspect_ratio=decrease:force_divisible_by=2"
VP9 = ["-c:v", "libvpx-vp9", "-b:v", "4M", "-maxrate", "5M", "-bufsize", "8M", "-g", "60", "-deadline", "realtime",
       "-cpu-used", "8", "-row-mt", "1", "-lag-in-frames", "0", "-threads", "8"]


def rtime(args):
    """FFmpeg's wall-clock seconds for the run (-benchmark)."""
    r = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-benchmark"] + args, capture_output=True, text=True)
    m = re.search(r"rtime=([0-9.]+)s", r.stderr)
    if r.returncode != 0 or not m:
        sys.exit("ffmpeg failed: %s\n%s" % (" ".join(args), r.stderr[-2000:]))
    return float(m.group(1))


def per_frame_ms(run):
    """ms a frame of run(frames): the time of FRAMES more frames, so that FFmpeg's start and the
    encoder's opening do not count."""
    return 1000 * (rtime(run(2 * FRAMES)) - rtime(run(FRAMES))) / FRAMES


def raw_input(path, size):
    return ["-stream_loop", "-1", "-f", "rawvideo", "-pixel_format", "bgr0", "-video_size", "%dx%d" % size,
            "-framerate", "30", "-i", path]


def stages(size, raw, yuv, display):
    w, h = size
    out = {}
    # The grab: as fast as x11grab can take the region (a frame rate far above what it reaches).
    out["grab"] = per_frame_ms(lambda n: ["-f", "x11grab", "-framerate", "2000", "-video_size", "%dx%d" % size, "-i",
                                          display + "+0,0", "-frames:v", str(n), "-f", "null", "-"])
    base = per_frame_ms(lambda n: raw_input(raw, size) + ["-frames:v", str(n), "-f", "null", "-"])
    for threads in (1, 8):
        for flags in ("bicubic", "fast_bilinear"):
            vf = SCALE + ":flags=%s:threads=%d" % (flags, threads)
            out["scale %s, %d thread%s" % (flags, threads, "s" if threads > 1 else "")] = per_frame_ms(
                lambda n: raw_input(raw, size) + ["-frames:v", str(n), "-vf", vf, "-pix_fmt", "yuv420p", "-f", "null",
                                                  "-"]) - base
    ew, eh = min(w, 1920), min(h, 1080)
    yuv_in = ["-stream_loop", "-1", "-f", "rawvideo", "-pixel_format", "yuv420p", "-video_size", "%dx%d" % (ew, eh),
              "-framerate", "30", "-i", yuv]
    ybase = per_frame_ms(lambda n: yuv_in + ["-frames:v", str(n), "-f", "null", "-"])
    out["encoder"] = per_frame_ms(lambda n: yuv_in + ["-frames:v", str(n)] + VP9 + ["-f", "null", "-"]) - ybase
    out["encoder, 2 tile columns"] = per_frame_ms(
        lambda n: yuv_in + ["-frames:v", str(n)] + VP9 + ["-tile-columns", "1", "-f", "null", "-"]) - ybase
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1280x800,1920x1080,2560x1440,3840x2160")
    ap.add_argument("--loads", default="0,1", help="busy loops per CPU, one set of rows each")
    opts = ap.parse_args()
    sizes = [tuple(int(v) for v in s.split("x")) for s in opts.sizes.split(",")]
    work = tempfile.mkdtemp(prefix="vardel-stages.")
    xvfb, display = xlib.start_xvfb(*SCREEN, first=170)
    picture = None
    try:
        env = dict(os.environ, DISPLAY=display)
        picture = subprocess.Popen(["ffplay", "-loglevel", "quiet", "-noborder", "-left", "0", "-top", "0", "-an", "-f",
                                    "lavfi", "testsrc2=size=%dx%d:rate=30" % SCREEN], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2)
        raws = {}
        for size in sizes:
            raw = os.path.join(work, "%dx%d.bgr0" % size)
            yuv = os.path.join(work, "%dx%d.yuv" % size)
            src = ["-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=30" % size, "-frames:v", "10"]
            subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"] + src +
                           ["-pix_fmt", "bgr0", "-f", "rawvideo", "-y", raw], check=True)
            subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"] + src +
                           ["-vf", SCALE, "-pix_fmt", "yuv420p", "-f", "rawvideo", "-y", yuv], check=True)
            raws[size] = (raw, yuv)
        print("%d CPUs; ms a frame of each stage (FFmpeg's wall-clock time)" % os.cpu_count())
        header = None
        for loops in [int(v) for v in opts.loads.split(",")]:
            load = Load(loops) if loops else None
            try:
                time.sleep(1 if loops else 0)
                for size in sizes:
                    os.environ["DISPLAY"] = display
                    figures = stages(size, *raws[size], display)
                    if header is None:
                        header = list(figures)
                        print("| size | busy loops per CPU | load | " + " | ".join(header) + " |")
                        print("|---" * (3 + len(header)) + "|")
                    print("| %dx%d | %d | %.0f | " % (size[0], size[1], loops, os.getloadavg()[0]) +
                          " | ".join("%.1f" % figures[k] for k in header) + " |", flush=True)
            finally:
                if load:
                    load.stop()
    finally:
        if picture:
            picture.terminate()
            picture.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
