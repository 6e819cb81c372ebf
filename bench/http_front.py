#!/usr/bin/python3
"""The HTTP front end under load: for each daemon given, on the loopback of a network
namespace of its own with real veth taps and libvirt's test driver, hold IDLE idle
keep-alive connections and run SCRAPERS keep-alive scrapers for SECONDS; report scrapes
per second, latency, threads and resident memory during the load and 30 s after, and the
resident memory each idle connection costs.

usage: http_front.py HTTP_LOAD NAME=BINARY... [IDLE SCRAPERS SECONDS]"""
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

TESTING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing")
sys.path[:0] = [TESTING, os.path.join(TESTING, "nshost")]
import nshost  # noqa: E402  (node.xml is written there only)
from vuxtest import free_port  # noqa: E402
from scale import rss_kib, status_kib  # noqa: E402  (the same /proc readings as the scale runs)

DOMAINS, TAPS_PER_DOMAIN = 10, 4


def threads(pid):
    return status_kib(pid, "Threads")


def setup_host(tmp):
    subprocess.run(["mount", "-t", "sysfs", "sysfs", "/sys"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    vms = nshost.counted(DOMAINS * TAPS_PER_DOMAIN, TAPS_PER_DOMAIN, vm="vm{v}",
                         tap="tap{v}-{k}")
    for vm in vms:
        for tap in vm.taps:
            subprocess.run(["ip", "link", "add", tap, "type", "veth", "peer", "name",
                            "p" + tap[3:]], check=True)
    node = os.path.join(tmp, "node.xml")
    with open(node, "w") as f:
        f.write(nshost.node_xml(vms, 8192))
    return node


def run_one(name, binary, load, node, idle, scrapers, seconds):
    port = free_port()
    env = {"PATH": "/usr/sbin:/usr/bin:/bin", "LIBVIRT_DEFAULT_URI": "test://" + node}
    log = tempfile.TemporaryFile()
    daemon = subprocess.Popen([binary, "-listen", "127.0.0.1:%d" % port], env=env,
                              stderr=log)
    try:
        deadline = time.time() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
                break
            except OSError:
                if time.time() > deadline or daemon.poll() is not None:
                    raise RuntimeError(name + " never listened")
                time.sleep(0.05)
        time.sleep(1)
        base_rss = rss_kib(daemon.pid)
        client = subprocess.Popen([load, str(port), str(idle), str(scrapers), str(seconds)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = client.stdout.readline().split()
        time.sleep(2)
        idle_rss = rss_kib(daemon.pid)
        client.stdin.write("go\n")
        client.stdin.flush()
        peak_rss, peak_threads = idle_rss, threads(daemon.pid)
        t0 = time.time()
        while time.time() - t0 < seconds - 1:
            time.sleep(1)
            peak_rss = max(peak_rss, rss_kib(daemon.pid))
            peak_threads = max(peak_threads, threads(daemon.pid))
        result = json.loads(client.stdout.readline())
        time.sleep(30)
        after_rss, after_threads = rss_kib(daemon.pid), threads(daemon.pid)
        client.stdin.write("done\n")
        client.stdin.flush()
        client.wait(timeout=60)
        opened = int(ready[1]) if len(ready) > 1 else 0
        result.update({
            "name": name,
            "base_rss_mib": base_rss / 1024,
            "idle_rss_mib": idle_rss / 1024,
            "rss_per_idle_kib": (idle_rss - base_rss) / max(opened, 1),
            "peak_rss_mib": peak_rss / 1024,
            "peak_threads": peak_threads,
            "after_rss_mib": after_rss / 1024,
            "after_threads": after_threads,
            "alive": daemon.poll() is None,
        })
        return result
    finally:
        daemon.kill()
        daemon.wait()
        log.close()


def inside(load, named, idle, scrapers, seconds):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory() as tmp:
        node = setup_host(tmp)
        rows = [run_one(name, binary, load, node, idle, scrapers, seconds)
                for name, binary in named]
    cols = [("name", "%s"), ("scrapes", "%d"), ("per_second", "%.1f"), ("p50_ms", "%.1f"),
            ("p99_ms", "%.1f"), ("failures", "%d"), ("idle_lost", "%d"),
            ("peak_threads", "%d"), ("after_threads", "%d"), ("base_rss_mib", "%.1f"),
            ("idle_rss_mib", "%.1f"), ("rss_per_idle_kib", "%.2f"), ("peak_rss_mib", "%.1f"),
            ("after_rss_mib", "%.1f")]
    print("| " + " | ".join(c for c, _ in cols) + " |")
    print("|" + "---|" * len(cols))
    for r in rows:
        print("| " + " | ".join(f % r[c] for c, f in cols) + " |")
    if len(rows) == 2:
        a, b = rows
        print("%s/%s: scrapes/s %.2f, p99 %.2f, RSS per idle connection %.2f" % (
            b["name"], a["name"], b["per_second"] / max(a["per_second"], 1e-9),
            b["p99_ms"] / max(a["p99_ms"], 1e-9),
            b["rss_per_idle_kib"] / max(a["rss_per_idle_kib"], 1e-9)))
    print(json.dumps(rows))


def main():
    args = sys.argv[1:]
    load = os.path.abspath(args.pop(0))
    named = []
    while args and "=" in args[0]:
        name, binary = args.pop(0).split("=", 1)
        named.append((name, os.path.abspath(binary)))
    idle, scrapers, seconds = (int(a) for a in (args + ["10000", "200", "60"][len(args):]))
    if os.environ.get("VUX_IN_NAMESPACE"):
        return inside(load, named, idle, scrapers, seconds)
    cmd = ["unshare", "-rnm", sys.executable, os.path.abspath(__file__), load]
    cmd += ["%s=%s" % n for n in named] + [str(idle), str(scrapers), str(seconds)]
    sys.exit(subprocess.run(cmd, env=dict(os.environ, VUX_IN_NAMESPACE="1")).returncode)


if __name__ == "__main__":
    main()
