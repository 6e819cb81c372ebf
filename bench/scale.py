#!/usr/bin/python3
"""Scale benchmark: one scrape of the daemon at 100, 1,000 and 4,000 taps, with and
without transit rules, beside the floor (a minimal C program doing the same 4N file
reads plus one nft run) and the peer (prometheus-node-exporter with only its netdev
collector), all in the same network namespace and the same run.

usage: scale.py BINARY FLOOR [SIZES...]      (run as root; see bench/run.sh)

Memory is followed too: the resident set after 1, 10, 100 (and, with --long N, N)
scrapes, the most one scrape adds at its peak, and a burst of 20 concurrent scrapes
(before, peak, one second after). With --plot FILE a PNG shows latency against taps
(ours, floor, node_exporter) and resident memory against scrapes.

usage: scale.py BINARY FLOOR [--long N] [--plot FILE] [SIZES...]

A second table splits one scrape into its parts with scrape_parts (bench/scrape_parts.cc),
taken from BINARY's build folder (bench/scrape_parts) or from $SCRAPE_PARTS; without it
the second table is left out.

Taps are real tap devices (no process attached, so their counters stay still):
Figures are machine-dependent: compare within one run only.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TESTING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing")
sys.path[:0] = [TESTING, os.path.join(TESTING, "nshost")]
import nshost  # noqa: E402  (the one namespace-host builder)
from vuxtest import http_get, wait_for  # noqa: E402

OURS = "127.0.0.1:9101"
PEER = "127.0.0.1:9200"
TAPS_PER_VM = 8
RULE_BATCH = 250


def sh(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def build_host(prefix, n, transit, work):
    """Tap devices without guests or a bridge, their VMs in work/node.xml and, with transit,
    four rules per tap whose counters start at preset values."""
    vms = nshost.counted(n, TAPS_PER_VM, vm="vm{v}", tap="tapb{v}-{k}")
    host = nshost.build(vms, prefix, bridge=False, guests=0, rules=transit, preset=True,
                        batch=RULE_BATCH, work=work, memory=1024)
    return host.ns, host.taps, os.path.join(work, "node.xml")


def get(address):
    return http_get(f"http://{address}/metrics", timeout=120)[2]


def wait_listening(address, timeout=600):
    wait_for(f"{address} answering", lambda: get(address), timeout=timeout, interval=0.2)


def cpu_ticks(pid):
    """Own plus waited-for children's CPU time, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15])


def status_kib(pid, key):
    """One number of /proc/PID/status, e.g. VmRSS (resident now, kB), VmHWM (its peak) or
    Threads."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def hwm_reset(pid):
    """Starts a new peak: the kernel's high-water mark becomes the present resident set."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def hwm_kib(pid):
    return status_kib(pid, "VmHWM")


