#!/usr/bin/env python3
"""Busy-machine capture benchmark: does the picture keep moving through every part, and does a
pause or a stop keep what was on screen up to the request, at every screen size, idle and with
busy loops on every CPU?

Run from the repository root after ./scripts/build:
    scripts/with-services python3 native/tests/benchmark/busy_capture_benchmark.py
        [--sizes 1280x800,1920x1080,2560x1440,3840x2160] [--loads 0,1] [--mics none,vardel_quiet]
        [--parts 4] [--part-seconds 6]

It starts an X display of its own (Xvfb, 3840x2160) with one monitor per size at its top left
corner, a moving test picture (ffplay testsrc2) over each size's monitor below a wall clock
painted across the top of the screen (screen_clock.py), and a load generator of its own
(load_generator.py, --loads busy loops per CPU; 0 is none). For each size, load and microphone,
in turn:
  - the program, through its driver: a recording of --parts parts of --part-seconds each (the
    start and the resumes), each ended by a pause request, the last by the stop request;
  - FFmpeg by hand with the program's own command line (read from its capture run) without the
    late-frames filter, for one part, ended with "q".
Per row: the machine's load at the row's end, the largest step between two consecutive frames
of each part (the clock the frames show) and how far into the part it comes, how long before each pause or stop request the part's
last frame shows the screen, FFmpeg's peak memory, and the frames a second in the parts' middle
(from 2 s in to 1 s before the end) beside those of the line by hand.
Targets: with one busy loop per CPU no step above 0.2 s (0.3 s at 3840x2160) and the last frame
within 0.25 s of the request; FFmpeg at most 600 MiB; the frames a second at least those of the
line without the filter.
"""
import argparse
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
import screen_clock  # noqa: E402
import xlib  # noqa: E402
import timeline_benchmark as tb  # noqa: E402  (the driver that keeps its events)

SCREEN = (3840, 2160)
TOP = 32  # the picture starts below the painted clock


def monitor_name(size):
    return "VARDEL-%dx%d" % size


class Watcher:
    """FFmpeg's peak memory over the capture runs of a process, and the first run's arguments."""

    def __init__(self, pid, find=rb.capture_child):
        self.pid, self.find, self.peak_kib, self.args, self.running = pid, find, 0, None, True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            c = self.find(self.pid)
            if c:
                try:
                    self.peak_kib = max(self.peak_kib, rb.peak_rss_kib(c))
                    if self.args is None:
                        self.args = open("/proc/%d/cmdline" % c, "rb").read().decode(errors="replace").split("\0")[:-1]
                except OSError:
                    pass
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.thread.join(5)


