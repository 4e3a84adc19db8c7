#!/usr/bin/env python3
"""Listing benchmark: list_pending (through the JSON-lines driver) over a store of 100 to 3,000
entries in the store's own format, each with its recording file, plus a tenth as many recording
files the store does not know, next to the same listing done by hand on the same store and folder
(read the store, check every entry's file, read the folder, check every file against the kept
entries, the markers and its status and age, sort by date, and the reply written as one JSON line
and read back, as the driver's is). Sizes and sides interleaved; each sample the best of three
listings; medians.

Run from the repository root after ./scripts/build:
    scripts/with-services python3 native/tests/benchmark/listing_benchmark.py [--runs 3] [--case sizes|kept-parts|all]

Targets: 1,000 entries listed in 50 ms or less; 2,000 in at most 2.5 x the time of 1,000.

The kept-parts case (--case kept-parts): 100 entries, with and without a recording whose parts
wait for room to be joined, its first part a 10-minute WebM of about 320 MB that a run cut short
(no length stated in it, so the program reads it block by block): the first listing, and the
median of the listings after it. Target: later listings as fast as without the recording. That
recording's data folder is a small tmpfs without room for the join (mount: run as root).
"""
import argparse
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recording_benchmark import BUILD, Driver  # noqa: E402

SIZES = (100, 300, 1000, 2000, 3000)
BEST_OF = 3
OLD = time.time() - 3600  # an hour ago: every stray file is old enough to be listed


def craft(data, n):
    """A store of n completed entries with their files, and n / 10 files it does not know."""
    rec = os.path.join(data, "recordings")
    os.makedirs(rec)
    entries = []
    for i in range(n):
        path = os.path.join(rec, "vardel-20260105-%06d.webm" % i)
        with open(path, "wb") as f:
            f.write(b"x" * 64)
        entries.append({"session_id": "session-%06d" % i, "file_path": path, "content_type": "video/webm",
                        "size_bytes": 64, "duration_ms": 1000 + i,
                        "created_at": "2026-01-05T%02d:%02d:%02dZ" % (i // 3600 % 24, i // 60 % 60, i % 60),
                        "recording_access_token": "token-%d" % i, "click_data": True, "stopped": True})
    for i in range(n // 10):
        path = os.path.join(rec, "vardel-20260106-%06d.webm" % i)
        with open(path, "wb") as f:
            f.write(b"y" * 64)
        os.utime(path, (OLD, OLD))
    with open(os.path.join(data, "pending-recordings.json"), "w") as f:
        f.write(json.dumps({"version": 1, "recordings": entries}, indent=2))


def item(id, session_id, path, content_type, size, duration, created_at, click_data):
    """One item of the reply, with the fields list_pending gives."""
    return {"id": id, "session_id": session_id, "file_path": path, "file_name": os.path.basename(path),
            "content_type": content_type, "size_bytes": size, "duration_ms": duration, "created_at": created_at,
            "click_data": click_data, "uploading": False, "code": None}


def by_hand(data):
    """The same listing, written plainly: returns the number of items."""
    rec = os.path.join(data, "recordings")
    with open(os.path.join(data, "pending-recordings.json")) as f:
        entries = json.load(f)["recordings"]
    kept = []
    for e in entries:
        try:
            if stat.S_ISREG(os.lstat(e["file_path"]).st_mode):
                kept.append(e)
        except OSError:
            pass
    items = [item(e["session_id"], e["session_id"], e["file_path"], e["content_type"], e["size_bytes"],
                  e.get("duration_ms"), e["created_at"], e["click_data"])
             for e in kept if not e.get("uploaded") and not e.get("in_progress")]
    known = {os.path.normpath(e["file_path"]) for e in kept}
    now = time.time()
    for d in os.scandir(rec):
        name = d.name
        if name.endswith(".uploaded") or not (name.startswith("vardel-") and name.endswith((".mp4", ".webm"))):
            continue
        if os.path.normpath(d.path) in known:
            continue
        if os.path.exists(d.path + ".cancelled") or os.path.exists(d.path + ".uploaded"):
            continue
        st = os.lstat(d.path)
        if stat.S_ISREG(st.st_mode) and st.st_size > 0 and now - st.st_mtime >= 30:
            created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(st.st_mtime))
            content_type = "video/mp4" if name.endswith(".mp4") else "video/webm"
            items.append(item("local:" + name, None, d.path, content_type, st.st_size, None, created, False))
    items.sort(key=lambda i: i["created_at"], reverse=True)
    return len(json.loads(json.dumps(items)))


def cut_part(path):
    """A 10-minute VP9 part as a run cut short leaves it: written to a pipe (no length, no index);
    returns the 10-second file it repeats, a finished part."""
    short = path + ".10s.webm"
    ffmpeg = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"]
    subprocess.run(ffmpeg + ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=10,noise=alls=20:allf=t",
                             "-f", "lavfi", "-i", "sine=frequency=440:duration=10", "-c:v", "libvpx-vp9",
                             "-deadline", "realtime", "-cpu-used", "8", "-b:v", "4M", "-minrate", "4M", "-maxrate", "4M",
                             "-lag-in-frames", "0", "-c:a", "libopus", "-pix_fmt", "yuv420p",
                             "-cluster_time_limit", "1000", short], check=True)
    with open(path, "wb") as out:
        subprocess.run(ffmpeg + ["-stream_loop", "59", "-i", short, "-c", "copy", "-map_metadata", "-1", "-cluster_time_limit", "1000",
                                 "-f", "webm", "pipe:1"], stdout=out, check=True)
    os.truncate(path, os.path.getsize(path) - 100000)  # part-way into its last cluster
    return short


