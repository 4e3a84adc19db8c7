#!/usr/bin/env python3
"""Recording benchmark: 20 s of a moving picture at 1280 x 720 through the program, next to the
same FFmpeg command run by hand.

Run from the repository root after ./scripts/build:
    scripts/with-services python3 native/tests/benchmark/recording_benchmark.py [--seconds 20]

Prints the program's own CPU time and peak memory (FFmpeg excluded), the frames captured by both
runs, and the time from start_recording to its reply split into its steps. Targets: under 2 % of
FFmpeg's CPU added; no frame fewer than FFmpeg alone; the start without the backend round trip
and FFmpeg's own start under 250 ms.
"""
import argparse
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.path.join(ROOT, "build")
TICK = os.sysconf("SC_CLK_TCK")
BOOT = time.time() - float(open("/proc/uptime").read().split()[0])
MONITOR = "VARDEL-BENCH"
ACCOUNT = "benchmark-token-%d" % os.getpid()


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime, children excluded


def started_at(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return BOOT + int(fields[19]) / TICK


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


def post(url, body, form=False):
    data = body.encode() if form else json.dumps(body).encode()
    kind = "application/x-www-form-urlencoded" if form else "application/json"
    req = urllib.request.Request(url, data=data, headers={"Content-Type": kind}, method="POST")
    with urllib.request.urlopen(req) as r:
        return r.read()


def count_video_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", path], capture_output=True, text=True).stdout
    return int(out.strip() or 0)


def capture_args(display, mic, output):
    # The program's capture command line for this display (x11grab + pulse, VP9 with Opus).
    return ["-hide_banner", "-nostats", "-loglevel", "info", "-progress", "pipe:1", "-stats_period", "0.1", "-n",
            "-thread_queue_size", "512", "-f", "x11grab", "-framerate", "30", "-video_size", "1280x720",
            "-draw_mouse", "1", "-i", display + "+0,0", "-thread_queue_size", "512", "-f", "pulse", "-i", mic,
            "-vf", "scale=w='min(1920,iw)':h='min(1080,ih)':force_original_aspect_ratio=decrease:force_divisible_by=2",
            "-c:v", "libvpx-vp9", "-b:v", "4M", "-maxrate", "5M", "-bufsize", "8M", "-g", "60", "-deadline",
            "realtime", "-cpu-used", "8", "-row-mt", "1", "-c:a", "libopus", "-b:a", "128k", "-pix_fmt", "yuv420p",
            output]


def by_hand(seconds, work):
    out = os.path.join(work, "by-hand.webm")
    p = subprocess.Popen(["ffmpeg"] + capture_args(os.environ["DISPLAY"], "vardel_sine", out), stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    cpu = cpu_seconds(p.pid)
    p.stdin.write(b"q")
    p.stdin.flush()
    p.wait(timeout=30)
    return {"cpu_s": cpu, "frames": count_video_frames(out)}


class Driver:
    def __init__(self, args, env):
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put((time.time(), json.loads(line)))

    def call(self, i, cmd, args=None):
        sent = time.time()
        self.p.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args or {}}) + "\n")
        self.p.stdin.flush()
        while True:
            at, msg = self.lines.get(timeout=120)
            if msg.get("id") == i:
                return sent, at, msg


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20)
    opts = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vardel-bench.")
    subprocess.run(["xrandr", "--setmonitor", MONITOR, "1280/339x720/190+0+0", "none"], check=True)
    picture = subprocess.Popen(["ffplay", "-loglevel", "quiet", "-noborder", "-left", "0", "-top", "0", "-an", "-f", "lavfi",
                                "testsrc2=size=1280x720:rate=30"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    service = subprocess.Popen([os.path.join(BUILD, "vardel-devservice"), "--backend-port", "0", "--gateway-port", "0",
                                "--web-port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    urls = json.loads(service.stdout.readline())
    arrivals = queue.Queue()
    threading.Thread(target=lambda: [arrivals.put((time.time(), l.strip())) for l in service.stderr], daemon=True).start()
    try:
        link = json.loads(post(urls["backend_url"] + "/api/desktop/links", {"device_name": "benchmark"}))
        post(urls["frontend_url"] + "/desktop/connect/approve", "link=" + link["link_id"], form=True)
        token = json.loads(post(urls["backend_url"] + "/api/desktop/links/%s/redeem" % link["link_id"],
                                {"poll_secret": link["poll_secret"]}))["token"]
        subprocess.run(["secret-tool", "store", "--label=Vardel benchmark", "service", "io.vardel.recorder", "account",
                        ACCOUNT], input=token, text=True, check=True)
        time.sleep(1)  # the picture is on screen

        env = dict(os.environ, HOME=work, XDG_DATA_HOME=os.path.join(work, "data"),
                   XDG_STATE_HOME=os.path.join(work, "state"))
        drv = Driver([os.path.join(BUILD, "vardel-driver"), "--backend", urls["backend_url"], "--token-account", ACCOUNT], env)
        store = os.path.join(work, "data", "io.vardel.recorder", "pending-recordings.json")
        t0, t_reply, started = drv.call(1, "start_recording",
                                        {"displayId": MONITOR, "micId": "vardel_sine", "zoomOnTyping": False})
        if not started.get("ok"):
            sys.exit("start failed: %s" % started)
        t_backend = None
        while t_backend is None:
            at, line = arrivals.get(timeout=10)
            if line.startswith("POST /api/desktop/sessions"):
                t_backend = at
        t_store = os.stat(store).st_mtime_ns / 1e9
        ffmpeg = [c for c in children(drv.p.pid) if open("/proc/%d/comm" % c).read().strip() == "vardel-ffmpeg"
                  or "ffmpeg" in open("/proc/%d/comm" % c).read()]
        t_ffmpeg = started_at(ffmpeg[-1]) if ffmpeg else t_store
        cpu_before = cpu_seconds(drv.p.pid)
        time.sleep(opts.seconds)
        ffmpeg_cpu = cpu_seconds(ffmpeg[-1]) if ffmpeg else 0
        program_cpu = cpu_seconds(drv.p.pid) - cpu_before
        _, _, stopped = drv.call(2, "stop_recording")
        peak = peak_rss_kib(drv.p.pid)
        drv.p.stdin.close()
        drv.p.wait(timeout=60)
        if not stopped.get("ok"):
            sys.exit("stop failed: %s" % stopped)
        frames = count_video_frames(stopped["value"]["file_path"])
    finally:
        subprocess.run(["secret-tool", "clear", "service", "io.vardel.recorder", "account", ACCOUNT])
        service.terminate()
        picture.terminate()
    hand = by_hand(opts.seconds, work)
    picture.wait()

    ms = lambda a, b: (b - a) * 1000
    own = ms(t0, t_backend) + ms(t_store, t_ffmpeg)
    print("recording of %.0f s at 1280x720, moving picture, microphone vardel_sine" % opts.seconds)
    print("%-44s %12s %12s" % ("", "program", "by hand"))
    print("%-44s %12d %12d" % ("frames captured", frames, hand["frames"]))
    print("%-44s %12.2f %12.2f" % ("FFmpeg CPU (s)", ffmpeg_cpu, hand["cpu_s"]))
    print("%-44s %12.3f %12s" % ("program's own CPU while recording (s)", program_cpu, "-"))
    print("%-44s %11.2f%% %12s" % ("  added to FFmpeg's CPU (target < 2 %)", 100 * program_cpu / max(ffmpeg_cpu, 1e-9), ""))
    print("%-44s %9d KiB" % ("program's peak memory (FFmpeg excluded)", peak))
    print("start_recording to its reply: %.0f ms" % ms(t0, t_reply))
    print("  token, device listing, encoder, names  %7.0f ms" % ms(t0, t_backend))
    print("  backend round trip                     %7.0f ms" % ms(t_backend, t_store))
    print("  store write, arguments, spawn          %7.0f ms (process start times are 1/%d s)" % (ms(t_store, t_ffmpeg), TICK))
    print("  FFmpeg's own start to first progress   %7.0f ms" % ms(t_ffmpeg, t_reply))
    print("  all but the backend and FFmpeg's start %7.0f ms (target < 250 ms)" % own)
    print("frames: %s" % ("no fewer than by hand" if frames >= hand["frames"] else "%d fewer than by hand" % (hand["frames"] - frames)))


if __name__ == "__main__":
    main()
