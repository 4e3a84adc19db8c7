#!/usr/bin/env python3
"""Test service memory benchmark: does vardel-devservice's memory stay within a few tens of MiB
whatever it keeps and whoever reads?

Run from the repository root after ./scripts/build:
    python3 native/tests/benchmark/devservice_memory_benchmark.py [--binary build/vardel-devservice]
        [--uploads 5] [--upload-mib 40] [--clients 300] [--recording-mb 8]

With a state folder of its own, the service (on free loopback ports) takes --uploads uploads of
--upload-mib MiB each (8 MiB parts, one at a time) and then one of --recording-mb MB; it is
restarted on that state, asked for a 2-byte range of the first recording, and then --clients
connections ask for the last recording and never read. Printed: the service's VmHWM after the
uploads, after the restart, and with the clients (from /proc/PID/status), and the time of the
2-byte range. Target: every figure within a few tens of MiB.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request


def memory_kib(pid, figure="VmHWM"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(figure + ":"):
                return int(line.split()[1])
    return 0


class Service:
    def __init__(self, binary, state):
        self.proc = subprocess.Popen([binary, "--backend-port", "0", "--gateway-port", "0", "--web-port", "0",
                                      "--state", state], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.urls = json.loads(self.proc.stdout.readline())

    def call(self, which, method, path, body=None, headers=None, raw=None):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        req = urllib.request.Request(self.urls[which] + path, data=data, method=method, headers=headers or {})
        if raw is None and body is not None:
            req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.read()

    def sign_in(self):
        link = json.loads(self.call("backend_url", "POST", "/api/desktop/links", {"device_name": "Benchmark"}))
        self.call("frontend_url", "POST", "/desktop/connect/approve", raw=("link=" + link["link_id"]).encode(),
                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        done = self.call("backend_url", "POST", f"/api/desktop/links/{link['link_id']}/redeem",
                         {"poll_secret": link["poll_secret"]})
        return json.loads(done)["token"]

    def upload(self, token, name, size):
        auth = {"Authorization": "Bearer " + token}
        s = json.loads(self.call("backend_url", "POST", "/api/desktop/sessions", {}, auth))
        grant = json.loads(self.call("backend_url", "POST", f"/api/desktop/sessions/{s['id']}/upload-grant", {},
                                     {**auth, "X-Recording-Token": s["access_token"]}))["grant"]
        u = json.loads(self.call("gateway_url", "POST", "/api/v1/uploads/init",
                                 {"content_type": "video/webm", "file_size": size, "filename": name, "grant": grant,
                                  "recording_session_id": s["id"]}))
        parts = []
        for n in range(1, u["part_count"] + 1):
            length = min(u["part_size"], size - (n - 1) * u["part_size"])
            reply = self.call("gateway_url", "PUT", "/api/v1/uploads/parts", raw=os.urandom(length),
                              headers={"X-Upload-Token": u["part_token"], "X-Upload-Part-Number": str(n),
                                       "Content-Type": "application/octet-stream"})
            parts.append({"etag": json.loads(reply)["etag"], "part_number": n})
        done = self.call("gateway_url", "POST", "/api/v1/uploads/complete",
                         {"object_key": u["object_key"], "parts": parts, "upload_id": u["upload_id"],
                          "upload_token": u["upload_token"]})
        return json.loads(done)["project_id"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/vardel-devservice")
    ap.add_argument("--uploads", type=int, default=5)
    ap.add_argument("--upload-mib", type=int, default=40)
    ap.add_argument("--clients", type=int, default=300)
    ap.add_argument("--recording-mb", type=int, default=8)
    a = ap.parse_args()
    state = tempfile.mkdtemp(prefix="vardel-devservice-bench.")
    try:
        s = Service(a.binary, state)
        token = s.sign_in()
        first = s.upload(token, "first.webm", a.upload_mib << 20)
        for i in range(1, a.uploads):
            s.upload(token, f"week-{i}.webm", a.upload_mib << 20)
        last = s.upload(token, "last.webm", a.recording_mb * 1000 * 1000)
        print(f"after {a.uploads} uploads of {a.upload_mib} MiB: VmHWM {memory_kib(s.proc.pid) / 1024:.1f} MiB")
        s.stop()

        s = Service(a.binary, state)
        print(f"after a restart on that state: VmHWM {memory_kib(s.proc.pid) / 1024:.1f} MiB")
        started = time.monotonic()
        s.call("frontend_url", "GET", f"/projects/{first}/recording", headers={"Range": "bytes=1000-1001"})
        print(f"a 2-byte range of a {a.upload_mib} MiB recording: {(time.monotonic() - started) * 1000:.1f} ms")
        port = int(s.urls["frontend_url"].rsplit(":", 1)[1])
        idle = []
        for _ in range(a.clients):
            c = socket.create_connection(("127.0.0.1", port))
            c.sendall(f"GET /projects/{last}/recording HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            idle.append(c)
        for c in idle:  # each reply is under way once its first bytes wait here
            c.settimeout(30)
            c.recv(1, socket.MSG_PEEK)
        print(f"with {a.clients} clients of a {a.recording_mb} MB recording that do not read: "
              f"VmHWM {memory_kib(s.proc.pid) / 1024:.1f} MiB, threads "
              f"{len(os.listdir(f'/proc/{s.proc.pid}/task'))}")
        s.stop()
        for c in idle:
            c.close()
    finally:
        shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    main()