def kept_parts_case(work, runs):
    part = os.path.join(work, "part.webm")
    short = cut_part(part)
    drivers = {}
    mounted = []
    try:
        for kept in (False, True):
            home = os.path.join(work, "home-kept-%d" % kept)
            data = os.path.join(home, "data", "io.vardel.recorder")
            # Both lists on a tmpfs alike; the kept one's is too small for the join (which the
            # program's start tries otherwise).
            os.makedirs(data)
            size = (os.path.getsize(part) + os.path.getsize(short) if kept else 0) + (64 << 20)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", data], check=True)
            mounted.append(data)
            craft(data, 100)
            if kept:
                parts = os.path.join(data, "recordings", ".work", "session-kept")
                os.makedirs(parts)
                shutil.copyfile(part, os.path.join(parts, "segment-0.webm"))
                shutil.copyfile(short, os.path.join(parts, "segment-1.webm"))
                open(os.path.join(parts, "kept"), "w").close()  # kept by the stop, not left by a crash
                store = os.path.join(data, "pending-recordings.json")
                with open(store) as f:
                    doc = json.load(f)
                doc["recordings"].append({
                    "session_id": "session-kept", "file_path": os.path.join(parts, "segment-0.webm"),
                    "content_type": "video/webm", "size_bytes": os.path.getsize(part), "duration_ms": 1000,
                    "created_at": "2026-01-07T00:00:00Z", "recording_access_token": "token-kept",
                    "click_data": True, "stopped": True, "code": "concat_failed", "parts_dir": parts,
                    "join_waits_for_room": True})
                with open(store, "w") as f:
                    f.write(json.dumps(doc, indent=2))
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                       XDG_STATE_HOME=os.path.join(home, "state"))
            drivers[kept] = Driver([os.path.join(BUILD, "vardel-driver")], env)
            drivers[kept].call("get_config")
        first, later = {}, {}
        for kept in (False, True):
            took, reply = drivers[kept].call("list_pending")
            rows = [r for r in reply["value"] if r["id"] == "session-kept"]
            if kept and not (rows and rows[0]["duration_ms"] and rows[0]["duration_ms"] > 600000):
                sys.exit("the kept parts' row gives no length of 10 minutes: %s" % rows)
            first[kept] = took
            later[kept] = sorted(drivers[kept].call("list_pending")[0] for _ in range(10 * runs))
    finally:
        for drv in drivers.values():
            drv.close()
        for m in mounted:
            subprocess.run(["umount", "-l", m])
    med = lambda xs: xs[len(xs) // 2]
    print("list_pending over 100 entries, with and without a recording whose first kept part is a cut"
          " 10-minute WebM of %d MB (page cache warm); later: median of %d" % (os.path.getsize(part) >> 20, 10 * runs))
    print("%-34s %12s %12s" % ("", "first (ms)", "later (ms)"))
    for kept in (False, True):
        print("%-34s %12.1f %12.1f" % ("with the kept part" if kept else "without", 1000 * first[kept],
                                       1000 * med(later[kept])))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--case", choices=("sizes", "kept-parts", "all"), default="all")
    opts = ap.parse_args()
    if opts.case != "sizes":
        work = tempfile.mkdtemp(prefix="vardel-listing.")
        try:
            kept_parts_case(work, opts.runs)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        if opts.case == "kept-parts":
            return
    work = tempfile.mkdtemp(prefix="vardel-listing.")
    drivers = {}
    try:
        for n in SIZES:
            home = os.path.join(work, "home-%d" % n)
            data = os.path.join(home, "data", "io.vardel.recorder")
            craft(data, n)
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                       XDG_STATE_HOME=os.path.join(home, "state"))
            drivers[n] = (Driver([os.path.join(BUILD, "vardel-driver")], env), data)
            drivers[n][0].call("get_config")  # the program is up
        prog = {n: [] for n in SIZES}
        hand = {n: [] for n in SIZES}
        for _ in range(opts.runs):
            for n in SIZES:
                drv, data = drivers[n]
                # Each sample is the best of a few listings, side by side, so that a moment of
                # load on a busy machine does not stand for the listing's own time.
                p_best = h_best = None
                for _ in range(BEST_OF):
                    took, reply = drv.call("list_pending")
                    if not reply.get("ok") or len(reply["value"]) != n + n // 10:
                        sys.exit("list_pending gave %s items for %d" % (len(reply.get("value") or []), n))
                    t = time.time()
                    if by_hand(data) != n + n // 10:
                        sys.exit("the listing by hand disagrees at %d" % n)
                    h = time.time() - t
                    p_best = took if p_best is None else min(p_best, took)
                    h_best = h if h_best is None else min(h_best, h)
                prog[n].append(p_best)
                hand[n].append(h_best)
    finally:
        for drv, _ in drivers.values():
            drv.close()
        shutil.rmtree(work, ignore_errors=True)

    med = lambda xs: sorted(xs)[len(xs) // 2]
    print("list_pending over n store entries (each with its file) and n / 10 unknown files; medians of %d runs,"
          " each the best of %d" % (opts.runs, BEST_OF))
    print("%-10s %14s %14s %8s" % ("entries", "program (s)", "by hand (s)", "ratio"))
    for n in SIZES:
        print("%-10d %14.4f %14.4f %8.2f" % (n, med(prog[n]), med(hand[n]), med(prog[n]) / max(med(hand[n]), 1e-9)))
    print("1,000 entries: %.1f ms (target <= 50); 2,000 / 1,000: %.2f (target <= 2.5)"
          % (1000 * med(prog[1000]), med(prog[2000]) / max(med(prog[1000]), 1e-9)))


if __name__ == "__main__":
    main()
