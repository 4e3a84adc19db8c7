#!/usr/bin/env python3
"""Updater benchmark: the memory of the program while it downloads and verifies a large update
archive, next to its memory when idle, and next to curl fetching the same archive.

The driver runs with an installed application folder of its own and checks for an update at a
release server on loopback https (this script's, with a throw-away certificate and minisign key);
the archive (--mib, 300 MiB by default) is signed with the prehashed form minisign makes.

Run from the repository root after ./scripts/build:
    scripts/with-services python3 native/tests/benchmark/updater_benchmark.py [--mib 300] [--runs 2]

Target: the peak resident memory of a download stays within a few MiB of idle, whatever its size.
"""
import argparse
import base64
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.path.join(ROOT, "build")
DESCRIPTION = "/desktop/updates/linux-x86_64.json"
ARCHIVE = "/releases/vardel-recorder-0.3.0.tar.gz"


def make_release(work, mib):
    """A self-signed certificate for 127.0.0.1, a key pair and an archive of mib MiB signed with it."""
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    pub, sec = os.path.join(work, "minisign.pub"), os.path.join(work, "minisign.key")
    subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", sec], check=True, capture_output=True)
    archive = os.path.join(work, "archive.tar.gz")
    block = os.urandom(1 << 20)
    with open(archive, "wb") as f:
        for _ in range(mib):
            f.write(block)
    subprocess.run(["minisign", "-S", "-s", sec, "-m", archive, "-t", "version:0.3.0"], check=True, capture_output=True)
    signature = open(archive + ".minisig").read()
    pubkey = base64.b64encode(open(pub, "rb").read()).decode()
    return cert, key, archive, signature, pubkey


class ReleaseServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


def serve(cert, key, archive, signature):
    state = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path == DESCRIPTION:
                body = json.dumps({"version": "0.3.0", "notes": None, "url": state["base"] + ARCHIVE,
                                   "signature": signature}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif self.path == ARCHIVE:
                self.send_response(200)
                self.send_header("Content-Type", "application/gzip")
                self.send_header("Content-Length", str(os.path.getsize(archive)))
                self.end_headers()
                with open(archive, "rb") as f:
                    shutil.copyfileobj(f, self.wfile, 1 << 20)
            else:
                self.send_error(404)

    server = ReleaseServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    state["base"] = "https://127.0.0.1:%d" % server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, state["base"]


def status_kib(pid, field):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def read_reply(p, wanted_id, timeout):
    """The driver's reply line to the command with that id (other lines are skipped)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        line = p.stdout.readline()
        if not line:
            return None
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if isinstance(msg, dict) and msg.get("id") == wanted_id:
            return msg
    return None


def measure_driver(build, work, base, cert, pubkey, idle_s):
    home = tempfile.mkdtemp(prefix="home.", dir=work)
    app = os.path.join(home, "install/lib/vardel-recorder")
    os.makedirs(app)
    with open(os.path.join(app, "vardel-app.json"), "w") as f:
        f.write('{"identifier": "io.vardel.recorder"}\n')
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_STATE_HOME=os.path.join(home, "state"))
    argv = [os.path.join(build, "vardel-driver"), "--backend", "http://127.0.0.1:9", "--token-account",
            "updater-benchmark-none", "--update-endpoint", base + "/desktop/updates/{{target}}.json",
            "--update-pubkey", pubkey, "--update-ca", cert, "--app-dir", app,
            # The loop's own first check comes 10 units after the start: out of the way.
            "--update-unit-ms", "1000000", "--announce-start"]
    p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True, bufsize=1)
    try:
        while True:
            line = p.stdout.readline()
            if not line:
                raise RuntimeError("the driver ended before it started")
            if '"started"' in line:
                break
        time.sleep(idle_s)
        idle_rss, idle_hwm = status_kib(p.pid, "VmRSS"), status_kib(p.pid, "VmHWM")
        samples = []
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                try:
                    samples.append(status_kib(p.pid, "VmRSS"))
                except OSError:
                    return
                time.sleep(0.02)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        t0 = time.time()
        p.stdin.write('{"id": 1, "cmd": "check_for_update"}\n')
        p.stdin.flush()
        reply = read_reply(p, 1, 600)
        took = time.time() - t0
        stop.set()
        sampler.join()
        peak_hwm, after_rss = status_kib(p.pid, "VmHWM"), status_kib(p.pid, "VmRSS")
        state = reply and reply.get("value", {}).get("state")
        return {"state": state, "idle_rss": idle_rss, "idle_hwm": idle_hwm, "peak_hwm": peak_hwm,
                "peak_sampled": max(samples or [0]), "after_rss": after_rss, "seconds": took}
    finally:
        p.stdin.close()
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def measure_curl(base, cert):
    """Peak resident memory of curl fetching the archive to /dev/null (the same download alone)."""
    # In a process of its own, whose only child is curl: the figure is curl's alone.
    probe = ("import resource, subprocess, sys, time\n"
             "t0 = time.time()\n"
             "subprocess.run(sys.argv[1:], check=True)\n"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, time.time() - t0)\n")
    out = subprocess.run([sys.executable, "-c", probe, "curl", "-sS", "--cacert", cert, "-o", "/dev/null", base + ARCHIVE],
                         check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=300)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--idle", type=float, default=3)
    ap.add_argument("--build", default=BUILD, help="the build folder whose vardel-driver runs")
    opts = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vardel-updater-bench.")
    try:
        cert, key, archive, signature, pubkey = make_release(work, opts.mib)
        server, base = serve(cert, key, archive, signature)
        rows = [measure_driver(opts.build, work, base, cert, pubkey, opts.idle) for _ in range(opts.runs)]
        curl_kib, curl_s = measure_curl(base, cert)
        server.shutdown()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    mib = lambda kib: "%8.1f MiB" % (kib / 1024)
    print("update download of a %d MiB archive over loopback https, %d runs" % (opts.mib, opts.runs))
    for i, r in enumerate(rows):
        print("run %d: status after the check: %s, %.1f s" % (i + 1, r["state"], r["seconds"]))
        print("  %-52s %s" % ("idle resident memory (VmRSS)", mib(r["idle_rss"])))
        print("  %-52s %s" % ("peak resident memory until idle (VmHWM)", mib(r["idle_hwm"])))
        print("  %-52s %s" % ("peak resident memory once downloaded and verified", mib(r["peak_hwm"])))
        print("  %-52s %s" % ("highest sampled VmRSS during the download", mib(r["peak_sampled"])))
        print("  %-52s %s" % ("resident memory once ready (VmRSS)", mib(r["after_rss"])))
        # A high-water mark that did not move since idle was set by the start-up: the samples tell.
        during = r["peak_hwm"] if r["peak_hwm"] > r["idle_hwm"] else r["peak_sampled"]
        print("  %-52s %s" % ("download's peak above idle (target: a few MiB)", mib(during - r["idle_rss"])))
    print("curl fetching the same archive: peak resident memory %s, %.1f s" % (mib(curl_kib).strip(), curl_s))


if __name__ == "__main__":
    main()
