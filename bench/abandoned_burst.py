#!/usr/bin/python3
"""A burst of 300 scrapes sent and reset at once, on the namespace host bench/scale.py
builds (2,000 taps with transit rules, real nft): for each build given, the median time of
a normal scrape before the burst, the time of one right after it, the most threads seen
during it and the daemon's peak resident memory. Each build runs twice.

usage: abandoned_burst.py BINARY...      (as root)"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scale  # noqa: E402  (its namespace host and /proc readings)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing",
                                "nshost"))
import nshost  # noqa: E402

TAPS, BURST = 2000, 300


def scrape(port):
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=300) as s:
        s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
        while s.recv(1 << 20):
            pass
    return time.monotonic() - t0


def inner(binary, xml):
    port = 19000 + os.getpid() % 1000
    env = dict(os.environ, LIBVIRT_DEFAULT_URI="test://" + xml)
    d = subprocess.Popen([binary, "-listen", "127.0.0.1:%d" % port], env=env,
                         stderr=subprocess.DEVNULL)
    try:
        scale.wait_listening("127.0.0.1:%d" % port)
        usual = statistics.median(scrape(port) for _ in range(5))
        clients = []
        for _ in range(BURST):
            c = socket.create_connection(("127.0.0.1", port), timeout=10)
            c.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            clients.append(c)
        for c in clients:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
            c.close()
        threads = 0
        for _ in range(10):
            threads = max(threads, scale.status_kib(d.pid, "Threads"))
            time.sleep(0.05)
        after = scrape(port)
        print("%s: usual scrape %.3f s; after the burst %.3f s; threads at peak %d; "
              "VmHWM %d MiB" % (binary, usual, after, threads, scale.hwm_kib(d.pid) // 1024))
    finally:
        d.kill()
        d.wait()


def main():
    if sys.argv[1] == "--inner":
        return inner(sys.argv[2], sys.argv[3])
    prefix = "burst%d" % os.getpid()
    work = tempfile.mkdtemp(prefix="abandoned-burst-")
    try:
        ns, _, xml = scale.build_host(prefix, TAPS, True, work)
        for binary in sys.argv[1:]:
            for _ in range(2):
                out = subprocess.run(["ip", "netns", "exec", ns, sys.executable,
                                      os.path.abspath(__file__), "--inner",
                                      os.path.abspath(binary), xml],
                                     capture_output=True, text=True)
                print(out.stdout.strip(), out.stderr[-500:].strip(), flush=True)
    finally:
        nshost.down(prefix)


if __name__ == "__main__":
    main()
