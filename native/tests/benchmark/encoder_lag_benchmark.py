#!/usr/bin/env python3
"""Encoder look-ahead benchmark: the program's VP9 arguments with libvpx's default look-ahead
next to "-lag-in-frames 0": the quality of a moving picture (SSIM against the source, same
bit rate), FFmpeg's peak memory, and the time a live capture takes to stop after "q".

Run from the repository root:
    scripts/with-services python3 native/tests/benchmark/encoder_lag_benchmark.py [--seconds 10] [--runs 3]
"""
import argparse
import os
import re
import subprocess
import tempfile
import time

VP9 = ["-c:v", "libvpx-vp9", "-b:v", "4M", "-maxrate", "5M", "-bufsize", "8M", "-g", "60", "-deadline", "realtime",
       "-cpu-used", "8", "-row-mt", "1"]
VARIANTS = [("default look-ahead", []), ("-lag-in-frames 0", ["-lag-in-frames", "0"])]
SOURCE = "testsrc2=size=1280x720:rate=30"


def peak_kib(pid):
    best = 0
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmHWM:"):
                best = int(line.split()[1])
    except OSError:
        pass
    return best


def ssim(extra, seconds, work):
    out = os.path.join(work, "ssim.webm")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "%s:d=%s" % (SOURCE, seconds)]
                   + VP9 + extra + ["-pix_fmt", "yuv420p", out], check=True)
    r = subprocess.run(["ffmpeg", "-hide_banner", "-i", out, "-f", "lavfi", "-i", "%s:d=%s" % (SOURCE, seconds),
                        "-lavfi", "[0:v][1:v]ssim", "-f", "null", "-"], capture_output=True, text=True)
    m = re.search(r"All:([0-9.]+)", r.stderr)
    size = os.path.getsize(out)
    return float(m.group(1)) if m else float("nan"), size


def live_stop(extra, seconds, work):
    """A live x11grab capture of a moving picture: the time from "q" to the exit, and peak memory."""
    out = os.path.join(work, "live.webm")
    if os.path.exists(out):
        os.unlink(out)
    p = subprocess.Popen(["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-progress", "pipe:1", "-n",
                          "-thread_queue_size", "512", "-f", "x11grab", "-framerate", "30", "-video_size", "1280x720",
                          "-i", os.environ["DISPLAY"] + "+0,0"] + VP9 + extra + ["-pix_fmt", "yuv420p", "-flush_packets",
                          "1", "-cluster_time_limit", "1000", out],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in p.stdout:  # the first frame
        if line.startswith("frame=") and line.strip() != "frame=0":
            break
    time.sleep(seconds)
    peak = peak_kib(p.pid)
    t = time.time()
    p.stdin.write("q")
    p.stdin.flush()
    p.stdout.close()
    p.wait(timeout=60)
    return time.time() - t, peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--runs", type=int, default=3)
    opts = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vardel-lag.")
    picture = subprocess.Popen(["ffplay", "-loglevel", "quiet", "-noborder", "-left", "0", "-top", "0", "-an", "-f", "lavfi",
                                SOURCE], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)
    try:
        results = []
        for name, extra in VARIANTS:
            q, size = ssim(extra, opts.seconds, work)
            stops, peaks = [], []
            for _ in range(opts.runs):
                s, m = live_stop(extra, opts.seconds, work)
                stops.append(s)
                peaks.append(m)
            results.append((name, q, size, stops, peaks))
    finally:
        picture.terminate()
    print("VP9 as the program records it, %s, %.0f s" % (SOURCE, opts.seconds))
    print("%-22s %8s %10s %24s %14s" % ("", "SSIM", "size", "stop after q (s)", "FFmpeg peak"))
    for name, q, size, stops, peaks in results:
        print("%-22s %8.4f %7.0f KiB %24s %10.0f MiB" % (name, q, size / 1024, " ".join("%.2f" % s for s in stops),
                                                        max(peaks) / 1024))


if __name__ == "__main__":
    main()
