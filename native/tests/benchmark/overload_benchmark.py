#!/usr/bin/env python3
"""Overload benchmark: a recording of a moving 1920x1080 picture on a machine too busy to encode
it. Does FFmpeg's memory stay bounded, and does the file hold what was on screen until just
before a pause and a stop?

Run from the repository root after ./scripts/build:
    scripts/with-services python3 native/tests/benchmark/overload_benchmark.py
        [--runs 2] [--load-per-core 2] [--seconds 12] [--idle]

The benchmark starts an X display of its own (Xvfb, 1920x1080) with a moving test picture
(ffplay testsrc2) over the whole screen and, above it in a corner, a marker window whose colour
steps every 50 ms (the step number in its red, green and blue; 2048 steps, 102 s). With a load generator of its own
(--load-per-core busy loops per CPU; --idle runs without it as well) it records through the
program's driver, with the microphone vardel_quiet: a part, a pause, a second part, the stop.
Per run:
  - FFmpeg's peak memory (the largest VmHWM of the capture runs) and each part's frames per
    second in the file;
  - how far before the pause request and before the stop request the part's latest frame shows
    the screen (the marker's step in the frames against the times the steps were shown; negative:
    after the request; target: at most 0.5 s before the request under load, 0.2 s idle);
  - the timer: the largest step back between two consecutive "recording://tick" /
    "recording://paused" / "recording://resumed" figures, and the stopped duration against the
    last tick.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from load_generator import Load  # noqa: E402
import recording_benchmark as rb  # noqa: E402  (the test service, the sign-in, the driver)
import timeline_benchmark as tb  # noqa: E402  (the driver that keeps its events)
import xlib  # noqa: E402

MONITOR = "VARDEL-HD"
MARK = 160  # the marker window's side (px), at the top left corner
STEP_S = 0.05


class Marker:
    """A window above the picture whose colour names the 50 ms step it is in."""

    def __init__(self):
        x = xlib.load()
        self.x = x
        self.d = x.XOpenDisplay(None)
        root = x.XDefaultRootWindow(self.d)
        self.w = x.XCreateSimpleWindow(self.d, root, 0, 0, MARK, MARK, 0, 0, 0)
        x.XMapRaised(self.d, self.w)
        x.XSync(self.d, 0)
        self.history = []  # (step code, wall time it was shown)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        n, next_at = 0, time.monotonic()
        while self.running:
            code = n % 2048
            r, g, b = (code % 16) * 16 + 8, (code // 16 % 16) * 16 + 8, (code // 256) * 32 + 16
            self.x.XRaiseWindow(self.d, self.w)
            self.x.XSetWindowBackground(self.d, self.w, (r << 16) | (g << 8) | b)
            self.x.XClearWindow(self.d, self.w)
            self.x.XSync(self.d, 0)
            self.history.append((code, time.time()))
            n += 1
            next_at += STEP_S
            time.sleep(max(0.0, next_at - time.monotonic()))

    def shown_between(self, t0, t1):
        """Step code -> the wall time it was shown, for the steps from t0 to t1 (unique for 102 s)."""
        return {code: at for code, at in list(self.history) if t0 <= at <= t1}

    def close(self):
        self.running = False
        self.thread.join(5)


def marks(path):
    """(frame time in ms, marker step code) of every frame of the file, in order."""
    p = subprocess.run(["ffmpeg", "-v", "info", "-copyts", "-i", path, "-map", "0:v:0", "-vf",
                        "crop=%d:%d:%d:%d,scale=4:4,showinfo" % (MARK - 40, MARK - 40, 20, 20), "-fps_mode",
                        "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True)
    times = [float(t) * 1000 for t in re.findall(r"pts_time:([0-9.eE+\-]+)", p.stderr.decode(errors="replace"))]
    out = []
    for i, t in enumerate(times):
        px = p.stdout[i * 48 + 15:i * 48 + 18]
        if len(px) == 3:
            r, g, b = (min(15, max(0, round((px[0] - 8) / 16))), min(15, max(0, round((px[1] - 8) / 16))),
                       min(7, max(0, round((px[2] - 16) / 32))))
            out.append((t, r + 16 * g + 256 * b))
    return out


def misreads_left_out(frames):
    """The frames without the ones whose marker was misread: a frame that shows a moment far
    from both its neighbours while they lie close together (an encoder's error in the marker's
    colour names another step)."""
    far = lambda a, b: abs(a - b) > 0.5  # noqa: E731
    return [f for i, f in enumerate(frames)
            if not (0 < i < len(frames) - 1 and far(f[1], frames[i - 1][1]) and far(f[1], frames[i + 1][1])
                    and not far(frames[i - 1][1], frames[i + 1][1]))]


class Watcher:
    """FFmpeg's peak memory over the capture runs of a driver."""

    def __init__(self, pid):
        self.pid, self.peak_kib, self.running = pid, 0, True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            c = rb.capture_child(self.pid)
            if c:
                try:
                    self.peak_kib = max(self.peak_kib, rb.peak_rss_kib(c))
                except OSError:
                    pass
            time.sleep(0.1)

    def stop(self):
        self.running = False
        self.thread.join(5)


