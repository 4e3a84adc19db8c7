#!/usr/bin/env python3
"""Recording benchmark: the program (through its JSON-lines driver) next to the same FFmpeg
command run by hand, on the same display and the same moving picture. Every figure is taken
from program and by-hand runs in turn (A B A B ..., --pairs of them, at least 3) and given as
the median of each side.

Run from the repository root after ./scripts/build:
    scripts/with-services python3 native/tests/benchmark/recording_benchmark.py [--seconds 20] [--pairs 3]
(VARDEL_BENCH_BUILD=DIR takes the program from another build tree, to compare two builds.)

Prints, each figure beside its counterpart by hand:
  - a recording of a moving picture: decoded frames, dropped frames and the longest gap within
    the same stretch of media, FFmpeg's CPU, the program's own CPU (from the start command on,
    the start's own work counted) and its own peak memory;
  - the start, with and without a microphone: from the start_recording request, once the
    program has done its start-up work (by hand: from FFmpeg's spawn, with the program's own
    arguments) to the moment the file's first frame was on screen, read from a wall clock
    painted on the screen (screen_clock.py) and decoded from that frame; beside it the start's
    reply (by hand: FFmpeg's first progress report), and the longest step between two frames in
    the part's first 3 s, in the frames' own times and in the screen clock they show (the
    largest over the runs);
  - the stop: request to reply (by hand: "q" to FFmpeg's exit), and how long after FFmpeg's own
    exit the program replied;
  - the media kept after SIGKILL of the program (by hand: of FFmpeg) 3 s and 8 s into a
    recording of a still and of a moving picture;
  - list_microphones against FFmpeg's "-sources pulse".
Targets: own CPU under 2 % of FFmpeg's; no frame fewer than by hand; start to the first frame
within 1.1 x of FFmpeg's by hand; the stop's reply within 50 ms of FFmpeg's exit; no step above
0.15 s in a part's first 3 s.
"""
import argparse
import json
import os
import queue
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screen_clock  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("VARDEL_BENCH_BUILD") or os.path.join(ROOT, "build")
TICK = os.sysconf("SC_CLK_TCK")
MONITOR = "VARDEL-BENCH"
ACCOUNT = "benchmark-token-%d" % os.getpid()
MIC = "vardel_quiet"  # a null source in blocks of a few ms, as a real microphone
FPS = 30
# The program's screen queue for 1280x720 (256 MiB of raw frames) and its filters that leave out
# the frames that waited too long for the encoder.
SCREEN_QUEUE = 256 * 1024 * 1024 // (1280 * 720 * 4)
LATE_FRAMES = ("setpts='st(1,RTCTIME-T*1000000);st(0,if(eq(N,0),ld(1),min(ld(0),ld(1))));"
               "st(4,(ld(1)-ld(0))/1000000-max(0.1,1-0.5*(T-STARTT)));"
               "st(5,eq(N,0)+lte(ld(4),0)+gte(T-ld(2),min(0.15,0.06666666667+ld(4))-0.008333333333));"
               "if(ld(5),st(2,T)+st(3,0),print(st(6,ld(6)+1)*1000+min(st(3,ld(3)+1),999)));PTS+not(ld(5))*1000000000/TB',"
               "select='lt(t,500000000)'")
