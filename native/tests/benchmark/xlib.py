"""Xlib and XTest through ctypes, with the argument and result types of the calls the benchmarks make;
and an X display of a benchmark's own."""
import ctypes
import os
import subprocess
import time

_P, _UL, _I, _U = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint

_CALLS = {
    # name: (result type or None, argument types)
    "XOpenDisplay": (_P, [ctypes.c_char_p]),
    "XCloseDisplay": (None, [_P]),
    "XDefaultRootWindow": (_UL, [_P]),
    "XDefaultScreen": (None, [_P]),
    "XDefaultDepth": (None, [_P, _I]),
    "XCreatePixmap": (_UL, [_P, _UL, _U, _U, _U]),
    "XCreateGC": (_P, [_P, _UL, _UL, _P]),
    "XSetForeground": (None, [_P, _P, _UL]),
    "XFillRectangle": (None, [_P, _UL, _P, _I, _I, _U, _U]),
    "XCopyArea": (None, [_P, _UL, _UL, _P, _I, _I, _U, _U, _I, _I]),
    "XCreateSimpleWindow": (_UL, [_P, _UL, _I, _I, _U, _U, _U, _UL, _UL]),
    "XMapRaised": (None, [_P, _UL]),
    "XRaiseWindow": (None, [_P, _UL]),
    "XSetWindowBackground": (None, [_P, _UL, _UL]),
    "XClearWindow": (None, [_P, _UL]),
    "XFlush": (None, [_P]),
    "XSync": (None, [_P, _I]),
}

_XTEST_CALLS = {
    "XTestFakeMotionEvent": (None, [_P, _I, _I, _I, _UL]),
    "XTestFakeButtonEvent": (None, [_P, _U, _I, _UL]),
}


def _typed(library, calls):
    lib = ctypes.CDLL(library)
    for name, (result, args) in calls.items():
        fn = getattr(lib, name)
        if result is not None:
            fn.restype = result
        fn.argtypes = args
    return lib


def load():
    return _typed("libX11.so.6", _CALLS)


def load_xtest():
    return _typed("libXtst.so.6", _XTEST_CALLS)


def start_xvfb(width, height, first=150):
    """Xvfb of that size on the first free display number from first, once its socket is there:
    (the process, its display name)."""
    n = first
    while os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
        n += 1
    xvfb = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "%dx%dx24" % (width, height), "-nolisten", "tcp",
                             "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists("/tmp/.X11-unix/X%d" % n):
            break
        time.sleep(0.05)
    return xvfb, ":%d" % n
