#!/usr/bin/python3
"""vux-bill against a real VictoriaMetrics and a real Prometheus holding one synthetic day
of known truth: a counter reset, a host unreachable for two hours, a migration (the new
tap's first value is its traffic since it was created), an account change, a VM new in
the period, a VM last scraped three days before the period, and traffic after the period.
Each byte field of every row must equal the truth exactly, and the 95th percentile must
equal the documented rule applied to the generator's samples.

    stores_test.py VUX_BILL
"""
import calendar
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path[:0] = [os.path.join(ROOT, "testing")]
import stores  # noqa: E402
from vuxtest import check, failures  # noqa: E402

BILL = sys.argv[1]
FROM = calendar.timegm((2026, 12, 1, 0, 0, 0))
TO = FROM + 86400
STEP = 15
H = 3600
INTERVAL = 300


class Counter:
    """One timeline's kernel counter: traffic per 15-s tick; `samples` what was scraped, as
    (time, value, account). Ticks are credited to the sample that first sees them."""

    def __init__(self, family, host, tap, vm, direction, protocol, seed):
        self.labels = {"host": host, "tap": tap, "vm": vm, "direction": direction}
        if protocol:
            self.labels["protocol"] = protocol
        self.family = family
        self.rng = random.Random(seed)
        self.samples = []

    def tick(self):
        # Mostly small, now and then a burst, so the 95th percentile is not the median.
        return self.rng.randrange(1000, 50000) * (40 if self.rng.random() < 0.03 else 1)


def timelines(vm, host, tap, account_at, start, end, base, seed, unreachable=(), reset_at=None,
              gap=None):
    """The six counters of one tap, scraped every 15 s from `start` to `end` (seconds),
    except while `unreachable` (start, end) or during `gap`; `base` is the counters' value at
    `start` (0 for a tap created then: its first sample holds the traffic since). A counter
    reset of the v4 rx transit counter right after the sample at `reset_at`."""
    out = []
    n = 0
    for family, protocol in (("vux_vm_transit_bytes_total", "v4"),
                             ("vux_vm_transit_bytes_total", "v6"), ("vux_vm_bytes_total", None)):
        for direction in ("rx", "tx"):
            c = Counter(family, host, tap, vm, direction, protocol, seed * 100 + n)
            n += 1
            value = base
            t = start
            while t < end:
                t += STEP
                value += c.tick()
                if t >= end:
                    break
                if unreachable and unreachable[0] <= t < unreachable[1]:
                    continue
                if gap and gap[0] <= t < gap[1]:
                    continue
                c.samples.append((t, value, account_at(t)))
                if reset_at == t and family.startswith("vux_vm_transit") and protocol == "v4" \
                        and direction == "rx":
                    value = 0
            out.append(c)
    return out


def acme(_t):
    return "acme"


def build():
    cs = []
    # a: steady on h1, h1 unreachable 10:00-12:00, an nft counter reset at 15:00.
    cs += timelines("a", "h1", "tapa-0", acme, FROM - 2 * H, TO + H, 7_000_000_000, 1,
                    unreachable=(FROM + 10 * H, FROM + 12 * H), reset_at=FROM + 15 * H)
    # b: on h1 until 06:00, then on h2 in a tap created at 06:00 (first value since then);
    # its account changes at 18:00.
    cs += timelines("b", "h1", "tapb-0", acme, FROM - 2 * H, FROM + 6 * H, 3_000_000_000, 2)
    cs += timelines("b", "h2", "tapb-0", lambda t: "acme" if t < FROM + 18 * H else "globex",
                    FROM + 6 * H, TO + H, 0, 3)
    # c: a VM created at 03:00.
    cs += timelines("c", "h2", "tapc-0", lambda t: "globex", FROM + 3 * H, TO + H, 0, 4)
    # d: last scraped three days before the period, back at 08:00 with its counters grown.
    cs += timelines("d", "h3", "tapd-0", lambda t: "initech", FROM - 3 * 86400 - H, TO + H,
                    9_000_000, 5, gap=(FROM - 3 * 86400, FROM + 8 * H))
    return cs


