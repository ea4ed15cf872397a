#!/usr/bin/env python3
"""The server under clients that hold on to it, measured from outside.

Starts the product headless on a fresh app home, then:
  1. opens 300 idle sockets and 300 that send half a request header, and times GET /health
     (10 probes, each on a new connection) while they stay open;
  2. opens 300 WebSockets to /ws/chat, counts the server's threads, and closes them;
  3. runs wrk with 200 connections for 60 s against /health and reports its errors
     (connect, read, write, timeout and non-2xx answers), requests per second and p99.
Prints the server's peak resident memory and its thread count at each step.

Usage: run.py BUILD_DIR [--seconds S] [--connections C] [--idle N] [--cpus LIST]
  --cpus LIST  the CPUs of server and wrk, as taskset reads them (default 0,1; '' for all)
"""
import argparse
import base64
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_ready(port, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1) as r:
                if r.status == 200:
                    return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("the server did not answer /health")


def status_of(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["Threads"]), int(fields["VmHWM"].split()[0]) / 1024.0


def health_latencies(port, probes=10):
    times = []
    for _ in range(probes):
        start = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            answer = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        times.append(time.perf_counter() - start)
        if not answer.startswith(b"HTTP/1.1 200"):
            raise SystemExit(f"/health answered {answer[:40]!r}")
    return times


def open_websocket(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws/chat HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    return s, head.startswith(b"HTTP/1.1 101")


def parse_wrk(text):
    out = {"requests_per_second": None, "p99_ms": None, "errors": {}}
    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    if m:
        out["requests_per_second"] = float(m.group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", text)
    if m:
        scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
        out["p99_ms"] = float(m.group(1)) * scale
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        out["errors"] = dict(zip(["connect", "read", "write", "timeout"], map(int, m.groups())))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if m:
        out["errors"]["non_2xx"] = int(m.group(1))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--idle", type=int, default=300)
    parser.add_argument("--cpus", default="0,1")
    args = parser.parse_args()
    exe = os.path.join(args.build, "launcher", "nimbal-email")
    if not shutil.which("wrk"):
        raise SystemExit("wrk is not installed (scripts/install-deps installs it)")

    home = tempfile.mkdtemp(prefix="nimbal-server-bench-")
    port = free_port()
    # A key (never used: no message is sent) keeps each chat socket open instead of closing it
    # at once for want of one.
    env = dict(os.environ, NIMBAL_EMAIL_HOME=home, NIMBAL_EMAIL_PORT=str(port),
               ANTHROPIC_API_KEY="sk-ant-server-bench-unused")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    taskset = ["taskset", "-c", args.cpus] if args.cpus else []
    server = subprocess.Popen(taskset + [exe], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wait_ready(port)
        threads, rss = status_of(server.pid)
        print(f"idle server: {threads} threads, peak RSS {rss:.1f} MiB")

        held = []
        for _ in range(args.idle):
            held.append(socket.create_connection(("127.0.0.1", port)))
        for _ in range(args.idle):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.")
            held.append(s)
        times = health_latencies(port)
        threads, rss = status_of(server.pid)
        print(f"{args.idle} idle + {args.idle} half-header sockets open: /health max "
              f"{max(times) * 1000:.1f} ms, median {sorted(times)[len(times) // 2] * 1000:.1f} ms;"
              f" {threads} threads, peak RSS {rss:.1f} MiB")
        for s in held:
            s.close()

        sockets = [open_websocket(port) for _ in range(300)]
        opened = sum(1 for _, ok in sockets if ok)
        time.sleep(0.5)  # let the server settle the evictions before counting threads
        threads, rss = status_of(server.pid)
        print(f"300 WebSockets asked for ({opened} upgraded; the server keeps at most 16 open): "
              f"{threads} threads, peak RSS {rss:.1f} MiB")
        for s, _ in sockets:
            s.close()

        wrk = subprocess.run(
            taskset + ["wrk", "-t2", f"-c{args.connections}", f"-d{args.seconds}s", "--latency",
                       f"http://127.0.0.1:{port}/health"],
            capture_output=True, text=True, check=True)
        result = parse_wrk(wrk.stdout)
        threads, rss = status_of(server.pid)
        errors = sum(result["errors"].values())
        print(f"wrk -c{args.connections} for {args.seconds} s on /health: "
              f"{result['requests_per_second']:.0f} requests/s, p99 {result['p99_ms']:.2f} ms, "
              f"{errors} errors {result['errors'] or ''}; {threads} threads, "
              f"peak RSS {rss:.1f} MiB")
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
