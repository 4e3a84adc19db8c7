#!/usr/bin/env python3
"""Window benchmark: the time from launch until the main window is mapped, and the memory (PSS)
of every process of the program once it is idle, next to WebKitGTK's own MiniBrowser showing a
small page on the same display.

Run from the repository root after ./scripts/build:
    scripts/with-services python3 native/tests/benchmark/window_benchmark.py [--runs 3] [--idle 8]

Targets: window mapped within 0.5 s of launch; idle PSS of the whole program under 150 MiB.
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
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"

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
    """(PSS, USS): the proportional share, and the pages of this process alone."""
    pss = uss = 0
    try:
        for line in open("/proc/%d/smaps_rollup" % pid):
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
            elif line.startswith("Private_"):
                uss += int(line.split()[1])
    except OSError:
        pass
    return pss, uss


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
        pss, uss = memory_kib(pid)
        old = per.get(name, (0, 0))
        per[name] = (old[0] + pss, old[1] + uss)
    p.terminate()
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return (mapped - t0) if mapped else None, per


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    # WebKit's memory-pressure check runs every 10 s: idle is measured after a few of them.
    ap.add_argument("--idle", type=float, default=30)
    opts = ap.parse_args()
    page = tempfile.NamedTemporaryFile("w", suffix=".html", delete=False)
    page.write("<!doctype html><title>Vardel Recorder</title><h1>Vardel Recorder</h1>")
    page.close()
    rows = []
    for run in range(opts.runs):
        home = tempfile.mkdtemp(prefix="vardel-window.")
        os.makedirs(os.path.join(home, "run"), mode=0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"), XDG_DATA_HOME="",
                   XDG_STATE_HOME="", XDG_CONFIG_HOME="", XDG_CACHE_HOME="")
        prog = measure([os.path.join(BUILD, "vardel-recorder")], env, opts.idle)
        hand = measure([MINIBROWSER, "file://" + page.name], env, opts.idle) if os.access(MINIBROWSER, os.X_OK) else (None, {})
        rows.append((prog, hand))
        shutil.rmtree(home, ignore_errors=True)
    os.unlink(page.name)

    fmt = lambda t: "%.3f" % t if t is not None else "n/a"
    print("window mapped after launch (s), %d runs; idle PSS after %.0f s" % (opts.runs, opts.idle))
    print("%-36s %14s %14s" % ("", "program", "MiniBrowser"))
    for i, (prog, hand) in enumerate(rows):
        print("%-36s %14s %14s" % ("run %d: mapped after (target < 0.5)" % (i + 1), fmt(prog[0]), fmt(hand[0])))
    print("idle memory per process (PSS / USS; PSS shares libraries with every process that maps them,")
    print("so other WebKit programs running at the same time lower it):")
    for label, idx in (("program", 0), ("MiniBrowser", 1)):
        per = rows[-1][idx][1]
        for name, (pss, uss) in sorted(per.items(), key=lambda kv: -kv[1][0]):
            print("  %-12s %-22s %8.1f MiB %8.1f MiB" % (label, name, pss / 1024, uss / 1024))
    total = lambda per, i: sum(v[i] for v in per.values()) / 1024
    print("%-36s %11.1f MiB %10.1f MiB" % ("idle PSS, all processes (target < 150)", total(rows[-1][0][1], 0),
                                           total(rows[-1][1][1], 0)))
    print("%-36s %11.1f MiB %10.1f MiB" % ("idle USS, all processes", total(rows[-1][0][1], 1), total(rows[-1][1][1], 1)))


if __name__ == "__main__":
    main()
