#!/usr/bin/env python3
"""Resume benchmark: resume_recording of a paused recording (request to reply, through the
JSON-lines driver, which has no window on a screen) next to the same FFmpeg command started by
hand (spawn to its first frame) right after an earlier run of it was stopped, as a pause stops
one; interleaved, with and without a microphone; medians. The by-hand runs go while the
program's recording is paused, so neither side starts beside another capture.

Run from the repository root after ./scripts/build:
    scripts/with-services python3 native/tests/benchmark/resume_benchmark.py [--runs 5]

Target: resume within 1.1 x of FFmpeg's own start by hand.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recording_benchmark import MIC, MONITOR, Bench, ByHand, start  # noqa: E402


def resume_once(drv, by_hand):
    """Pauses the running recording, times by_hand() while it is paused, then times the resume.
    Returns (resume, by hand) in seconds."""
    _, paused = drv.call("pause_recording")
    if not paused.get("ok"):
        sys.exit("pause failed: %s" % paused)
    hand = by_hand()
    took, resumed = drv.call("resume_recording")
    if not resumed.get("ok"):
        sys.exit("resume failed: %s" % resumed)
    time.sleep(1)  # recording on for a moment, as between a person's pauses
    return took, hand


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    opts = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vardel-resume.")
    subprocess.run(["xrandr", "--setmonitor", MONITOR, "1280/339x720/190+0+0", "none"], check=True)
    bench = Bench(work)
    figures = {}
    try:
        for mic in (None, MIC):
            drv = bench.driver()
            drv.call("list_displays")  # the program is up
            start(drv, mic)
            time.sleep(1)
            prog, hand = [], []
            for r in range(opts.runs):
                def by_hand():
                    # The same way: a run stopped, and the next one started at once.
                    h = ByHand(mic, os.path.join(work, "by-hand-%s-%d-a.webm" % (mic or "none", r)))
                    time.sleep(1)
                    h.stop()
                    h = ByHand(mic, os.path.join(work, "by-hand-%s-%d-b.webm" % (mic or "none", r)))
                    if h.first_frame is None:
                        sys.exit("FFmpeg by hand showed no frame")
                    took = h.first_frame - h.t0
                    h.stop()
                    return took

                took, hand_took = resume_once(drv, by_hand)
                prog.append(took)
                hand.append(hand_took)
            drv.call("stop_recording")
            drv.close()
            figures[mic] = (prog, hand)
    finally:
        bench.close()
        shutil.rmtree(work, ignore_errors=True)

    med = lambda xs: sorted(xs)[len(xs) // 2]
    print("resume_recording (request to reply) against FFmpeg's start by hand (spawn to first frame); medians of %d"
          % opts.runs)
    print("%-32s %12s %12s %8s" % ("", "program (s)", "by hand (s)", "ratio"))
    for mic, (prog, hand) in figures.items():
        print("%-32s %12.3f %12.3f %8.2f" % ("with microphone" if mic else "without microphone", med(prog), med(hand),
                                            med(prog) / med(hand)))
    print("target: ratio <= 1.1")


if __name__ == "__main__":
    main()
