#!/usr/bin/env python3
"""Recording benchmark: the program (through its JSON-lines driver) next to the same FFmpeg
command run by hand, in one run, on the same display and the same moving picture.

Run from the repository root after ./scripts/build:
    scripts/with-services python3 native/tests/benchmark/recording_benchmark.py [--seconds 20]

Prints, each figure beside its counterpart by hand:
  - a recording of a moving picture: decoded frames, dropped frames and the longest gap within
    the same stretch of media, FFmpeg's CPU, the program's own CPU and its own peak memory;
  - the start (request to reply, against FFmpeg's spawn to its first frame) and the stop (request
    to reply, against "q" to FFmpeg's exit), each with and without a microphone;
  - the media kept after SIGKILL of the program (by hand: of FFmpeg) 3 s and 8 s into a
    recording of a still and of a moving picture;
  - list_microphones against FFmpeg's "-sources pulse".
Targets: own CPU under 2 % of FFmpeg's; no frame fewer than by hand; start within 1.1 x of
FFmpeg's own start by hand.
"""
import argparse
import json
import os
import queue
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.path.join(ROOT, "build")
TICK = os.sysconf("SC_CLK_TCK")
MONITOR = "VARDEL-BENCH"
ACCOUNT = "benchmark-token-%d" % os.getpid()
MIC = "vardel_quiet"  # a null source in blocks of a few ms, as a real microphone
FPS = 30


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime, children excluded


def peak_rss_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def children(pid):
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            out += [int(c) for c in open("/proc/%d/task/%s/children" % (pid, task)).read().split()]
        except OSError:
            pass
    return out


def capture_child(pid):
    for c in children(pid):
        try:
            if b"x11grab" in open("/proc/%d/cmdline" % c, "rb").read():
                return c
        except OSError:
            pass
    return None


def wait_gone(pid, timeout=30):
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        return
    select.select([fd], [], [], timeout)
    os.close(fd)


def post(url, body, form=False):
    data = body.encode() if form else json.dumps(body).encode()
    kind = "application/x-www-form-urlencoded" if form else "application/json"
    req = urllib.request.Request(url, data=data, headers={"Content-Type": kind}, method="POST")
    with urllib.request.urlopen(req) as r:
        return r.read()


def frame_times(path):
    """Presentation times of the decoded video frames."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time",
                          "-of", "csv=p=0", path], capture_output=True, text=True).stdout
    return sorted(float(x) for x in out.split() if x not in ("", "N/A"))


def media_kept(path):
    """Seconds of video FFmpeg can read from what is left (first to last packet), 0 when none."""
    if not os.path.exists(path):
        return 0.0
    out = subprocess.run(["ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                          "-of", "csv=p=0", path], capture_output=True, text=True).stdout
    times = [float(x) for x in out.split() if x not in ("", "N/A")]
    return max(times) - min(times) if times else 0.0


def frame_stats(path, seconds):
    """Decoded frames, dropped frames and the longest gap (ms) in the first `seconds` of media."""
    times = frame_times(path)
    if not times:
        return 0, 0, 0.0
    first = times[0]
    window = [t for t in times if t < first + seconds]
    gaps = [b - a for a, b in zip(window, window[1:])]
    expected = round(seconds * FPS)
    return len(window), max(expected - len(window), 0), 1000 * max(gaps, default=0)


def capture_args(mic, output):
    # The program's capture command line for this display (x11grab + pulse, VP9 with Opus).
    a = ["-hide_banner", "-nostats", "-loglevel", "info", "-progress", "pipe:1", "-stats_period", "0.1", "-n",
         "-thread_queue_size", "512", "-f", "x11grab", "-framerate", "30", "-video_size", "1280x720", "-draw_mouse", "1",
         "-i", os.environ["DISPLAY"] + "+0,0"]
    if mic:
        a += ["-thread_queue_size", "512", "-f", "pulse", "-i", mic]
    a += ["-vf", "scale=w='min(1920,iw)':h='min(1080,ih)':force_original_aspect_ratio=decrease:force_divisible_by=2",
          "-c:v", "libvpx-vp9", "-b:v", "4M", "-maxrate", "5M", "-bufsize", "8M", "-g", "60", "-deadline", "realtime",
          "-cpu-used", "8", "-row-mt", "1", "-lag-in-frames", "0"]
    if mic:
        a += ["-c:a", "libopus", "-b:a", "128k"]
    return a + ["-pix_fmt", "yuv420p", "-flush_packets", "1", "-cluster_time_limit", "1000", output]


class ByHand:
    """FFmpeg with the program's arguments, run directly."""

    def __init__(self, mic, output):
        self.t0 = time.time()
        self.p = subprocess.Popen(["ffmpeg"] + capture_args(mic, output), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.first_frame = None
        for line in self.p.stdout:
            if line.startswith("frame=") and line.strip() != "frame=0":
                self.first_frame = time.time()
                break
        threading.Thread(target=lambda: [None for _ in self.p.stdout], daemon=True).start()

    def stop(self):
        t = time.time()
        self.p.stdin.write("q")
        self.p.stdin.flush()
        self.p.wait(timeout=60)
        return time.time() - t


class Driver:
    def __init__(self, args, env):
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put((time.time(), json.loads(line)))

    def call(self, cmd, args=None):
        i = self.next_id
        self.next_id += 1
        sent = time.time()
        self.p.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args or {}}) + "\n")
        self.p.stdin.flush()
        while True:
            at, msg = self.lines.get(timeout=120)
            if msg.get("id") == i:
                return at - sent, msg

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