def truth(cs, FROM=FROM, TO=TO):  # noqa: N803 (the period, as the globals name it)
    """The bill of [FROM, TO) by the documented rules, from the generator's samples: bytes
    per (account, direction, field), and the 95th percentile per (account, direction)."""
    fields = {}
    n = -(-(TO - FROM) // INTERVAL)
    per_interval = {}
    for c in cs:
        prev = None
        for t, v, account in c.samples:
            if t < FROM:
                prev = (t, v)
                continue
            if t >= TO:
                break
            step = v if prev is None else (v - prev[1] if v >= prev[1] else v)
            d = c.labels["direction"]
            key = (account, d)
            if c.family == "vux_vm_bytes_total":
                field = "tap_bytes"
            else:
                field = "transit_%s_bytes" % c.labels["protocol"]
                iv = per_interval.setdefault(key, [0.0] * n)
                last = (t - FROM) // INTERVAL
                first = last if prev is None else (0 if prev[0] < FROM else
                                                  min(last, (prev[0] - FROM) // INTERVAL + 1))
                for i in range(first, last + 1):
                    iv[i] += step / (last - first + 1)
            fields[key + (field,)] = fields.get(key + (field,), 0) + step
            prev = (t, v)
    p95 = {}
    for account in {k[0] for k in fields}:
        rates = {d: [b / min(INTERVAL, TO - FROM - i * INTERVAL)
                     for i, b in enumerate(per_interval.get((account, d), [0.0] * n))]
                 for d in ("rx", "tx")}
        rates["max"] = [max(x, y) for x, y in zip(rates["rx"], rates["tx"])]
        for d, r in rates.items():
            s = sorted(r)
            p95[(account, d)] = s[math.ceil(len(s) * 95 / 100) - 1]
    return fields, p95


def run_bill(url, *extra, frm=str(FROM), to="2026-12-02T00:00:00Z"):
    extra = extra + ("-stats",)
    return subprocess.run([BILL, "-url", url, "-from", frm, "-to", to, *extra],
                          capture_output=True, text=True, timeout=300)


def check_bill(engine, url, cs):
    fields, p95 = truth(cs)
    p = run_bill(url, "-format", "json")
    print(p.stderr, end="")
    check(p.returncode == 0, f"{engine}: vux-bill exits 0", p.stderr)
    if p.returncode != 0:
        return
    # Raw samples only where the store's summaries do not tell the steps: a's six counters
    # (h1's outage, and a reset), b's six on h2 (two accounts), d's six (last sample days
    # before the period).
    m = re.search(r"(\d+) counters, (\d+) chunks of raw samples", p.stderr)
    check(m and m.groups() == ("30", "18"), f"{engine}: raw samples read only where needed",
          p.stderr)
    rows = json.loads(p.stdout)["rows"]
    accounts = sorted({k[0] for k in fields})
    got_keys = [(r["account"], r["direction"]) for r in rows]
    want_keys = [(a, d) for a in accounts for d in ("rx", "tx", "max")]
    check(got_keys == want_keys, f"{engine}: one row per account and direction", str(got_keys))
    for r in rows:
        a, d = r["account"], r["direction"]
        if d == "max":
            want = dict.fromkeys(("transit_bytes", "transit_v4_bytes", "transit_v6_bytes",
                                  "tap_bytes"), 0)
        else:
            v4 = fields.get((a, d, "transit_v4_bytes"), 0)
            v6 = fields.get((a, d, "transit_v6_bytes"), 0)
            want = {"transit_bytes": v4 + v6, "transit_v4_bytes": v4, "transit_v6_bytes": v6,
                    "tap_bytes": fields.get((a, d, "tap_bytes"), 0)}
        got = {k: r[k] for k in want}
        check(got == want, f"{engine}: {a} {d} bytes exact", f"got {got}\nwant {want}")
        want_p95 = p95[(a, d)]
        check(abs(r["transit_p95_bytes_per_second"] - want_p95) <= 0.001 + want_p95 * 1e-12,
              f"{engine}: {a} {d} 95th percentile", f"got {r['transit_p95_bytes_per_second']} "
              f"want {want_p95}")
    # Small chunks (under an hour): the outage, the migration, the reset and the account
    # change fall near or across chunk boundaries; the bill is the same to the byte.
    small = run_bill(url, "-format", "json", "-max-samples", "5000")
    print(small.stderr, end="")
    m = re.search(r"(\d+) queries", small.stderr)
    check(small.returncode == 0 and m and int(m.group(1)) > 60,
          f"{engine}: -max-samples 5000 reads the day in small chunks", small.stderr)
    if small.returncode == 0:
        check(json.loads(small.stdout)["rows"] == rows, f"{engine}: small chunks, same bill",
              small.stdout)
    # By VM: the rows of one account add up to its account row; b is split by account.
    p = run_bill(url, "-format", "json", "-by", "vm")
    check(p.returncode == 0, f"{engine}: -by vm exits 0", p.stderr)
    if p.returncode == 0:
        by_vm = json.loads(p.stdout)["rows"]
        pairs = sorted({(r["account"], r["vm"]) for r in by_vm})
        check(pairs == [("acme", "a"), ("acme", "b"), ("globex", "b"), ("globex", "c"),
                        ("initech", "d")], f"{engine}: -by vm rows", str(pairs))
        for a in accounts:
            for d in ("rx", "tx"):
                total = sum(r["transit_bytes"] for r in by_vm
                            if r["account"] == a and r["direction"] == d)
                want = fields.get((a, d, "transit_v4_bytes"), 0) + \
                    fields.get((a, d, "transit_v6_bytes"), 0)
                check(total == want, f"{engine}: -by vm {a} {d} adds up", f"{total} != {want}")
    # The 95th percentile where h1 comes back: the step across the outage is spread over
    # the intervals it spans, the steps after it in its interval go to that interval alone.
    frm, to = FROM + 10 * H - 5 * 60, FROM + 12 * H + 5 * 60
    _, p95_back = truth(cs, frm, to)
    p = run_bill(url, "-format", "json", frm=str(frm), to=str(to))
    check(p.returncode == 0, f"{engine}: the outage of h1 exits 0", p.stderr)
    if p.returncode == 0:
        for r in json.loads(p.stdout)["rows"]:
            want = p95_back[(r["account"], r["direction"])]
            check(abs(r["transit_p95_bytes_per_second"] - want) <= 0.001,
                  f"{engine}: {r['account']} {r['direction']} 95th percentile as h1 comes back",
                  f"got {r['transit_p95_bytes_per_second']} want {want}")
    # Consecutive periods add up to the whole, byte for byte, wherever the cut falls (here
    # inside a 5-minute interval, on a half second, during h1's outage).
    cut = "2026-12-01T11:07:30.500Z"
    halves = [run_bill(url, "-format", "json", to=cut), run_bill(url, "-format", "json", frm=cut)]
    check(all(h.returncode == 0 for h in halves), f"{engine}: both halves exit 0",
          "".join(h.stderr for h in halves))
    if all(h.returncode == 0 for h in halves):
        sums = {}
        for h in halves:
            for r in json.loads(h.stdout)["rows"]:
                for k in ("transit_v4_bytes", "transit_v6_bytes", "tap_bytes"):
                    sums[(r["account"], r["direction"], k)] = \
                        sums.get((r["account"], r["direction"], k), 0) + r[k]
        whole = {(r["account"], r["direction"], k): r[k] for r in rows
                 for k in ("transit_v4_bytes", "transit_v6_bytes", "tap_bytes")}
        check(sums == whole, f"{engine}: two halves add up to the day",
              f"halves {sums}\nwhole {whole}")
    if engine == "victoria-metrics":
        # A query string in -url: VictoriaMetrics's extra_label keeps h3's series alone.
        p = run_bill(url + "?extra_label=host=h3", "-format", "json")
        check(p.returncode == 0 and {r["account"] for r in json.loads(p.stdout)["rows"]}
              == {"initech"}, f"{engine}: extra_label in -url", p.stdout + p.stderr)
    for fmt in ("text", "csv"):
        p = run_bill(url, "-format", fmt)
        check(p.returncode == 0 and "acme" in p.stdout, f"{engine}: -format {fmt}", p.stderr)


def check_limited(engine, url, cs, refusal):
    """A store that reads at most 20,000 samples per query: vux-bill's own limit lowered
    below it keeps every query inside, with the same bill; left above it, the store refuses
    and no bill is printed. (Prometheus counts the samples a query holds; VictoriaMetrics's
    -search.maxSamplesPerQuery counts whole blocks read, up to 8192 samples a series, so a
    limit this low refuses any query there.)"""
    small = run_bill(url, "-format", "json", "-max-samples", "4000")
    whole = run_bill(url, "-format", "json")
    check(small.returncode == 0, f"{engine}, 20,000 samples a query: -max-samples 4000 bills",
          small.stderr)
    if small.returncode == 0:
        fields, _ = truth(cs)
        got = {(r["account"], r["direction"]): r["transit_v4_bytes"]
               for r in json.loads(small.stdout)["rows"] if r["direction"] != "max"}
        want = {(a, d): b for (a, d, k), b in fields.items() if k == "transit_v4_bytes"}
        check(got == want, f"{engine}, 20,000 samples a query: the same bill",
              f"got {got}\nwant {want}")
    check(whole.returncode == 1 and whole.stdout == "" and refusal in whole.stderr,
          f"{engine}, 20,000 samples a query: without -max-samples, the store's refusal and "
          "no bill", whole.stderr)


def main():
    missing = [p for p in ("victoria-metrics", "prometheus", "promtool", "vmagent")
               if shutil.which(p) is None]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed", file=sys.stderr)
        sys.exit(77)
    cs = build()
    with tempfile.TemporaryDirectory(prefix="vux-bill-stores-") as work:
        with stores.VictoriaMetrics(work=work) as vm:
            lines = []
            for c in cs:
                by_account = {}
                for t, v, account in c.samples:
                    by_account.setdefault(account, []).append((t, v))
                for account, samples in by_account.items():
                    lines.append({"metric": {"__name__": c.family, **c.labels, "account": account},
                                  "values": [v for _, v in samples],
                                  "timestamps": [t * 1000 for t, _ in samples]})
            vm.import_series(lines)
            vm.flush()
            check_bill("victoria-metrics", vm.url, cs)
        om = os.path.join(work, "day.om")
        with open(om, "w") as f:
            for family in ("vux_vm_transit_bytes", "vux_vm_bytes"):
                f.write(f"# TYPE {family} counter\n")
                for c in cs:
                    if c.family != family + "_total":
                        continue
                    for t, v, account in c.samples:
                        labels = ",".join(f'{k}="{v2}"' for k, v2 in
                                          sorted({**c.labels, "account": account}.items()))
                        f.write(f"{c.family}{{{labels}}} {v} {t}\n")
            f.write("# EOF\n")
        with stores.Prometheus(work=work, backfill=om) as prom:
            check_bill("prometheus", prom.url, cs)
        # A Prometheus that reads at most 20,000 samples per query: vux-bill's own limit
        # lowered below it keeps every query inside, with the same bill; left above it, the
        # store refuses and no bill is printed.
        with stores.Prometheus(work=work, backfill=om, args=["--query.max-samples=20000"]) as p2:
            check_limited("prometheus", p2.url, cs, "too many samples")
    if failures:
        print(f"{len(failures)} failed", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