START_S = 3  # the first seconds of a part, looked at for holes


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
    # The program's capture command line for this display (x11grab + pulse, VP9 with Opus), with a
    # microphone on one wall-clock base taken now, as the program takes it before the spawn.
    base = ["-seek_timestamp", "1", "-ss", "%.3f" % time.time()] if mic else []
    a = ["-hide_banner", "-nostats", "-loglevel", "info", "-progress", "pipe:1", "-stats_period", "0.1", "-n"]
    a += base + ["-thread_queue_size", str(SCREEN_QUEUE), "-f", "x11grab", "-framerate", "30", "-video_size",
                 "1280x720", "-draw_mouse", "1", "-i", os.environ["DISPLAY"] + "+0,0"]
    if mic:
        a += base + ["-thread_queue_size", "512", "-f", "pulse", "-i", mic]
    scale = LATE_FRAMES + ",scale=w='min(1920,iw)':h='min(1080,ih)':force_original_aspect_ratio=decrease:force_divisible_by=2:threads=8"
    if mic:
        a += ["-vf", "split[v][first];[first]trim=end_frame=1,showinfo,nullsink;[v]" + scale,
              "-af", "asplit[a][first];[first]atrim=end_sample=1,ashowinfo,anullsink;[a]asetpts=PTS+0.0065/TB"]
    else:
        a += ["-vf", scale]
    a += ["-c:v", "libvpx-vp9", "-b:v", "4M", "-maxrate", "5M", "-bufsize", "8M", "-g", "60", "-deadline", "realtime",
          "-cpu-used", "8", "-row-mt", "1", "-lag-in-frames", "0", "-threads", "8"]
    if mic:
        a += ["-c:a", "libopus", "-b:a", "128k"]
    a += ["-pix_fmt", "yuv420p"]
    if mic:
        a += ["-enc_time_base:v", "1:1000", "-avoid_negative_ts", "make_zero"]
    return a + ["-flush_packets", "1", "-cluster_time_limit", "1000", output]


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

    def settle(self, timeout=10):
        """Waits for the program's start-up work: the recovery of earlier recordings (its
        "recording://recovered" event) and the FFmpeg run that settles the encoder after it
        (no child process for 0.3 s). A person clicks Start seconds after the window opens."""
        end = time.time() + timeout
        pending = []
        while time.time() < end:
            try:
                at, msg = self.lines.get(timeout=max(0.01, end - time.time()))
            except queue.Empty:
                break
            if msg.get("event") == "recording://recovered":
                break
            pending.append((at, msg))
        for item in pending:
            self.lines.put(item)
        quiet_since = time.time()
        while time.time() < end and time.time() - quiet_since < 0.3:
            if children(self.p.pid):
                quiet_since = time.time()
            time.sleep(0.01)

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


def median(xs):
    return statistics.median(xs)


class ExitWatch:
    """The wall time at which a process ends, seen through its pidfd."""

    def __init__(self, pid):
        self.at = None
        self.fd = os.pidfd_open(pid)
        self.thread = threading.Thread(target=self._wait, daemon=True)
        self.thread.start()

    def _wait(self):
        ready, _, _ = select.select([self.fd], [], [], 120)
        if ready:
            self.at = time.time()
        os.close(self.fd)

    def wait(self):
        self.thread.join(130)
        return self.at


def stop_and_close(drv):
    """stop_recording, then the driver ends: (request to reply in s, the StoppedRecording, the
    program's peak memory in KiB)."""
    took, stopped = drv.call("stop_recording")
    peak = peak_rss_kib(drv.p.pid)
    drv.close()
    if not stopped.get("ok"):
        sys.exit("stop failed: %s" % stopped)
    return took, stopped["value"], peak


def recording_by_program(bench, seconds):
    drv = bench.driver()
    drv.call("list_displays")  # the program is up: from here on its CPU counts, the start's too
    drv.settle()
    cpu_before = cpu_seconds(drv.p.pid)
    start(drv, MIC)
    ffmpeg = capture_child(drv.p.pid)
    time.sleep(seconds + 1)  # the stretch counted, and a second to spare on both sides
    ffmpeg_cpu = cpu_seconds(ffmpeg) if ffmpeg else 0
    program_cpu = cpu_seconds(drv.p.pid) - cpu_before
    _, stopped, peak = stop_and_close(drv)
    return frame_stats(stopped["file_path"], seconds) + (ffmpeg_cpu, program_cpu, peak)


def recording_by_hand(bench, seconds, n):
    out = os.path.join(bench.work, "by-hand-%d.webm" % n)
    hand = ByHand(MIC, out)
    time.sleep(seconds + 1)
    hand_cpu = cpu_seconds(hand.p.pid)
    hand.stop()
    return frame_stats(out, seconds) + (hand_cpu,)


