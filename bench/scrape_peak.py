#!/usr/bin/python3
"""What one scrape adds to the daemon's resident set at its peak, for one or more builds
on the same namespace host (the host bench/scale.py builds), so two builds compare in one
run. Each build is started in turn, scraped 30 times to settle, then its high-water mark
is reset before each of --scrapes single scrapes and read after it; the median of what
each added above the level it started from is printed. The builds take turns for
--rounds rounds, so a change in the machine's load falls on both.

usage: scrape_peak.py [--taps N] [--no-rules] [--scrapes N] [--rounds N]
                      [--parts SCRAPE_PARTS]... BINARY...      (run as root)

With --parts, each scrape_parts given is run once per round too, and its collect + gather
wall and CPU milliseconds are printed beside the peaks.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scale  # noqa: E402  (its namespace host and memory readings)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing",
                                "nshost"))
import nshost  # noqa: E402


def peaks_inner(binary, xml, scrapes):
    """Runs inside the namespace: one daemon, what each of `scrapes` scrapes adds (KiB)."""
    env = dict(os.environ, LIBVIRT_DEFAULT_URI="test://" + xml)
    daemon = subprocess.Popen([binary, "-listen", scale.OURS], env=env,
                              stderr=subprocess.DEVNULL)
    try:
        scale.wait_listening(scale.OURS)
        for _ in range(30):
            scale.get(scale.OURS)
        adds = []
        for _ in range(scrapes):
            start = scale.rss_kib(daemon.pid)
            scale.hwm_reset(daemon.pid)
            scale.get(scale.OURS)
            adds.append(scale.hwm_kib(daemon.pid) - start)
        return adds
    finally:
        daemon.kill()
        daemon.wait()


def main():
    if sys.argv[1] == "--inner":
        print(json.dumps(peaks_inner(sys.argv[2], sys.argv[3], int(sys.argv[4]))))
        return
    args = sys.argv[1:]
    taps, rules, scrapes, rounds, parts = 4000, True, 5, 2, []
    while args and args[0].startswith("--"):
        flag = args.pop(0)
        if flag == "--no-rules":
            rules = False
        elif flag == "--parts":
            parts.append(os.path.realpath(args.pop(0)))
        elif flag in ("--taps", "--scrapes", "--rounds"):
            value = int(args.pop(0))
            taps, scrapes, rounds = {"--taps": (value, scrapes, rounds),
                                     "--scrapes": (taps, value, rounds),
                                     "--rounds": (taps, scrapes, value)}[flag]
        else:
            sys.exit(__doc__)
    binaries = [os.path.realpath(b) for b in args]
    if not binaries:
        sys.exit(__doc__)
    adds = {b: [] for b in binaries}
    timings = {p: [] for p in parts}
    prefix = f"vuxpeak-{os.getpid()}"
    with tempfile.TemporaryDirectory() as work:
        try:
            ns, tap_names, xml = scale.build_host(prefix, taps, rules, work)
            taps_file = os.path.join(work, "taps")
            with open(taps_file, "w") as f:
                f.write("\n".join(tap_names))
            for _ in range(rounds):
                for b in binaries:
                    out = scale.sh("ip", "netns", "exec", ns, sys.executable,
                                   os.path.abspath(__file__), "--inner", b, xml,
                                   str(scrapes)).stdout
                    adds[b] += json.loads(out.strip().splitlines()[-1])
                for p in parts:
                    out = scale.sh("ip", "netns", "exec", ns, p, "-taps-file", taps_file).stdout
                    timings[p].append(json.loads(out.strip().splitlines()[-1]))
        finally:
            nshost.down(prefix)
    print(f"{taps} taps, transit rules {'yes' if rules else 'no'}; one scrape adds at its peak "
          f"(MiB, median of {scrapes * rounds}; every scrape):")
    for b in binaries:
        print(f"  {b}: {statistics.median(adds[b]) / 1024:.1f}  "
              f"({', '.join(f'{a / 1024:.1f}' for a in adds[b])})")
    for p in parts:
        wall = statistics.median(t["gather_ms"] for t in timings[p])
        cpu = statistics.median(t["gather_cpu_ms"] for t in timings[p])
        print(f"  {p}: collect + gather {wall:.1f} ms wall, {cpu:.1f} ms CPU "
              f"(median of {len(timings[p])} runs of scrape_parts)")


if __name__ == "__main__":
    main()