def without_misreads(frames):
    """The frames whose clock reads close to what their neighbours' read says (a stripe the
    encoder blurred names another moment, far off): each frame's clock less its time stamp
    against the median of that over the nine frames around it."""
    read = [(t, w) for t, w in frames if w is not None]
    out = []
    for i, (t, w) in enumerate(read):
        near = sorted(w2 - t2 for t2, w2 in read[max(0, i - 4):i + 5])
        if abs((w - t) - near[len(near) // 2]) < 0.5:
            out.append((t, w))
    return out


def print_row(row):
    size, loops, mic, line, la, figures, peak = row
    fmt = lambda v, s="%.2f": "-" if v is None else s % v  # noqa: E731
    print("| %s | %d | %.0f | %s | %s | %s | %s | %.0f | %s |" % (
        size, loops, la, mic, line, " ".join(fmt(f[0]) + "@" + fmt(f[3], "%.1f") for f in figures),
        " ".join(fmt(f[1]) for f in figures), peak,
        " ".join(fmt(f[2], "%.1f") for f in figures)), flush=True)


def part_figures(frames, start, end, asked):
    """Largest step (s) between the shown times of the frames of one part (those that show the
    screen from its start request until `end`, the next part's), the last frame's distance
    before the request (s), and the frames a second in the part's middle."""
    shown = [w for _, w in without_misreads(frames) if start - 0.5 <= w < end]
    if len(shown) < 2:
        return None, None, 0.0, None
    steps = [b - a for a, b in zip(shown, shown[1:])]
    middle = [w for w in shown if shown[0] + 2 <= w <= asked - 1]
    fps = (len(middle) - 1) / (middle[-1] - middle[0]) if len(middle) > 2 else 0.0
    largest = max(range(len(steps)), key=lambda i: steps[i])
    return steps[largest], asked - max(shown), fps, shown[largest] - shown[0]


def by_program(bench, size, mic, parts, part_s):
    drv = bench.driver(tb.EventDriver)
    drv.call("list_displays")
    t0 = time.time()
    _, started = drv.call("start_recording", {"displayId": monitor_name(size), "micId": mic, "zoomOnTyping": False})
    if not started.get("ok"):
        sys.exit("start failed: %s" % started)
    watch = Watcher(drv.p.pid)
    spans = []
    begun = t0
    for n in range(parts):
        time.sleep(part_s)
        asked = time.time()
        if n == parts - 1:
            _, done = drv.call("stop_recording")
        else:
            _, done = drv.call("pause_recording")
        if not done.get("ok"):
            sys.exit("pause/stop failed: %s" % done)
        spans.append((begun, asked))
        if n < parts - 1:
            time.sleep(0.5)
            begun = time.time()
            _, resumed = drv.call("resume_recording")
            if not resumed.get("ok"):
                sys.exit("resume failed: %s" % resumed)
    watch.stop()
    drv.close()
    frames = screen_clock.times(done["value"]["file_path"], t0, shrunk(size))
    ends = [b for b, _ in spans[1:]] + [spans[-1][1] + 10]
    figures = [part_figures(frames, b, e, a) for (b, a), e in zip(spans, ends)]
    return figures, watch.peak_kib / 1024, watch.args


def without_filter(args):
    """The program's command line without the late-frames filter, on a base taken now."""
    out = list(args[1:])
    for i, a in enumerate(out):
        if i and out[i - 1] == "-ss":
            out[i] = "%.3f" % time.time()
        if i and out[i - 1] == "-vf":
            out[i] = re.sub(r"setpts='[^']*',select='[^']*',", "", a)
            if out[i] == a:
                sys.exit("the program's line has no late-frames filter to take out: " + a)
    return out


def shrunk(size):
    """How much the program scales a screen of that size down (to fit 1920x1080)."""
    return min(1.0, 1920 / size[0], 1080 / size[1])


def by_hand(args, work, n, part_s, size):
    out = os.path.join(work, "by-hand-%d.webm" % n)
    a = without_filter(args)
    a[-1] = out
    t0 = time.time()
    p = subprocess.Popen(["ffmpeg"] + a, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    watch = Watcher(p.pid, find=lambda pid: pid if p.poll() is None else None)
    time.sleep(part_s + 1)
    asked = time.time()
    p.stdin.write(b"q")
    p.stdin.flush()
    p.wait(60)
    watch.stop()
    frames = screen_clock.times(out, t0, shrunk(size))
    return part_figures(frames, t0, asked + 10, asked), watch.peak_kib / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1280x800,1920x1080,2560x1440,3840x2160")
    ap.add_argument("--loads", default="0,1", help="busy loops per CPU, one row each")
    ap.add_argument("--mics", default="none,vardel_quiet")
    ap.add_argument("--parts", type=int, default=4)
    ap.add_argument("--part-seconds", type=float, default=6)
    opts = ap.parse_args()
    sizes = [tuple(int(v) for v in s.split("x")) for s in opts.sizes.split(",")]

    xvfb, os.environ["DISPLAY"] = xlib.start_xvfb(*SCREEN)
    for w, h in sizes:
        subprocess.run(["xrandr", "--setmonitor", monitor_name((w, h)), "%d/%dx%d/%d+0+0" % (w, w // 4, h, h // 4), "none"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    clock = screen_clock.ScreenClock()
    bench = rb.Bench(tempfile.mkdtemp(prefix="vardel-busy."))
    rows = []
    print("%d CPUs; steps and kept in s; kept: how long before the request the part's last frame shows the screen"
          % os.cpu_count())
    print("| size | busy loops per CPU | load | microphone | line | largest step per part @ s into it | kept before the request per part"
          " | FFmpeg peak MiB | frames a second (middle) |")
    print("|---|---|---|---|---|---|---|---|---|", flush=True)
    try:
        for size in sizes:
            picture = subprocess.Popen(["ffplay", "-loglevel", "quiet", "-noborder", "-left", "0", "-top", str(TOP),
                                        "-an", "-f", "lavfi", "testsrc2=size=%dx%d:rate=30" % (size[0], size[1] - TOP)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(2)
            try:
                for loops in [int(v) for v in opts.loads.split(",")]:
                    for mic in opts.mics.split(","):
                        load = Load(loops) if loops else None
                        try:
                            time.sleep(1 if loops else 0)
                            figures, peak, args = by_program(bench, size, None if mic == "none" else mic, opts.parts,
                                                             opts.part_seconds)
                            rows.append(("%dx%d" % size, loops, mic, "program", os.getloadavg()[0], figures, peak))
                            print_row(rows[-1])
                            if args:
                                hand, hpeak = by_hand(args, bench.work, len(rows), opts.part_seconds, size)
                                rows.append(("%dx%d" % size, loops, mic, "no filter", os.getloadavg()[0], [hand], hpeak))
                                print_row(rows[-1])
                        finally:
                            if load:
                                load.stop()
            finally:
                picture.terminate()
                picture.wait()
    finally:
        clock.close()
        bench.close()
        xvfb.terminate()



if __name__ == "__main__":
    main()
