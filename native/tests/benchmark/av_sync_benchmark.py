#!/usr/bin/env python3
"""Sound and picture benchmark: does a recording keep the microphone's sound with the picture?
The program is driven through its JSON-lines driver, on the display and the PulseAudio of
scripts/with-services.

Run from the repository root after ./scripts/build:
    scripts/with-services python3 native/tests/benchmark/av_sync_benchmark.py
        [--runs 5] [--loaded-runs 3] [--long] [--load-per-core 2]

A PulseAudio pipe source ("vardel_beep") is fed silence at real-time pace, in 10 ms blocks; at
each flash the screen turns white and a 1 kHz beep starts in that source at the same instant. As
a microphone does, the source gets each block once its 10 ms have passed: the same thread writes
the block that ends at the flash, paints the screen, and writes the beep's first block next. Each run records three
parts with a pause between them and two flashes in each part; a loaded run does the same beside
a load generator of its own (busy loops, --load-per-core per CPU). --long adds one recording of
three minutes with a flash every 30 s.

For every flash: the first frame of the joined file that shows white minus the start of the beep
in its sound (ms; + = the picture comes later). A frame is grabbed every 33 ms, so the white
frame comes 0 to 33 ms after the flash: a recording in step shows about +17 on average; the
part's mean is also given with each flash put halfway between that frame and the one before.
Target: within +-30 ms on average per part and +-60 ms for every flash.
"""
import argparse
import fcntl
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from load_generator import Load  # noqa: E402
import recording_benchmark as rb  # noqa: E402  (the test service, the sign-in, the driver)
import timeline_benchmark as tb  # noqa: E402  (the screen's colour, the decoded frames)

SOURCE = "vardel_beep"
RATE = 192000
BLOCK = 1920  # 10 ms
BEEP_MS = 120
# 32-bit float stereo at 192 kHz: the pipe source claims its sound is as old as a full pipe
# (4 KiB) when it arrives, which it is not; in this format that is 2.7 ms (42.7 ms in 16-bit mono
# at 48 kHz). A real microphone reports what it has buffered.
FRAME = 8
tb.COLOURS["white"] = (255, 255, 255)


