#!/usr/bin/env python3
"""Timeline benchmark: do the click stamps, the timer and the clock samples say where in the video
a thing happened? The program is driven through its JSON-lines driver, on the display and the
PulseAudio of scripts/with-services.

Run from the repository root after ./scripts/build:
    scripts/with-services python3 native/tests/benchmark/timeline_benchmark.py [--runs 5]
        [--mic none|vardel_quiet|vardel_sine|all] [--load-per-core N]

Each run records the left monitor: 2.5 s after the start the screen turns red and a click is made
at the same instant; after a pause and a resume (the screen is black again by then) it turns
green with a click 2.5 s after the resume; 0.3 s before the stop it turns blue with a click.
--load-per-core N runs it beside a load generator of its own (N busy loops per CPU), so that
"loaded" means the same on every run.
Then, per run:
  - for each colour: the first frame of the joined file that shows it (its presentation time)
    minus the click's timestamp_ms at the backend (target: within 50 ms idle, 100 ms loaded);
    for the blue one also whether the frame and the click made it into the recording at all;
  - the timer: at the pause, "recording://paused" minus (the last tick + the wall time from
    that tick to the pause request + what the video holds past the request); after the resume,
    the first tick minus ("recording://resumed" + the wall time between them). A timer that
    matches the video gives about 0. Also the largest amount by which "recording://paused" ran
    ahead of the last tick plus the wall time to the event's arrival (ahead: above 0);
  - how far the video goes past the pause request and past the stop request (negative: the last
    moments before the request are missing);
  - the clock samples sent to the backend: the first one's wall time against
    capture_started_at_ms and its media time, and the largest gap between media time and wall
    time elapsed over all samples of the first span.
The machine's load average is printed with the figures.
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
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from load_generator import Load  # noqa: E402
import xlib  # noqa: E402
import recording_benchmark as rb  # noqa: E402  (the test service, the sign-in, the driver)

MONITOR = "VARDEL-LEFT"  # 640x800 at +0+0 on the display of scripts/with-services
CLICK_AT = (100, 120)
COLOURS = {"black": (0, 0, 0), "red": (255, 0, 0), "green": (0, 255, 0), "blue": (0, 0, 255)}


class EventDriver(rb.Driver):
    """The benchmark driver, keeping every event with the wall time it arrived."""

    def __init__(self, args, env):
        self.events = []
        self.events_lock = threading.Lock()
        super().__init__(args, env)

    def _read(self):
        for line in self.p.stdout:
            at, msg = time.time(), json.loads(line)
            if "event" in msg:
                with self.events_lock:
                    self.events.append((at, msg["event"], msg.get("payload")))
            self.lines.put((at, msg))

    def timer_events(self):
        with self.events_lock:
            return [(at, name, p["elapsed_ms"]) for at, name, p in self.events
                    if name in ("recording://tick", "recording://paused", "recording://resumed")]


class X:
    """The root window's colour and a click, through Xlib and XTest on one connection: the
    server applies both within microseconds of each other."""

    def __init__(self):
        self.xlib = xlib.load()
        self.xtst = xlib.load_xtest()
        self.d = self.xlib.XOpenDisplay(None)
        if not self.d:
            sys.exit("cannot open the X display")
        self.root = self.xlib.XDefaultRootWindow(self.d)

    def paint(self, colour, click=False):
        """The screen turns to the colour (and a click is made with it); the wall time after."""
        r, g, b = COLOURS[colour]
        self.xlib.XSetWindowBackground(self.d, self.root, (r << 16) | (g << 8) | b)
        self.xlib.XClearWindow(self.d, self.root)
        self.xtst.XTestFakeMotionEvent(self.d, -1, CLICK_AT[0], CLICK_AT[1], 0)
        if click:
            self.xtst.XTestFakeButtonEvent(self.d, 1, 1, 0)
            self.xtst.XTestFakeButtonEvent(self.d, 1, 0, 0)
        self.xlib.XSync(self.d, 0)
        return time.time()


def decoded_frames(path):
    """(presentation time in ms, (r, g, b) of the middle) of every video frame, in order, with the
    file's own time stamps (no shift to zero)."""
    p = subprocess.run(["ffmpeg", "-v", "info", "-copyts", "-i", path, "-map", "0:v:0", "-vf", "scale=4:4,showinfo",
                        "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True)
    times = [float(t) * 1000 for t in re.findall(r"pts_time:([0-9.eE+\-]+)", p.stderr.decode(errors="replace"))]
    raw, size = p.stdout, 4 * 4 * 3
    out = []
    for i, t in enumerate(times):
        px = raw[i * size + 5 * 3:i * size + 5 * 3 + 3]  # pixel (1, 1)
        if len(px) == 3:
            out.append((t, tuple(px)))
    return out


def first_frame_of(frames, colour):
    want = COLOURS[colour]
    for t, px in frames:
        if all(abs(a - b) < 60 for a, b in zip(px, want)):
            return t
    return None


def backend_requests(bench, suffix):
    with urllib.request.urlopen(bench.urls["backend_url"] + "/_dev/requests") as r:
        calls = json.loads(r.read())
    return [c for c in calls if c["method"] == "POST" and c["path"].endswith(suffix)]


def clicks_of(bench, session):
    out = []
    for c in backend_requests(bench, "/api/recording/sessions/%s/events" % session):
        out += [e for e in json.loads(c["body"])["events"] if e["type"] == "click"]
    return out


def one_run(bench, x, mic):
    drv = bench.driver(EventDriver)
    drv.call("list_displays")  # the program is up
    x.paint("black")
    _, started = drv.call("start_recording", {"displayId": MONITOR, "micId": mic, "zoomOnTyping": False})
    if not started.get("ok"):
        sys.exit("start failed: %s" % started)
    session = started["value"]["session_id"]
    time.sleep(2.5)
    red_at = x.paint("red", click=True)
    time.sleep(1.2)
    pause_sent = time.time()
    _, paused = drv.call("pause_recording")
    x.paint("black")
    time.sleep(1.0)
    _, resumed = drv.call("resume_recording")
    if not paused.get("ok") or not resumed.get("ok"):
        sys.exit("pause/resume failed: %s %s" % (paused, resumed))
    time.sleep(2.5)
    x.paint("green", click=True)
    time.sleep(1.2)
    blue_at = x.paint("blue", click=True)
    time.sleep(0.3)
    stop_sent = time.time()
    _, stopped = drv.call("stop_recording")
    drv.close()
    if not stopped.get("ok"):
        sys.exit("stop failed: %s" % stopped)
    file = stopped["value"]["file_path"]
    duration_ms = stopped["value"]["duration_ms"]

    frames = decoded_frames(file)
    clicks = clicks_of(bench, session)
    res = {"file": file, "click_stamps": [c["timestamp_ms"] for c in clicks], "duration_ms": duration_ms,
           "last_frame_ms": frames[-1][0] if frames else None}
    for i, colour in enumerate(("red", "green", "blue")):
        shown = first_frame_of(frames, colour)
        res[colour] = (shown - clicks[i]["timestamp_ms"]) if shown is not None and i < len(clicks) else None
        res[colour + "_frame"] = shown
    res["blue_click_kept"] = len(clicks) >= 3
    # How far the video goes past the pause and the stop requests (negative: the last moments
    # before the request are missing). The last red frame is the last of the first part.
    frame_ms = 1000 / 30
    last_red = max((t for t, px in frames if first_frame_of([(t, px)], "red") is not None), default=None)
    if last_red is not None and clicks:
        res["pause_tail"] = last_red + frame_ms - (clicks[0]["timestamp_ms"] + 1000 * (pause_sent - red_at))
    if len(clicks) >= 3 and frames:
        res["stop_tail"] = frames[-1][0] + frame_ms - (clicks[2]["timestamp_ms"] + 1000 * (stop_sent - blue_at))

    timer = drv.timer_events()
    ticks_before = [e for e in timer if e[1] == "recording://tick" and e[0] < pause_sent]
    paused_ev = next(e for e in timer if e[1] == "recording://paused")
    resumed_ev = next(e for e in timer if e[1] == "recording://resumed")
    after = [e for e in timer if e[1] == "recording://tick" and e[0] > resumed_ev[0] and e[2] > resumed_ev[2]]
    if ticks_before:
        # The video goes on past the pause request until FFmpeg has read its "q" (pause_tail):
        # a timer that matches the video counts that too, and nothing else.
        last = ticks_before[-1]
        res["pause_jump"] = paused_ev[2] - (last[2] + 1000 * (pause_sent - last[0])) - res.get("pause_tail", 0)
        res["paused_ahead_of_wall"] = paused_ev[2] - (last[2] + 1000 * (paused_ev[0] - last[0]))
    if after:
        res["resume_jump"] = after[0][2] - (resumed_ev[2] + 1000 * (after[0][0] - resumed_ev[0]))

    clock_posts = backend_requests(bench, "/api/recording/sessions/%s/clock" % session)
    if clock_posts:
        clock = json.loads(clock_posts[-1]["body"])
        samples = clock["clock_samples"]
        start = clock.get("capture_started_at_ms")
        if samples and start is not None:
            res["first_sample"] = (samples[0]["wall"] - start, samples[0]["media"] * 1000)
            first_span = [s for s in samples if s["media"] * 1000 < (paused_ev[2] - 200)]
            res["sample_gap"] = max(abs((s["wall"] - samples[0]["wall"]) - (s["media"] - samples[0]["media"]) * 1000)
                                    for s in first_span)
    return res


def fmt(v, spec="%+.0f"):
    if v is None:
        return "-"
    if isinstance(v, tuple):
        return "(" + ", ".join(spec % x for x in v) + ")"
    return spec % v


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--mic", default="all")
    ap.add_argument("--load-per-core", type=int, default=0, help="busy loops per CPU beside the recording")
    ap.add_argument("--verbose", action="store_true", help="print each run's file, frames and clicks")
    opts = ap.parse_args()
    mics = {"all": [None, "vardel_quiet", "vardel_sine"], "none": [None]}.get(opts.mic, [opts.mic])
    bench = rb.Bench(tempfile.mkdtemp(prefix="vardel-timeline."))
    x = X()
    results = []
    generator = Load(opts.load_per_core) if opts.load_per_core else None
    try:
        for mic in mics:
            for r in range(opts.runs):
                load = os.getloadavg()[0]
                results.append((mic, load, one_run(bench, x, mic)))
                if opts.verbose:
                    print(json.dumps(results[-1][2]), flush=True)
    finally:
        if generator:
            generator.stop()
        x.paint("black")
        bench.close()

    print("click stamp against the first frame showing the colour (ms, + = frame later); timer jumps (ms);")
    print("first clock sample (wall - capture start, media) in ms; largest |media - wall| over the first span;")
    print("video kept past the pause request and past the stop request (ms; negative: the last moments are missing)")
    head = "%-13s %5s %7s %7s %7s %5s %7s %7s %12s %7s %7s %7s" % (
        "microphone", "load", "start", "resume", "end", "kept", "pause", "resume", "1st sample", "drift", "paused+", "stop+")
    print(head)
    worst = {}
    for mic, load, res in results:
        print("%-13s %5.1f %7s %7s %7s %5s %7s %7s %12s %7s %7s %7s" % (
            mic or "none", load, fmt(res["red"]), fmt(res["green"]), fmt(res["blue"]),
            "yes" if res["blue_click_kept"] else "no", fmt(res.get("pause_jump")), fmt(res.get("resume_jump")),
            fmt(res.get("first_sample")), fmt(res.get("sample_gap"), "%.0f"), fmt(res.get("pause_tail")),
            fmt(res.get("stop_tail"))))
        for k in ("red", "green", "blue"):
            if res[k] is not None:
                worst[k] = max(worst.get(k, 0), abs(res[k]))
    print("largest |error| (ms): start %s, after the resume %s, before the stop %s"
          % tuple(fmt(worst.get(k), "%.0f") for k in ("red", "green", "blue")))
    ahead = [res["paused_ahead_of_wall"] for _, _, res in results if "paused_ahead_of_wall" in res]
    if ahead:
        print("\"recording://paused\" against the last tick and the wall clock: at most %+.0f ms ahead" % max(ahead))
    print("load average at the end: %.2f %.2f %.2f on %d CPUs" % (os.getloadavg() + (os.cpu_count(),)))


if __name__ == "__main__":
    main()
