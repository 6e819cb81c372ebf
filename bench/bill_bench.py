#!/usr/bin/python3
"""vux-bill at scale: a synthetic fleet (testing/synthetic.py: 15 s samples of the transit
and tap counters, six series per VM, ten VMs to a host) imported into VictoriaMetrics
(/api/v1/import) and Prometheus (promtool backfill, one run per host), then the period's
bill per account and per VM timed against each store, with vux-bill's peak resident
memory. Every bill is also checked against the generator's (exact bytes, 95th percentile),
so a fast wrong answer does not count.

    bill_bench.py VUX_BILL [--vms 10 30 100] [--days 31 7] [--jobs 4] [--work DIR]
                  [--engines prometheus victoriametrics]

Prints, per run: samples, the generation, import and backfill times, storage per series,
and per store and grouping the bill's wall time and peak RSS against the goals (within 10 s
against VictoriaMetrics, 60 s against Prometheus, at most 256 MiB); then a straight line
through the month runs' times, read off at 1,000 and 10,000 VMs.
"""
import argparse
import collections
import concurrent.futures
import itertools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path[:0] = [os.path.join(ROOT, "testing")]
import stores  # noqa: E402
import synthetic  # noqa: E402

GOALS = {"victoriametrics": 10.0, "prometheus": 60.0}  # seconds
RSS_GOAL = 256 * 1024  # KiB
FIELDS = {"transit_bytes": "transit", "transit_v4_bytes": "transit_v4",
          "transit_v6_bytes": "transit_v6", "tap_bytes": "tap"}


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def make_host(args):
    """One host's files (JSON lines, OpenMetrics) and its Month, in a worker process."""
    host, scenario, folder, seed = args
    om = synthetic.OpenMetrics(os.path.join(folder, f"{host}.om"))
    with open(os.path.join(folder, f"{host}.jsonl"), "wb") as f:
        month = synthetic.Month(scenario, [om, synthetic.ImportLines(f)], seed=seed)
    om.finish()
    return host, month


def du(path):
    total = 0
    for top, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(top, name)).st_blocks * 512
            except OSError:
                pass
    return total


def run_bill(bill, url, period, by):
    """(seconds, peak RSS KiB, rows) of one vux-bill run. The peak comes from GNU time: a
    child's ru_maxrss starts at its parent's at fork, and this process holds the fleet."""
    out = tempfile.TemporaryFile()
    err = tempfile.TemporaryFile()
    with tempfile.NamedTemporaryFile("r") as peak:
        began = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name, bill, "-url", url,
                               "-from", rfc3339(period[0]), "-to", rfc3339(period[1]),
                               "-by", by, "-format", "json"], stdout=out, stderr=err)
        seconds = time.monotonic() - began
        rss = int(peak.read().split()[-1])
    out.seek(0)
    err.seek(0)
    if proc.returncode != 0:
        raise RuntimeError(f"vux-bill -by {by} against {url}: exit {proc.returncode}: "
                           f"{err.read().decode(errors='replace')[-2000:]}")
    rows = json.load(out)["rows"]
    return seconds, rss, rows


def check(month, rows, by):
    """The number of rows that differ from the generator's bill (exact bytes, p95)."""
    wrong = 0
    for row in rows:
        key = (row["account"], row.get("vm") if by == "vm" else None, row["direction"])
        want = month.expected.get(key)
        if row["direction"] != "max" and (want is None or any(
                row[f] != want[name] for f, name in FIELDS.items())):
            wrong += 1
            continue
        p95 = month.p95.get(key, 0.0)
        if abs(row["transit_p95_bytes_per_second"] - p95) > 0.0005 + p95 * 1e-12:  # 3 decimals
            wrong += 1
    expected_rows = sum(1 for k in month.truth if (k[1] is None) == (by == "account")) * 3 // 2
    return wrong + abs(expected_rows - len(rows))