def recording(bench, seconds, pairs):
    """Program and by hand in turn; the medians of each figure."""
    prog, hand = [], []
    for n in range(pairs):
        prog.append(recording_by_program(bench, seconds))
        hand.append(recording_by_hand(bench, seconds, n))
    return [median(col) for col in zip(*prog)], [median(col) for col in zip(*hand)]


def first_frame_after(path, since):
    """Seconds from `since` to the wall time the file's first frame shows on the screen clock."""
    shown = screen_clock.time_of(path, since)
    return None if shown is None else shown - since


def start_holes(path, near):
    """The longest step between two frames in the first START_S s of the file: in the frames' own
    times, and in the screen clock they show (s)."""
    frames = screen_clock.times(path, near)
    if not frames:
        return None, None
    first = frames[0][0]
    window = [f for f in frames if f[0] < first + START_S]
    shown = [f[1] for f in window if f[1] is not None]
    return (max([b[0] - a[0] for a, b in zip(window, window[1:])], default=0),
            max([b - a for a, b in zip(shown, shown[1:])], default=0))


def same_command_line(pid, mic):
    """Warns when the by-hand arguments are not the program's (the base and the file aside)."""
    try:
        program = open("/proc/%d/cmdline" % pid, "rb").read().decode(errors="replace").split("\0")[1:-1]
    except OSError:
        return
    mask = lambda a: ["<base>" if i and a[i - 1] == "-ss" else v for i, v in enumerate(a[:-1])]
    if mask(program) != mask(capture_args(mic, "-")):
        print("note: the by-hand command line is not the program's: %s" % " ".join(program), file=sys.stderr)


def start_stop_by_program(bench, mic):
    drv = bench.driver()
    drv.call("list_displays")  # the program is up
    drv.settle()
    asked = time.time()
    took, started = start(drv, mic)
    child = capture_child(drv.p.pid)
    if child is None:
        sys.exit("the program's capture run was not found")
    same_command_line(child, mic)
    exit_watch = ExitWatch(child)
    time.sleep(START_S + 1)
    stop_asked = time.time()
    t_stop, stopped, _ = stop_and_close(drv)
    exited = exit_watch.wait()
    after_exit = stop_asked + t_stop - exited if exited else None  # left out of the median
    path = stopped["file_path"]
    return (took, first_frame_after(path, asked), t_stop) + start_holes(path, asked) + (after_exit,)


def start_stop_by_hand(bench, mic, n):
    out = os.path.join(bench.work, "start-stop-%s-%d.webm" % (mic or "none", n))
    h = ByHand(mic, out)
    time.sleep(START_S + 1)
    t_stop = h.stop()
    return (h.first_frame - h.t0, first_frame_after(out, h.t0), t_stop) + start_holes(out, h.t0)


def start_stop(bench, mic, pairs):
    """Program and by hand in turn; medians of (start reply or first progress, first frame in the
    file, stop, longest step in the first seconds by frame time and by screen clock[, reply after
    FFmpeg's exit]); the largest of the longest steps."""
    prog, hand = [], []
    for n in range(pairs):
        prog.append(start_stop_by_program(bench, mic))
        hand.append(start_stop_by_hand(bench, mic, n))
    pick = lambda i, col: (max if i in (3, 4) else median)([x for x in col if x is not None])
    med = lambda rows: tuple(pick(i, col) if any(x is not None for x in col) else None
                             for i, col in enumerate(zip(*rows)))
    return med(prog), med(hand)


def killed(bench, at, moving, picture_on, picture_off, n):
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

    out = os.path.join(bench.work, "killed-%s-%s-%d.webm" % (at, moving, n))
    hand = ByHand(MIC, out)
    time.sleep(at)
    hand.p.kill()
    hand.p.wait()
    return prog, media_kept(out)