class Bench:
    def __init__(self, work):
        self.work = work
        self.service = subprocess.Popen([os.path.join(BUILD, "vardel-devservice"), "--backend-port", "0",
                                         "--gateway-port", "0", "--web-port", "0"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.urls = json.loads(self.service.stdout.readline())
        link = json.loads(post(self.urls["backend_url"] + "/api/desktop/links", {"device_name": "benchmark"}))
        post(self.urls["frontend_url"] + "/desktop/connect/approve", "link=" + link["link_id"], form=True)
        token = json.loads(post(self.urls["backend_url"] + "/api/desktop/links/%s/redeem" % link["link_id"],
                                {"poll_secret": link["poll_secret"]}))["token"]
        subprocess.run(["secret-tool", "store", "--label=Vardel benchmark", "service", "io.vardel.recorder", "account",
                        ACCOUNT], input=token, text=True, check=True)
        self.homes = 0

    def driver(self, kind=None):
        self.homes += 1
        home = os.path.join(self.work, "home-%d" % self.homes)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_STATE_HOME=os.path.join(home, "state"))
        d = (kind or Driver)([os.path.join(BUILD, "vardel-driver"), "--backend", self.urls["backend_url"], "--token-account",
                    ACCOUNT], env)
        d.home = home
        return d

    def close(self):
        subprocess.run(["secret-tool", "clear", "service", "io.vardel.recorder", "account", ACCOUNT])
        self.service.terminate()


def start_args(mic):
    return {"displayId": MONITOR, "micId": mic, "zoomOnTyping": False}


def start(drv, mic):
    """start_recording; on a loaded machine the loopback backend may time out once: tried again."""
    for attempt in range(3):
        took, started = drv.call("start_recording", start_args(mic))
        if started.get("ok"):
            return took, started
        if started.get("error", {}).get("code") != "network":
            break
    sys.exit("start failed: %s" % started)


def recording(bench, seconds):
    drv = bench.driver()
    _, started = start(drv, MIC)
    ffmpeg = capture_child(drv.p.pid)
    cpu_before = cpu_seconds(drv.p.pid)
    time.sleep(seconds + 1)  # the stretch counted, and a second to spare on both sides
    ffmpeg_cpu = cpu_seconds(ffmpeg) if ffmpeg else 0
    program_cpu = cpu_seconds(drv.p.pid) - cpu_before
    _, stopped = drv.call("stop_recording")
    peak = peak_rss_kib(drv.p.pid)
    drv.close()
    if not stopped.get("ok"):
        sys.exit("stop failed: %s" % stopped)
    prog = frame_stats(stopped["value"]["file_path"], seconds) + (ffmpeg_cpu, program_cpu, peak)

    out = os.path.join(bench.work, "by-hand.webm")
    hand = ByHand(MIC, out)
    time.sleep(seconds + 1)
    hand_cpu = cpu_seconds(hand.p.pid)
    hand.stop()
    return prog, frame_stats(out, seconds) + (hand_cpu,)


def start_stop(bench, mic, runs):
    prog, hand = [], []
    for r in range(runs):
        drv = bench.driver()
        drv.call("list_displays")  # the program is up
        t_start, started = start(drv, mic)
        time.sleep(2)
        t_stop, _ = drv.call("stop_recording")
        drv.close()
        prog.append((t_start, t_stop))
        out = os.path.join(bench.work, "start-stop-%s-%d.webm" % (mic or "none", r))
        h = ByHand(mic, out)
        time.sleep(2)
        hand.append((h.first_frame - h.t0, h.stop()))
    med = lambda xs: sorted(xs)[len(xs) // 2]
    return tuple(med([p[i] for p in prog]) for i in (0, 1)), tuple(med([h[i] for h in hand]) for i in (0, 1))


def killed(bench, at, moving, picture_on, picture_off):
    (picture_on if moving else picture_off)()
    drv = bench.driver()
    _, started = start(drv, MIC)
    session = started["value"]["session_id"]
    ffmpeg = capture_child(drv.p.pid)
    time.sleep(at)
    drv.p.kill()
    drv.p.wait()
    if ffmpeg:
        wait_gone(ffmpeg)
    segment = os.path.join(drv.home, "data", "io.vardel.recorder", "recordings", ".work", session, "segment-0.webm")
    prog = media_kept(segment)

    out = os.path.join(bench.work, "killed-%s-%s.webm" % (at, moving))
    hand = ByHand(MIC, out)
    time.sleep(at)
    hand.p.kill()
    hand.p.wait()
    return prog, media_kept(out)


def microphones(bench, runs):
    drv = bench.driver()
    drv.call("list_displays")
    prog = sorted(drv.call("list_microphones")[0] for _ in range(runs))[runs // 2]
    drv.close()
    hand = []
    for _ in range(runs):
        t = time.time()
        subprocess.run(["ffmpeg", "-hide_banner", "-sources", "pulse"], capture_output=True)
        hand.append(time.time() - t)
    return prog, sorted(hand)[runs // 2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--runs", type=int, default=3)
    opts = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vardel-bench.")
    subprocess.run(["xrandr", "--setmonitor", MONITOR, "1280/339x720/190+0+0", "none"], check=True)
    picture = [None]

    def picture_on():
        if picture[0] is None:
            picture[0] = subprocess.Popen(["ffplay", "-loglevel", "quiet", "-noborder", "-left", "0", "-top", "0", "-an",
                                           "-f", "lavfi", "testsrc2=size=1280x720:rate=30"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(2)  # the picture is on screen

    def picture_off():
        if picture[0] is not None:
            picture[0].terminate()
            picture[0].wait()
            picture[0] = None
            time.sleep(0.5)

    bench = Bench(work)
    try:
        kills = {}
        for moving in (False, True):
            for at in (3, 8):
                kills[(moving, at)] = killed(bench, at, moving, picture_on, picture_off)
        picture_on()
        rec_prog, rec_hand = recording(bench, opts.seconds)
        ss = {mic: start_stop(bench, mic, opts.runs) for mic in (None, MIC)}
        mics = microphones(bench, opts.runs)
    finally:
        picture_off()
        bench.close()

    row = lambda label, a, b: print("%-52s %12s %12s" % (label, a, b))
    print("moving picture 1280x720 at %d fps, microphone %s, %.0f s counted; medians of %d runs for start and stop"
          % (FPS, MIC, opts.seconds, opts.runs))
    row("", "program", "by hand")
    row("decoded frames in the counted stretch", rec_prog[0], rec_hand[0])
    row("dropped frames", rec_prog[1], rec_hand[1])
    row("longest gap between frames (ms)", "%.0f" % rec_prog[2], "%.0f" % rec_hand[2])
    row("FFmpeg CPU (s)", "%.2f" % rec_prog[3], "%.2f" % rec_hand[3])
    row("program's own CPU while recording (s)", "%.3f" % rec_prog[4], "-")
    row("  of FFmpeg's CPU (target < 2 %)", "%.2f %%" % (100 * rec_prog[4] / max(rec_prog[3], 1e-9)), "")
    row("program's own peak memory (VmHWM, no child)", "%d KiB" % rec_prog[5], "-")
    for mic in (None, MIC):
        (ps, pt), (hs, ht) = ss[mic]
        what = "with microphone" if mic else "without microphone"
        row("start %s (s; target < 1.1 x)" % what, "%.3f" % ps, "%.3f" % hs)
        row("stop %s (s)" % what, "%.3f" % pt, "%.3f" % ht)
    for (moving, at), (p, h) in sorted(kills.items()):
        row("media kept after SIGKILL at %d s, %s (s)" % (at, "moving" if moving else "still"), "%.2f" % p, "%.2f" % h)
    row("list_microphones (s; by hand: ffmpeg -sources pulse)", "%.3f" % mics[0], "%.3f" % mics[1])
    print("frames: %s" % ("no fewer than by hand" if rec_prog[0] >= rec_hand[0]
                          else "%d fewer than by hand" % (rec_hand[0] - rec_prog[0])))


if __name__ == "__main__":
    main()
