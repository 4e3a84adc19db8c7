#!/usr/bin/env python3
"""Window benchmark: the time from launch until the main window is mapped, and the memory (PSS)
of every process of the program's tree once it is idle, next to build/vardel-bare-window (a bare
GTK window of the same size with one web view of the same engine settings, showing a one-line
page) on the same display. The two run one after the other, never at once (PSS splits shared
pages between the processes that map them), interleaved run by run, each side first in every
other pair; medians.

Run from the repository root after ./scripts/build:
    scripts/with-services python3 native/tests/benchmark/window_benchmark.py [--runs 3] [--idle 10]

Target: idle PSS of the whole program at most 1.15 x the bare window's.
"""
import argparse
import ctypes
import os
import select
import shutil
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.path.join(ROOT, "build")

MAP_NOTIFY = 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19


class XMapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xmap", XMapEvent), ("pad", ctypes.c_long * 24)]


class MapWatch:
    """Notes the wall time of the first top-level window mapped on the display after arm()."""

    def __init__(self):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        self.x.XPending.argtypes = [ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(None)
        self.x.XSelectInput(self.dpy, self.x.XDefaultRootWindow(self.dpy), SUBSTRUCTURE_NOTIFY_MASK)
        self.x.XFlush(self.dpy)

    def wait_map(self, timeout):
        deadline = time.time() + timeout
        ev = XEvent()
        fd = self.x.XConnectionNumber(ctypes.c_void_p(self.dpy))
        while time.time() < deadline:
            while self.x.XPending(self.dpy):
                self.x.XNextEvent(self.dpy, ctypes.byref(ev))
                if ev.type == MAP_NOTIFY and not ev.xmap.override_redirect:
                    return time.time()
            select.select([fd], [], [], 0.01)
        return None


def tree(pid):
    out = [pid]
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            for c in open("/proc/%d/task/%s/children" % (pid, task)).read().split():
                out += tree(int(c))
    except OSError:
        pass
    return out


def memory_kib(pid):
    """(PSS, USS, anonymous PSS): the proportional share, the pages of this process alone, and the
    share of its anonymous pages, which other programs mapping the same libraries do not lower."""
    pss = uss = anon = 0
    try:
        for line in open("/proc/%d/smaps_rollup" % pid):
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
            elif line.startswith("Pss_Anon:"):
                anon = int(line.split()[1])
            elif line.startswith("Private_"):
                uss += int(line.split()[1])
    except OSError:
        pass
    return pss, uss, anon


def comm(pid):
    try:
        return open("/proc/%d/comm" % pid).read().strip()
    except OSError:
        return "?"


def measure(argv, env, idle):
    watch = MapWatch()
    t0 = time.time()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mapped = watch.wait_map(30)
    time.sleep(idle)
    per = {}
    for pid in tree(p.pid):
        name = comm(pid)  # the sandbox's helpers (bwrap, xdg-dbus-proxy) count too
        pss, uss, anon = memory_kib(pid)
        old = per.get(name, (0, 0, 0))
        per[name] = (old[0] + pss, old[1] + uss, old[2] + anon)
    p.terminate()
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return (mapped - t0) if mapped else None, per


def median(xs):
    xs = sorted(x for x in xs if x is not None)
    return xs[len(xs) // 2] if xs else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--idle", type=float, default=10)
    opts = ap.parse_args()
    sides = ("program", "bare window")
    runs = {side: [] for side in sides}
    for run in range(opts.runs):
        for side in (sides if run % 2 == 0 else sides[::-1]):  # neither side always the first of a pair
            home = tempfile.mkdtemp(prefix="vardel-window.")
            os.makedirs(os.path.join(home, "run"), mode=0o700)
            env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"), XDG_DATA_HOME="",
                       XDG_STATE_HOME="", XDG_CONFIG_HOME="", XDG_CACHE_HOME="")
            if side == "program":
                argv = [os.path.join(BUILD, "vardel-recorder")]
            else:  # its view's data where the program keeps its own
                argv = [os.path.join(BUILD, "vardel-bare-window"), os.path.join(home, ".local", "share", "io.vardel.recorder")]
            runs[side].append(measure(argv, env, opts.idle))
            shutil.rmtree(home, ignore_errors=True)

    fmt = lambda t: "%.3f" % t if t is not None else "n/a"
    total = lambda per, i: sum(v[i] for v in per.values()) / 1024
    print("window mapped after launch and idle memory after %.0f s; %d runs of each side, interleaved"
          % (opts.idle, opts.runs))
    print("%-44s %14s %14s %8s" % ("", "program", "bare window", "ratio"))
    for i in range(opts.runs):
        print("%-44s %14s %14s" % ("run %d: mapped after (s)" % (i + 1), fmt(runs["program"][i][0]),
                                   fmt(runs["bare window"][i][0])))
        a, b = total(runs["program"][i][1], 0), total(runs["bare window"][i][1], 0)
        print("%-44s %14.1f %14.1f %8.2f" % ("run %d: idle PSS, all processes (MiB)" % (i + 1), a, b, a / b))
    med = {side: (median([r[0] for r in runs[side]]), median([total(r[1], 0) for r in runs[side]]),
                  median([total(r[1], 1) for r in runs[side]]), median([total(r[1], 2) for r in runs[side]]))
           for side in sides}
    ratio = lambda a, b: "%.2f" % (a / b) if a is not None and b else "n/a"
    p, b = med["program"], med["bare window"]
    print("%-44s %14s %14s %8s" % ("median: mapped after (s)", fmt(p[0]), fmt(b[0]), ratio(p[0], b[0])))
    print("%-44s %14.1f %14.1f %8s" % ("median: idle PSS (MiB)", p[1], b[1], ratio(p[1], b[1])))
    pairs = median([total(runs["program"][i][1], 0) / total(runs["bare window"][i][1], 0) for i in range(opts.runs)])
    print("%-44s %14s %14s %8.2f" % ("median of the runs' PSS ratios (target <= 1.15)", "", "", pairs))
    print("%-44s %14.1f %14.1f %8s" % ("median: idle USS (MiB)", p[2], b[2], ratio(p[2], b[2])))
    print("%-44s %14.1f %14.1f %8s" % ("median: idle anonymous PSS (MiB)", p[3], b[3], ratio(p[3], b[3])))
    print("(PSS splits the pages of shared libraries with every process that maps them: other WebKit")
    print("programs running at the same time lower both sides' figures, each run's pair is comparable)")
    print("idle memory per process, median over the runs (PSS / USS / anonymous PSS, MiB):")
    for side in sides:
        names = sorted({n for r in runs[side] for n in r[1]})
        per = [(n,) + tuple(median([r[1].get(n, (0, 0, 0))[i] for r in runs[side]]) / 1024 for i in range(3))
               for n in names]
        for name, pss, uss, anon in sorted(per, key=lambda x: -x[1]):
            print("  %-12s %-22s %8.1f %8.1f %8.1f" % (side, name, pss, uss, anon))


if __name__ == "__main__":
    main()