def one_run(opts, vms, days):
    """Makes the fleet host by host, each host's files imported and backfilled as soon as
    they are made and then removed (so the disk holds a few hosts' files at a time), then
    times the bills."""
    print(f"== {vms} VMs, {days} days", flush=True)
    folder = tempfile.mkdtemp(prefix=f"vux-bill-bench-{vms}-{days}-", dir=opts.work)
    result = {"vms": vms, "days": days}
    prometheus = "prometheus" in opts.engines
    try:
        parts = synthetic.hosts(synthetic.fleet(vms, days=days))
        work = [(h, s, folder, 2026 + k) for k, (h, s) in enumerate(sorted(parts.items()))]
        with stores.VictoriaMetrics(work=folder) as vm:
            prom = stores.Prometheus(work=folder)
            tsdb = os.path.join(prom.data, "tsdb")
            os.makedirs(tsdb)
            imported = backfilled = 0.0

            def backfill(host):
                began = time.monotonic()
                out = os.path.join(folder, f"blocks-{host}")
                stores.backfill(os.path.join(folder, f"{host}.om"), out)
                os.remove(os.path.join(folder, f"{host}.om"))
                for block in os.listdir(out):
                    os.rename(os.path.join(out, block), os.path.join(tsdb, block))
                os.rmdir(out)
                return time.monotonic() - began
            try:
                began = time.monotonic()
                month, pending, making = None, [], collections.deque()
                todo = iter(work)
                with concurrent.futures.ProcessPoolExecutor(opts.jobs) as makers, \
                        concurrent.futures.ThreadPoolExecutor(opts.jobs) as promtools:
                    for item in itertools.islice(todo, opts.jobs):
                        making.append(makers.submit(make_host, item))
                    while making:
                        host, part = making.popleft().result()
                        if month is None:
                            month = part
                        else:
                            month.merge(part)
                        lines = os.path.join(folder, f"{host}.jsonl")
                        if "victoriametrics" in opts.engines:
                            t = time.monotonic()
                            with open(lines, "rb") as f:
                                vm.import_series(f)
                            imported += time.monotonic() - t
                        os.remove(lines)
                        if prometheus:
                            pending.append(promtools.submit(backfill, host))
                        else:
                            os.remove(os.path.join(folder, f"{host}.om"))
                        # At most twice as many hosts' files waiting for promtool as it has
                        # runs at once: the disk holds a few hosts at a time.
                        while sum(not f.done() for f in pending) >= 2 * opts.jobs:
                            concurrent.futures.wait(pending, return_when="FIRST_COMPLETED")
                        for item in itertools.islice(todo, 1):
                            making.append(makers.submit(make_host, item))
                    backfilled = sum(f.result() for f in pending)
                vm.flush()
                result["generate_s"] = time.monotonic() - began
                result["samples"], result["series"] = month.samples, month.series
                result["import_vm_s"], result["backfill_prom_s"] = imported, backfilled
                if prometheus:
                    prom.start()
                    settle(prom)
                time.sleep(5)  # VictoriaMetrics's background merges after the import
                result["bytes_per_series_vm"] = du(vm.data) / month.series
                result["bytes_per_series_prom"] = du(tsdb) / month.series
                print(f"{month.samples:,} samples in {month.series} series, all made and stored "
                      f"in {result['generate_s']:.1f} s; import {imported:.1f} s into "
                      f"VictoriaMetrics, backfill {backfilled:.1f} s into Prometheus (promtool "
                      f"runs summed); storage per series "
                      f"{result['bytes_per_series_vm'] / 1e6:.3f} MB and "
                      f"{result['bytes_per_series_prom'] / 1e6:.3f} MB", flush=True)
                for engine, url in (("victoriametrics", vm.url), ("prometheus", prom.url)):
                    for by in ("account", "vm"):
                        if engine not in opts.engines:
                            result[f"{engine}_{by}"] = (0.0, 0, 0)
                            continue
                        seconds, rss, rows = run_bill(opts.bill, url, month.period, by)
                        wrong = check(month, rows, by)
                        result[f"{engine}_{by}"] = (seconds, rss, wrong)
                        print(f"{engine:15} -by {by:7} {seconds:7.2f} s (goal {GOALS[engine]:g})"
                              f"  peak RSS {rss / 1024:6.1f} MiB (goal 256)  rows {len(rows)}"
                              f"  wrong {wrong}", flush=True)
            finally:
                prom.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return result