def microphones(bench, pairs):
    drv = bench.driver()
    drv.call("list_displays")
    prog, hand = [], []
    for _ in range(pairs):
        prog.append(drv.call("list_microphones")[0])
        t = time.time()
        subprocess.run(["ffmpeg", "-hide_banner", "-sources", "pulse"], capture_output=True)
        hand.append(time.time() - t)
    drv.close()
    return median(prog), median(hand)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--pairs", type=int, default=3, help="program and by-hand runs of each figure, in turn")
    opts = ap.parse_args()
    if opts.pairs < 3:
        sys.exit("--pairs: at least 3")
    work = tempfile.mkdtemp(prefix="vardel-bench.")
    subprocess.run(["xrandr", "--setmonitor", MONITOR, "1280/339x720/190+0+0", "none"], check=True)
    picture = [None]

    def picture_on():
        # Below the screen clock's stripes, which stay uncovered.
        if picture[0] is None:
            picture[0] = subprocess.Popen(["ffplay", "-loglevel", "quiet", "-noborder", "-left", "0", "-top",
                                           str(screen_clock.STRIPE_HEIGHT), "-an", "-f", "lavfi",
                                           "testsrc2=size=1280x%d:rate=30" % (720 - screen_clock.STRIPE_HEIGHT)],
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
                runs = [killed(bench, at, moving, picture_on, picture_off, n) for n in range(opts.pairs)]
                kills[(moving, at)] = (median([r[0] for r in runs]), median([r[1] for r in runs]))
        picture_on()
        rec_prog, rec_hand = recording(bench, opts.seconds, opts.pairs)
        clock = screen_clock.ScreenClock()
        try:
            ss = {mic: start_stop(bench, mic, opts.pairs) for mic in (None, MIC)}
        finally:
            clock.close()
        mics = microphones(bench, opts.pairs)
    finally:
        picture_off()
        bench.close()

    row = lambda label, a, b: print("%-64s %12s %12s" % (label, a, b))
    ms = lambda v: "-" if v is None or v != v else "%.0f" % (1000 * v)
    print("moving picture 1280x720 at %d fps, microphone %s, %.0f s counted; program and by hand in turn, "
          "medians of %d pairs; load average %.1f" % (FPS, MIC, opts.seconds, opts.pairs, os.getloadavg()[0]))
    row("", "program", "by hand")
    row("decoded frames in the counted stretch", "%.0f" % rec_prog[0], "%.0f" % rec_hand[0])
    row("dropped frames", "%.0f" % rec_prog[1], "%.0f" % rec_hand[1])
    row("longest gap between frames (ms)", "%.0f" % rec_prog[2], "%.0f" % rec_hand[2])
    row("FFmpeg CPU (s)", "%.2f" % rec_prog[3], "%.2f" % rec_hand[3])
    row("program's own CPU, start command and recording (s)", "%.3f" % rec_prog[4], "-")
    row("  of FFmpeg's CPU (target < 2 %)", "%.2f %%" % (100 * rec_prog[4] / max(rec_prog[3], 1e-9)), "")
    row("program's own peak memory (VmHWM, no child)", "%d KiB" % rec_prog[5], "-")
    for mic in (None, MIC):
        (p_reply, p_first, p_stop, p_hole, p_shown, p_after), (h_progress, h_first, h_stop, h_hole, h_shown) = ss[mic]
        what = "with microphone" if mic else "without microphone"
        row("start %s, to the file's first frame (ms; < 1.1 x)" % what, ms(p_first), ms(h_first))
        row("  longest step in its first %d s, frame times / screen (ms)" % START_S,
            "%s / %s" % (ms(p_hole), ms(p_shown)), "%s / %s" % (ms(h_hole), ms(h_shown)))
        row("  start reply / first progress report (ms)", ms(p_reply), ms(h_progress))
        row("stop %s: reply / FFmpeg's exit after q (ms)" % what, ms(p_stop), ms(h_stop))
        row("  reply after FFmpeg's exit (ms; target < 50)", ms(p_after), "")
    for (moving, at), (p, h) in sorted(kills.items()):
        row("media kept after SIGKILL at %d s, %s (s)" % (at, "moving" if moving else "still"), "%.2f" % p, "%.2f" % h)
    row("list_microphones (ms; by hand: ffmpeg -sources pulse)", ms(mics[0]), ms(mics[1]))
    print("frames: %s" % ("no fewer than by hand" if rec_prog[0] >= rec_hand[0]
                          else "%d fewer than by hand" % (rec_hand[0] - rec_prog[0])))


if __name__ == "__main__":
    main()
