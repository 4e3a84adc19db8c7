#!/usr/bin/env python3
"""Start-up of the tests' private sound servers: how long PrivateSoundServer takes until it is
ready (the server answers and has chosen a default sink; on PipeWire, that wireplumber runs),
for PulseAudio and for PipeWire (pipewire, wireplumber and pipewire-pulse), several at once as
the tests run under CTest, idle and under the benchmarks' load. Each sample is one run of a
source-watch test through the integration test program, which records its server's start time.

Run from the repository root after ./scripts/build:
    python3 native/tests/benchmark/sound_server_benchmark.py [--runs 10] [--parallel 4] [--load-per-core 2]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from load_generator import Load  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
TESTS = os.path.join(ROOT, "build", "vardel_integration_tests")
TEST = "SoundServers/WatchedSource.ASourceAlreadyGoneIsLostAtOnce/"


def one_start(kind):
    """The start time in ms of one server of the kind, or the failure's text."""
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "report.json")
        run = subprocess.run([TESTS, "--gtest_filter=" + TEST + kind, "--gtest_output=json:" + report],
                             capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            return None, run.stdout[-2000:]
        with open(report) as f:
            case = json.load(f)["testsuites"][0]["testsuite"][0]
        if "sound_server_start_ms" not in case:
            return None, "skipped: " + run.stdout[-500:]
        return int(case["sound_server_start_ms"]), ""


def measure(kind, runs, parallel):
    with ThreadPoolExecutor(parallel) as pool:
        results = list(pool.map(lambda _: one_start(kind), range(runs)))
    times = sorted(t for t, _ in results if t is not None)
    failures = [why for t, why in results if t is None]
    return times, failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--parallel", type=int, default=4)
    ap.add_argument("--load-per-core", type=int, default=0)
    args = ap.parse_args()
    load = Load(args.load_per_core) if args.load_per_core else None
    try:
        for kind in ("PulseAudio", "PipeWire"):
            times, failures = measure(kind, args.runs, args.parallel)
            if times:
                print("%-10s %d starts, %d at once: median %d ms, max %d ms, min %d ms; load %.1f"
                      % (kind, len(times), args.parallel, statistics.median(times), times[-1], times[0],
                         os.getloadavg()[0]))
            for why in failures:
                print("%s failed:\n%s" % (kind, why))
    finally:
        if load:
            load.stop()


if __name__ == "__main__":
    main()