def settle(prom, quiet=10, timeout=1800):
    """Waits until Prometheus has compacted the overlapping backfilled blocks (its count of
    compactions unchanged for `quiet` seconds), so the bill is not timed beside that."""
    def compactions():
        _, _, body = stores.vuxtest.http_get(prom.url + "/metrics")
        total = 0.0
        for line in body.decode().splitlines():
            if line.startswith(("prometheus_tsdb_compactions_total",
                                "prometheus_tsdb_vertical_compactions_total",
                                "prometheus_tsdb_blocks_loaded")):
                total += float(line.split()[-1])
        return total
    deadline = time.monotonic() + timeout
    last, since = compactions(), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < quiet:
        time.sleep(1)
        now = compactions()
        if now != last:
            last, since = now, time.monotonic()


def fit(points):
    """Least squares a + b x through (x, y) points."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    b = sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else 0.0
    return my - b * mx, b


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bill")
    parser.add_argument("--vms", type=int, nargs="+", default=[10, 30, 100])
    parser.add_argument("--days", type=int, nargs="+", default=[31, 7])
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--work", default=None)
    parser.add_argument("--engines", nargs="+", choices=sorted(GOALS), default=sorted(GOALS))
    opts = parser.parse_args()
    opts.bill = os.path.abspath(opts.bill)
    results = [one_run(opts, vms, days) for days in opts.days for vms in opts.vms]
    print("\n| VMs | days | samples | import VM s | backfill Prom s (summed) | MB/series VM | "
          "MB/series Prom | VM -by account s | VM -by vm s | Prom -by account s | "
          "Prom -by vm s | peak RSS MiB | wrong rows |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in results:
        runs = [r[f"{e}_{b}"] for e in GOALS for b in ("account", "vm")]
        print(f"| {r['vms']} | {r['days']} | {r['samples']:,} | {r['import_vm_s']:.1f} | "
              f"{r['backfill_prom_s']:.1f} | {r['bytes_per_series_vm'] / 1e6:.3f} | "
              f"{r['bytes_per_series_prom'] / 1e6:.3f} | " +
              " | ".join(f"{s:.2f}" for s, _, _ in runs) +
              f" | {max(m for _, m, _ in runs) / 1024:.1f} | {sum(w for _, _, w in runs)} |")
    months = [r for r in results if r["days"] == max(opts.days)]
    if len(months) >= 2:
        print(f"\nGrowth ({max(opts.days)} days, least squares through "
              f"{', '.join(str(r['vms']) for r in months)} VMs):")
        for engine in GOALS:
            for by in ("account", "vm"):
                a, b = fit([(r["vms"], r[f"{engine}_{by}"][0]) for r in months])
                am, bm = fit([(r["vms"], r[f"{engine}_{by}"][1] / 1024) for r in months])
                print(f"{engine:15} -by {by:7} {a:.2f} s + {b * 1000:.1f} ms/VM: "
                      f"1,000 VMs {a + 1000 * b:.1f} s, 10,000 VMs {a + 10000 * b:.0f} s; "
                      f"RSS {am:.1f} MiB + {bm * 1024:.1f} KiB/VM: 10,000 VMs "
                      f"{am + 10000 * bm:.0f} MiB")
    failed = [r for r in results for e in GOALS for b in ("account", "vm")
              if r[f"{e}_{b}"][2] or r[f"{e}_{b}"][1] > RSS_GOAL
              or (r["days"] == 31 and r["vms"] == 100 and r[f"{e}_{b}"][0] > GOALS[e])]
    print("\ngoals:", "met" if not failed else f"missed in {len(failed)} bills")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
