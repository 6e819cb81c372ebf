#!/usr/bin/python3
"""Bursts against the HTTP front end, for each daemon binary given (e.g. the landed one
and ours, in the same run): what a burst leaves behind and what it holds meanwhile.

  flood   CONNECTIONS connections each send a 12 KB partial head and hold it; resident
          memory before, while held, and after they closed (the freed memory given back)
  gzip    300 concurrent gzip scrapes on one 3 s gathering; resident memory before and
          after (the compressors that stay)
  threads 600 concurrent scrapes on one 3 s gathering; the most threads seen
  nproc   the daemon as user 54321 under RLIMIT_NPROC=256 (the unit's TasksMax), 300
          clients scraping in a loop on a 3 s gathering for 20 s, and one scraper every
          2 s: how many of that scraper's scrapes got 503

The gathering is slowed by an `nft` on PATH that sleeps 3 s; `virsh` lists nothing.

usage: http_bursts.py [--connections N] BINARY...      (as root, for the nproc case)"""
import argparse
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from vuxtest import free_port  # noqa: E402


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


class Daemon:
    def __init__(self, binary, bin_dir, nproc=None):
        self.port = free_port()
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]

        def limits():
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            if nproc:
                os.setgid(54321)
                os.setuid(54321)
                resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))
        env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin")
        self.proc = subprocess.Popen([binary, "-listen", "127.0.0.1:%d" % self.port], env=env,
                                     stderr=subprocess.DEVNULL, preexec_fn=limits, cwd="/")
        for _ in range(600):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("daemon never listened")

    def rss_mib(self):
        return status(self.proc.pid, "VmRSS") / 1024

    def scrape(self, headers=b""):
        with socket.create_connection(("127.0.0.1", self.port), timeout=120) as s:
            s.sendall(b"GET /metrics HTTP/1.0\r\n" + headers + b"\r\n")
            out = b""
            while True:
                d = s.recv(1 << 16)
                if not d:
                    return int(out.split()[1]) if out else 0
                out += d

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def settle(d, seconds=5):
    time.sleep(seconds)
    return d.rss_mib()


def flood(d, n):
    d.scrape()
    before = settle(d, 1)
    head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 12000
    clients = []
    for _ in range(n):
        c = socket.socket()
        c.connect(("127.0.0.1", d.port))
        try:
            c.sendall(head)
        except OSError:
            pass
        clients.append(c)
    held = settle(d, 3)
    for c in clients:
        c.close()
    return before, held, settle(d)


def burst(d, n, headers=b""):
    """n scrapes at once; returns the most threads seen."""
    clients = []
    for _ in range(n):
        c = socket.create_connection(("127.0.0.1", d.port), timeout=120)
        c.sendall(b"GET /metrics HTTP/1.0\r\n" + headers + b"\r\n")
        clients.append(c)
    most = status(d.proc.pid, "Threads")
    for c in clients:
        while c.recv(1 << 16):
            most = max(most, status(d.proc.pid, "Threads"))
        c.close()
    return most


def nproc_case(d, seconds=20, clients=300):
    stop = time.monotonic() + seconds

    def loop():
        while time.monotonic() < stop:
            try:
                d.scrape()
            except OSError:
                time.sleep(0.1)
    threads = [threading.Thread(target=loop) for _ in range(clients)]
    for t in threads:
        t.start()
    codes = []
    while time.monotonic() < stop:
        t0 = time.monotonic()
        codes.append(d.scrape())
        time.sleep(max(0, 2 - (time.monotonic() - t0)))
    for t in threads:
        t.join()
    return codes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--connections", type=int, default=15000)
    ap.add_argument("binaries", nargs="+")
    args = ap.parse_args()
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        for tool, script in (("nft", "sleep 3\n"), ("virsh", "")):
            with open(os.path.join(tmp, tool), "w") as f:
                f.write("#!/bin/sh\n" + script)
            os.chmod(os.path.join(tmp, tool), 0o755)
        for binary in map(os.path.abspath, args.binaries):
            print("== %s" % binary)
            d = Daemon(binary, tmp)
            try:
                b, h, a = flood(d, args.connections)
                print("flood   %d connections, 12 KB partial heads: RSS %.0f MiB before, "
                      "%.0f held, %.0f after" % (args.connections, b, h, a))
                d.scrape()
                b = settle(d, 1)
                burst(d, 300, b"Accept-Encoding: gzip\r\n")
                print("gzip    300 concurrent gzip scrapes: RSS %.0f MiB before, %.0f after"
                      % (b, settle(d)))
                idle = status(d.proc.pid, "Threads")
                print("threads 600 concurrent scrapes on one gathering: %d threads at most "
                      "(%d idle)" % (burst(d, 600), idle))
            finally:
                d.stop()
            if os.geteuid() == 0:
                d = Daemon(binary, tmp, nproc=256)
                try:
                    codes = nproc_case(d)
                    print("nproc   RLIMIT_NPROC=256, 300 looping clients: %d of the scraper's "
                          "%d scrapes got 503" % (codes.count(503), len(codes)))
                finally:
                    d.stop()


if __name__ == "__main__":
    main()