class Beeper:
    """Feeds the pipe source at real-time pace; flash() paints the screen white right after a
    block and makes the blocks after it a beep."""

    def __init__(self, x):
        self.x = x
        self.dir = tempfile.mkdtemp(prefix="vardel-beep.")
        self.fifo = os.path.join(self.dir, "beep.fifo")
        out = subprocess.run(["pactl", "load-module", "module-pipe-source", "source_name=" + SOURCE,
                              "file=" + self.fifo, "format=float32le", "rate=%d" % RATE, "channels=2"],
                             capture_output=True, text=True, check=True)
        self.module = out.stdout.strip()
        self.fd = os.open(self.fifo, os.O_WRONLY)
        # The smallest pipe the kernel gives (a page, 21 ms of sound), and a reader that keeps the
        # source from ever suspending: no sound waits in the pipe longer than a block.
        fcntl.fcntl(self.fd, 1031, 4096)  # F_SETPIPE_SZ
        self.drain = subprocess.Popen(["parec", "-d", SOURCE, "--latency-msec=10"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.lock = threading.Lock()
        self.pending = []  # flash requests: events set once done, with the wall time
        self.running = True
        self.silence = bytes(FRAME * BLOCK)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _beep_blocks(self):
        n = RATE * BEEP_MS // 1000
        samples = []
        for i in range(n):
            v = 0.6 * math.sin(2 * math.pi * 1000 * i / RATE)
            samples += [v, v]
        raw = struct.pack("<%df" % (2 * n), *samples)
        return [raw[i:i + FRAME * BLOCK] for i in range(0, len(raw), FRAME * BLOCK)]

    def _run(self):
        beep = self._beep_blocks()
        queue = []
        next_at = time.monotonic()
        while self.running:
            with self.lock:
                req = self.pending.pop(0) if self.pending and not queue else None
            if req is not None:
                # A microphone hands over each block once it has been heard: this block is the
                # sound up to the flash, and the beep starts in the next one, 10 ms later.
                os.write(self.fd, self.silence)
                written = time.time()
                req[1] = (written, self.x.paint("white"))
                queue = list(beep)
                req[0].set()
            elif queue:
                os.write(self.fd, queue.pop(0))
            else:
                os.write(self.fd, self.silence)
            next_at += BLOCK / RATE
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            elif delay < -0.2:
                next_at = time.monotonic()  # fell far behind (a loaded machine): no burst

    def flash(self):
        req = [threading.Event(), None]
        with self.lock:
            self.pending.append(req)
        req[0].wait(5)
        time.sleep(0.3)
        self.x.paint("black")
        return req[1]

    def close(self):
        self.running = False
        self.thread.join(5)
        self.drain.terminate()
        self.drain.wait()
        os.close(self.fd)
        subprocess.run(["pactl", "unload-module", self.module], capture_output=True)


def beep_onsets(path):
    """Starts (ms, on the file's own time axis) of the beeps in the file's sound."""
    # (the file's sound is 48 kHz: PulseAudio resamples the source for FFmpeg)
    p = subprocess.run(["ffmpeg", "-v", "info", "-copyts", "-i", path, "-map", "0:a:0", "-af",
                        "silencedetect=noise=-30dB:duration=0.05", "-f", "null", "-"], capture_output=True)
    text = p.stderr.decode(errors="replace")
    events = re.findall(r"silence_(start|end): ([0-9.eE+\-]+)", text)
    # A beep ends in silence again; the filter also names the end of the stream a silence's end.
    return [float(t) * 1000 for i, (kind, t) in enumerate(events)
            if kind == "end" and any(k == "start" for k, _ in events[i + 1:])]


def white_onsets(path):
    """(first white frame, halfway between it and the frame before) of each flash, in ms."""
    frames = tb.decoded_frames(path)
    out, was_white, prev = [], False, None
    for t, px in frames:
        white = all(c > 200 for c in px)
        if white and not was_white:
            out.append((t, (t + prev) / 2 if prev is not None else t))
        was_white, prev = white, t
    return out


def pair(flashes, beeps, expected):
    """(first white frame - beep start, halfway frame - beep start) for each of the `expected`
    beeps in turn, with the nearest flash (within 400 ms); None where the flash is missing, and
    None for all when the beeps found are not the beeps made (their order would not say which
    part a flash belongs to)."""
    if len(beeps) != expected:
        return [None] * expected
    out = []
    for beep in beeps:
        near = min(flashes, key=lambda f: abs(f[0] - beep), default=None)
        out.append((near[0] - beep, near[1] - beep) if near is not None and abs(near[0] - beep) < 400 else None)
    return out


def record(bench, beeper, parts, flashes_per_part, gap_s):
    drv = bench.driver()
    drv.call("list_displays")
    beeper.x.paint("black")
    _, started = drv.call("start_recording", {"displayId": tb.MONITOR, "micId": SOURCE, "zoomOnTyping": False})
    if not started.get("ok"):
        sys.exit("start failed: %s" % started)
    for part in range(parts):
        if part:
            _, resumed = drv.call("resume_recording")
            if not resumed.get("ok"):
                sys.exit("resume failed: %s" % resumed)
        for _ in range(flashes_per_part):
            time.sleep(gap_s)
            beeper.flash()
        time.sleep(1.0)
        if part + 1 < parts:
            _, paused = drv.call("pause_recording")
            if not paused.get("ok"):
                sys.exit("pause failed: %s" % paused)
            time.sleep(0.8)
    _, stopped = drv.call("stop_recording")
    drv.close()
    if not stopped.get("ok"):
        sys.exit("stop failed: %s" % stopped)
    path = stopped["value"]["file_path"]
    offsets = pair(white_onsets(path), beep_onsets(path), parts * flashes_per_part)
    return path, [offsets[i:i + flashes_per_part] for i in range(0, len(offsets), flashes_per_part)]


def fmt(v):
    return "-" if v is None else "%+.0f" % v


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--loaded-runs", type=int, default=3)
    ap.add_argument("--load-per-core", type=int, default=2)
    ap.add_argument("--long", action="store_true", help="also one three-minute recording")
    ap.add_argument("--verbose", action="store_true")
    opts = ap.parse_args()
    bench = rb.Bench(tempfile.mkdtemp(prefix="vardel-avsync."))
    x = tb.X()
    beeper = Beeper(x)
    rows = []
    try:
        plan = [("idle", False)] * opts.runs + [("loaded", True)] * opts.loaded_runs
        for name, loaded in plan:
            load = Load(opts.load_per_core) if loaded else None
            try:
                time.sleep(1 if loaded else 0)
                path, parts = record(bench, beeper, 3, 2, 1.5)
                la = os.getloadavg()[0]  # at the run's end, when the minute's average shows its load
            finally:
                if load:
                    load.stop()
            rows.append((name, la, parts))
            if opts.verbose:
                print(path, parts, flush=True)
        if opts.long:
            path, parts = record(bench, beeper, 1, 6, 30)
            la = os.getloadavg()[0]
            rows.append(("3 min", la, parts))
    finally:
        x.paint("black")
        beeper.close()
        bench.close()

    print("first white frame minus the beep's start (ms, + = picture later); in brackets the part's mean with the")
    print("flash put halfway between the first white frame and the one before (a frame is grabbed every 33 ms)")
    print("%-7s %5s  %-24s %-24s %-24s" % ("run", "load", "part 1", "part 2", "part 3"))
    worst = {"flash": 0.0, "mean": 0.0, "mid mean": 0.0, "mid flash": 0.0}
    missing = 0
    for name, la, parts in rows:
        cells = []
        for p in parts:
            got = [v for v in p if v is not None]
            missing += len(p) - len(got)
            if not got:
                cells.append("-")
                continue
            mean = sum(v[0] for v in got) / len(got)
            mid = sum(v[1] for v in got) / len(got)
            worst["flash"] = max([worst["flash"]] + [abs(v[0]) for v in got])
            worst["mid flash"] = max([worst["mid flash"]] + [abs(v[1]) for v in got])
            worst["mean"] = max(worst["mean"], abs(mean))
            worst["mid mean"] = max(worst["mid mean"], abs(mid))
            cells.append(" ".join(fmt(v[0]) for v in got) + " [%s]" % fmt(mid))
        print("%-7s %5.1f  %s" % (name, la, " ".join("%-24s" % c for c in cells)))
    print("largest |part mean| %.0f ms (halfway: %.0f), largest |flash| %.0f ms (halfway: %.0f); targets 30 and 60;"
          " flashes not found: %d" % (worst["mean"], worst["mid mean"], worst["flash"], worst["mid flash"], missing))
    print("load average at the end: %.2f %.2f %.2f on %d CPUs" % (os.getloadavg() + (os.cpu_count(),)))


if __name__ == "__main__":
    main()
