"""A wall clock on the screen, for benchmarks that ask when a frame in a file was on screen.

A thread paints the wall time (in 4 ms steps, Gray-coded so that neighbouring steps differ in one
stripe) as a row of black and white stripes across the top of the root window, each picture
drawn in a pixmap and put on screen with one request, so a grab never sees half of one.
`time_of(path, near, index)` decodes a frame of a video file back to the wall time it showed,
`times(path, near)` every frame.

The stripes need the top STRIPE_HEIGHT pixels of the recorded monitor, uncovered, starting at
x = 0 of the display.
"""
import re
import subprocess
import threading
import time

import xlib

BITS = 20
STEP_MS = 4
STRIPE_WIDTH = 32
STRIPE_HEIGHT = 24


class ScreenClock:
    def __init__(self):
        x = xlib.load()
        self.x = x
        self.d = x.XOpenDisplay(None)
        if not self.d:
            raise SystemExit("cannot open the X display")
        self.root = x.XDefaultRootWindow(self.d)
        self.width = BITS * STRIPE_WIDTH
        depth = x.XDefaultDepth(self.d, x.XDefaultScreen(self.d))
        self.pixmap = x.XCreatePixmap(self.d, self.root, self.width, STRIPE_HEIGHT, depth)
        self.gc = x.XCreateGC(self.d, self.pixmap, 0, None)
        self.running = True
        self.thread = threading.Thread(target=self._paint, daemon=True)
        self.thread.start()

    def _paint(self):
        x, shown = self.x, None
        while self.running:
            code = gray(int(time.time() * 1000) // STEP_MS % (1 << BITS))
            if code != shown:
                x.XSetForeground(self.d, self.gc, 0)
                x.XFillRectangle(self.d, self.pixmap, self.gc, 0, 0, self.width, STRIPE_HEIGHT)
                x.XSetForeground(self.d, self.gc, 0xFFFFFF)
                for bit in range(BITS):
                    if code >> (BITS - 1 - bit) & 1:
                        x.XFillRectangle(self.d, self.pixmap, self.gc, bit * STRIPE_WIDTH, 0, STRIPE_WIDTH, STRIPE_HEIGHT)
                x.XCopyArea(self.d, self.pixmap, self.root, self.gc, 0, 0, self.width, STRIPE_HEIGHT, 0, 0)
                x.XFlush(self.d)
                shown = code
            time.sleep(0.001)

    def close(self):
        self.running = False
        self.thread.join()
        self.x.XCloseDisplay(self.d)


def gray(v):
    return v ^ (v >> 1)


def from_gray(g):
    v = 0
    while g:
        v ^= g
        g >>= 1
    return v


def _decode(row, near):
    """The wall time (s) of one row of stripes, nearest `near`; None when it shows no clock."""
    code = 0
    for bit in range(BITS):
        px = row[bit * STRIPE_WIDTH + STRIPE_WIDTH // 2]
        if 64 < px < 192:
            return None  # neither black nor white: no clock there
        code = code << 1 | (px >= 128)
    step = from_gray(code)
    period = (1 << BITS) * STEP_MS / 1000
    base = near - ((near * 1000 // STEP_MS) % (1 << BITS)) * STEP_MS / 1000
    candidates = [base + step * STEP_MS / 1000 + k * period for k in (-1, 0, 1)]
    return min(candidates, key=lambda t: abs(t - near))


def times(path, near, shrunk=1.0):
    """(presentation time, wall time the clock showed or None) in s of every video frame of the
    file, in order. shrunk: the file's picture width against the screen's (a recording scaled
    down)."""
    width = BITS * STRIPE_WIDTH
    crop = "crop=%d:%d:0:0" % (round(width * shrunk), round(STRIPE_HEIGHT * shrunk))
    if shrunk != 1.0:
        crop += ",scale=%d:%d:flags=neighbor" % (width, STRIPE_HEIGHT)
    p = subprocess.run(["ffmpeg", "-v", "info", "-copyts", "-i", path, "-map", "0:v:0", "-vf",
                        crop + ",showinfo", "-fps_mode", "passthrough", "-f", "rawvideo",
                        "-pix_fmt", "gray", "-"], capture_output=True)
    pts = [float(t) for t in re.findall(r"pts_time:([0-9.eE+\-]+)", p.stderr.decode(errors="replace"))]
    size = width * STRIPE_HEIGHT
    out = []
    for i, t in enumerate(pts):
        frame = p.stdout[i * size:(i + 1) * size]
        if len(frame) < size:
            break
        out.append((t, _decode(frame[width * (STRIPE_HEIGHT // 2):width * (STRIPE_HEIGHT // 2 + 1)], near)))
    return out


def time_of(path, near, index=0):
    """The wall time (s) the clock showed in the video frame `index` of the file (in decoding
    order), taken as the one nearest `near` (s); None when the frame has no readable clock."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-vf",
                          "select=eq(n\\,%d),crop=%d:%d:0:0" % (index, BITS * STRIPE_WIDTH, STRIPE_HEIGHT),
                          "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"], capture_output=True).stdout
    width = BITS * STRIPE_WIDTH
    if len(raw) < width * STRIPE_HEIGHT:
        return None
    return _decode(raw[width * (STRIPE_HEIGHT // 2):width * (STRIPE_HEIGHT // 2 + 1)], near)