def one_run(bench, marker, part_s):
    drv = bench.driver(tb.EventDriver)
    drv.call("list_displays")
    t0 = time.time()
    _, started = drv.call("start_recording", {"displayId": MONITOR, "micId": "vardel_quiet", "zoomOnTyping": False})
    if not started.get("ok"):
        sys.exit("start failed: %s" % started)
    watch = Watcher(drv.p.pid)
    time.sleep(part_s)
    pause_at = time.time()
    _, paused = drv.call("pause_recording")
    time.sleep(1.0)
    resume_at = time.time()
    _, resumed = drv.call("resume_recording")
    if not paused.get("ok") or not resumed.get("ok"):
        sys.exit("pause/resume failed: %s %s" % (paused, resumed))
    time.sleep(part_s)
    stop_at = time.time()
    _, stopped = drv.call("stop_recording")
    watch.stop()
    drv.close()
    if not stopped.get("ok"):
        sys.exit("stop failed: %s" % stopped)
    path = stopped["value"]["file_path"]
    shown = marker.shown_between(t0 - 1, time.time())
    frames = misreads_left_out([(t, shown[c]) for t, c in marks(path) if c in shown])
    part1 = [f for f in frames if f[1] < resume_at]
    part2 = [f for f in frames if f[1] >= resume_at]
    res = {"peak_mib": watch.peak_kib / 1024, "file": path, "frames": (len(part1), len(part2))}
    for name, part in (("1", part1), ("2", part2)):
        span = (part[-1][0] - part[0][0]) / 1000 if len(part) > 1 else 0
        res["fps" + name] = (len(part) - 1) / span if span > 0 else 0
    res["pause_kept"] = pause_at - max(f[1] for f in part1) if part1 else None
    res["stop_kept"] = stop_at - max(f[1] for f in part2) if part2 else None
    figures = [e[2] for e in drv.timer_events()]
    res["timer_back"] = max([0] + [a - b for a, b in zip(figures, figures[1:])])
    res["duration_vs_tick"] = stopped["value"]["duration_ms"] - (figures[-1] if figures else 0)
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--load-per-core", type=int, default=2)
    ap.add_argument("--seconds", type=float, default=12)
    ap.add_argument("--idle", action="store_true", help="also runs without the load generator")
    opts = ap.parse_args()

    xvfb, os.environ["DISPLAY"] = xlib.start_xvfb(1920, 1080)
    subprocess.run(["xrandr", "--setmonitor", MONITOR, "1920/508x1080/286+0+0", "none"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    picture = subprocess.Popen(["ffplay", "-loglevel", "quiet", "-noborder", "-left", "0", "-top", "0", "-an", "-f",
                                "lavfi", "testsrc2=size=1920x1080:rate=30"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)
    marker = Marker()
    bench = rb.Bench(tempfile.mkdtemp(prefix="vardel-overload."))
    rows = []
    try:
        plan = ([("idle", False)] * opts.runs if opts.idle else []) + [("loaded", True)] * opts.runs
        for name, loaded in plan:
            load = Load(opts.load_per_core) if loaded else None
            try:
                time.sleep(1 if loaded else 0)
                res = one_run(bench, marker, opts.seconds)
                rows.append((name, os.getloadavg()[0], res))  # load at the run's end
            finally:
                if load:
                    load.stop()
    finally:
        marker.close()
        bench.close()
        picture.terminate()
        xvfb.terminate()

    print("moving 1920x1080 picture, microphone vardel_quiet; kept: how long before the request the part's")
    print("last frame shows the screen (s; the target is at most 0.5 loaded, 0.2 idle); timer: the largest step back (ms)")
    print("%-7s %5s %9s %6s %6s %11s %10s %9s %12s" % ("run", "load", "peak MiB", "fps 1", "fps 2", "pause kept",
                                                       "stop kept", "timer", "stop-tick"))
    fmt = lambda v, s="%.2f": "-" if v is None else s % v  # noqa: E731
    for name, la, r in rows:
        print("%-7s %5.1f %9.0f %6.1f %6.1f %11s %10s %9.0f %12.0f" % (
            name, la, r["peak_mib"], r["fps1"], r["fps2"], fmt(r["pause_kept"]), fmt(r["stop_kept"]), r["timer_back"],
            r["duration_vs_tick"]))
    print("load average at the end: %.2f %.2f %.2f on %d CPUs" % (os.getloadavg() + (os.cpu_count(),)))


if __name__ == "__main__":
    main()