def burst(address, pid, clients=20):
    """RSS before, at the peak of, and a second after `clients` concurrent scrapes."""
    before = rss_kib(pid)
    hwm_reset(pid)
    threads = [threading.Thread(target=get, args=(address,)) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = hwm_kib(pid)
    time.sleep(1)
    return before, peak, rss_kib(pid)


def time_scrapes(address, pid, count=20):
    ticks = cpu_ticks(pid)
    walls = []
    for _ in range(count):
        t = time.perf_counter()
        get(address)
        walls.append(time.perf_counter() - t)
    cpu = (cpu_ticks(pid) - ticks) / 100 / count
    return statistics.median(walls), cpu


def throughput(address, clients=4, seconds=5):
    done = [0] * clients
    stop = time.time() + seconds

    def loop(i):
        while time.time() < stop:
            get(address)
            done[i] += 1

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(done) / seconds


def measure_parts(parts, taps_file):
    """One scrape's parts, timed by scrape_parts while no daemon runs beside it."""
    out = sh(parts, "-taps-file", taps_file).stdout
    return json.loads(out.strip().splitlines()[-1])


def measure_inner(binary, floor, xml, taps, taps_file, parts, long_run):
    """Runs inside the namespace."""
    env = dict(os.environ, LIBVIRT_DEFAULT_URI="test://" + xml)
    ours = subprocess.Popen([binary, "-listen", OURS], env=env, stderr=subprocess.DEVNULL)
    peer = subprocess.Popen(["prometheus-node-exporter", "--collector.disable-defaults",
                             "--collector.netdev", f"--web.listen-address={PEER}"],
                            stderr=subprocess.DEVNULL)
    try:
        wait_listening(OURS)
        wait_listening(PEER)
        time.sleep(1)
        result = {"ours_rss_idle": rss_kib(ours.pid), "peer_rss_idle": rss_kib(peer.pid)}
        series = {"ours": {}, "peer": {}}
        done = 0

        def scrape_to(count):
            nonlocal done
            while done < count:
                get(OURS), get(PEER)
                done += 1
            series["ours"][count] = rss_kib(ours.pid)
            series["peer"][count] = rss_kib(peer.pid)

        scrape_to(1)
        scrape_to(3)
        result["ours_wall"], result["ours_cpu"] = time_scrapes(OURS, ours.pid)
        result["peer_wall"], result["peer_cpu"] = time_scrapes(PEER, peer.pid)
        done += 20
        walls = []
        for _ in range(20):
            t = time.perf_counter()
            sh(floor, *taps)
            walls.append(time.perf_counter() - t)
        result["floor_wall"] = statistics.median(walls)
        scrape_to(30)
        # What one scrape adds at its peak, above the level it starts from.
        start = rss_kib(ours.pid)
        hwm_reset(ours.pid)
        get(OURS)
        done += 1
        result["ours_scrape_peak_add"] = hwm_kib(ours.pid) - start
        scrape_to(100)
        result["ours_rss_100"] = rss_kib(ours.pid)
        result["peer_rss_100"] = rss_kib(peer.pid)
        result["ours_burst"] = burst(OURS, ours.pid)
        result["peer_burst"] = burst(PEER, peer.pid)
        done += 20
        result["ours_tput"] = throughput(OURS)
        result["peer_tput"] = throughput(PEER)
        result["bytes"] = len(get(OURS))
        if long_run > 100:
            scrape_to(long_run)
        result["series"] = series
    finally:
        ours.kill()
        peer.kill()
        ours.wait()
        peer.wait()
    if parts:
        result["parts"] = measure_parts(parts, taps_file)
    return result


def draw(rows, path):
    """Latency against taps (ours, floor, peer) and resident memory against scrapes."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, (lat, mem) = plt.subplots(1, 2, figsize=(12, 4.5))
    for transit, style in ((True, "-"), (False, "--")):
        sel = [(n, r) for n, t, r in rows if t == transit]
        if not sel:
            continue
        taps = [n for n, _ in sel]
        tag = "with transit rules" if transit else "no transit rules"
        for key, label, colour in (("ours_wall", "ours", "C0"), ("floor_wall", "floor", "C2"),
                                   ("peer_wall", "node_exporter", "C1")):
            lat.plot(taps, [r[key] * 1e3 for _, r in sel], style, color=colour, marker="o",
                     label=f"{label}, {tag}")
    lat.set_xscale("log")
    lat.set_yscale("log")
    lat.set_xlabel("taps")
    lat.set_ylabel("one scrape, median ms")
    lat.set_title("Latency against taps")
    lat.legend(fontsize=7)
    for n, transit, r in rows:
        if not transit:
            continue
        for who, colour in (("ours", "C0"), ("peer", "C1")):
            pts = sorted((int(k), v / 1024) for k, v in r["series"][who].items())
            mem.plot([p[0] for p in pts], [p[1] for p in pts], color=colour, marker=".",
                     alpha=0.4 + 0.6 * n / max(m for m, _, _ in rows),
                     label=f"{'ours' if who == 'ours' else 'node_exporter'}, {n} taps")
    mem.set_xscale("log")
    mem.set_xlabel("scrapes since start")
    mem.set_ylabel("resident set, MiB")
    mem.set_title("Resident memory against scrapes (with transit rules)")
    mem.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"plot written to {path}", file=sys.stderr)


def main():
    if sys.argv[1] == "--inner":
        binary, floor, xml, taps_file, parts, long_run = sys.argv[2:8]
        with open(taps_file) as f:
            taps = f.read().split()
        print(json.dumps(measure_inner(binary, floor, xml, taps, taps_file, parts,
                                       int(long_run))))
        return
    args = sys.argv[1:]
    long_run, plot = 0, ""
    for flag in ("--long", "--plot"):
        if flag in args:
            i = args.index(flag)
            value = args[i + 1]
            del args[i:i + 2]
            if flag == "--long":
                long_run = int(value)
            else:
                plot = value
    binary, floor = os.path.realpath(args[0]), os.path.realpath(args[1])
    parts = os.environ.get("SCRAPE_PARTS") or os.path.join(os.path.dirname(binary), "bench",
                                                           "scrape_parts")
    parts = os.path.realpath(parts) if os.access(parts, os.X_OK) else ""
    if not parts:
        print("scrape_parts not built: no split of the scrape", file=sys.stderr)
    sizes = [int(s) for s in args[2:]] or [100, 1000, 4000]
    rows = []
    for n in sizes:
        for transit in (True, False):
            prefix = f"vuxbench-{os.getpid()}"
            with tempfile.TemporaryDirectory() as work:
                try:
                    ns, taps, xml = build_host(prefix, n, transit, work)
                    taps_file = os.path.join(work, "taps")
                    with open(taps_file, "w") as f:
                        f.write("\n".join(taps))
                    out = sh("ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__),
                             "--inner", binary, floor, xml, taps_file, parts,
                             str(long_run if n == min(sizes) else 0)).stdout
                    r = json.loads(out.strip().splitlines()[-1])
                finally:
                    nshost.down(prefix)
            rows.append((n, transit, r))
            print(f"done: {n} taps, transit rules {'yes' if transit else 'no'}: {json.dumps(r)}",
                  file=sys.stderr)
    print("| taps | transit rules | ours ms | floor ms | ours/floor | peer ms | ours/peer "
          "| ours CPU ms | peer CPU ms | ours RSS idle/100 scrapes MiB | peer RSS idle/100 MiB "
          "| RSS ours/peer | ours scrapes/s (4 clients) | peer scrapes/s |")
    print("|" + "---|" * 14)
    for n, transit, r in rows:
        print(f"| {n} | {'4 per tap' if transit else 'none'} | {r['ours_wall'] * 1e3:.1f} "
              f"| {r['floor_wall'] * 1e3:.1f} | {r['ours_wall'] / r['floor_wall']:.2f} "
              f"| {r['peer_wall'] * 1e3:.1f} | {r['ours_wall'] / r['peer_wall']:.2f} "
              f"| {r['ours_cpu'] * 1e3:.1f} | {r['peer_cpu'] * 1e3:.1f} "
              f"| {r['ours_rss_idle'] / 1024:.1f} / {r['ours_rss_100'] / 1024:.1f} "
              f"| {r['peer_rss_idle'] / 1024:.1f} / {r['peer_rss_100'] / 1024:.1f} "
              f"| {r['ours_rss_100'] / r['peer_rss_100']:.2f} "
              f"| {r['ours_tput']:.1f} | {r['peer_tput']:.1f} |")
    print()
    print("Memory (MiB): one scrape's peak above its starting level; a burst of 20 concurrent "
          "scrapes (before / peak / one second after); resident set against scrapes")
    print("| taps | transit rules | one scrape adds | burst ours | burst peer | after burst / before "
          "| ours RSS by scrapes | peer RSS by scrapes |")
    print("|" + "---|" * 8)
    for n, transit, r in rows:
        def trio(b):
            return " / ".join(f"{v / 1024:.1f}" for v in b)

        def by(series):
            return ", ".join(f"{k}: {v / 1024:.1f}" for k, v in sorted(series.items(),
                                                                        key=lambda kv: int(kv[0])))

        ob = r["ours_burst"]
        print(f"| {n} | {'4 per tap' if transit else 'none'} "
              f"| {r['ours_scrape_peak_add'] / 1024:.1f} | {trio(ob)} | {trio(r['peer_burst'])} "
              f"| {ob[2] / ob[0]:.2f} | {by(r['series']['ours'])} | {by(r['series']['peer'])} |")
    if plot:
        draw(rows, plot)
    if not parts:
        return
    # "ours" is what is neither the file reads nor the nft process: decoding, gathering
    # bookkeeping and encoding, as a share of collect+gather plus encoding. The scrapes
    # above ask for no gzip, so the plain text share is the one that matches them.
    print()
    print("One scrape split (scrape_parts, median of 11 runs each, wall / CPU ms; "
          "collect+gather includes the sysfs pass, the index questions, the nft run, the decode "
          "and the build)")
    print("| taps | transit rules | sysfs ms | index ms | nft run ms | decode ms | build ms "
          "| collect+gather ms | encode ms | encode+gzip ms | our share % "
          "| our share with gzip % | our share of CPU % |")
    print("|" + "---|" * 13)

    def cell(p, name):
        return f"{p[name + '_ms']:.2f} / {p[name + '_cpu_ms']:.2f}"

    for n, transit, r in rows:
        p = r["parts"]
        print(f"| {n} | {'4 per tap' if transit else 'none'} | {cell(p, 'sysfs')} "
              f"| {cell(p, 'index')} | {cell(p, 'nft')} | {cell(p, 'decode')} | {cell(p, 'build')} "
              f"| {cell(p, 'gather')} "
              f"| {cell(p, 'encode')} | {cell(p, 'gzip')} | {p['ours_share']:.1f} "
              f"| {p['ours_share_gzip']:.1f} | {p['ours_share_cpu']:.1f} |")


if __name__ == "__main__":
    main()
