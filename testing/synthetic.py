"""A synthetic month of the daemon's traffic counters with its known truth, for the month
test and the billing benchmark: the samples a store would hold after a month of scrapes
every 15 s, and what a bill of the month must say.

    om = synthetic.OpenMetrics(PATH)           # for promtool tsdb create-blocks-from
    with open(PATH2, "wb") as f:               # JSON lines for VictoriaMetrics's import
        month = synthetic.Month(synthetic.december(), [om, synthetic.ImportLines(f)])
    om.finish()                                # or synthetic.fleet(100, days=31)
    month.truth[(account, vm, direction)]   # {"transit", "transit_v4", "transit_v6", "tap"}
    month.edges["head"][(account, vm, direction)]  # the same: before the period, billed
    month.edges["tail"][(account, vm, direction)]  # the same: in the period, never sampled
    month.p95[(account, vm, direction)]     # bytes/s; direction rx, tx or max; vm None: per
                                            # account (also in truth and edges)

Time is a grid of scrape instants every STEP seconds from an hour before the period to an
hour after it; interval i is [t_i, t_i + STEP). The traffic of each VM is given per
interval and per counter (transit rx/tx x v4/v6, tap rx/tx, the tap counting the transit
and some internal traffic). A counter (one tap on one host) counts from the moment its tap
is created, just after a scrape instant; the daemon's sample at t_i shows the traffic of
every interval before i since then.

Events line up with the grid, so the only traffic of the period no sample can show
(`tail`) is that after each counter's last sample before the period's end (the last
interval), and the only traffic from before the period a bill takes (`head`) is the part
before `from` of the step bridged across it (the interval before it, or since the last
sample before a host unreachable across `from`):
- a host unreachable across the period's start: the step from its last sample before the
  period to its first within is billed, to the period;
- a daemon restart: scrapes missed, the counters keep counting; the store holds a NaN
  (a staleness marker) at the first missed scrape;
- a host outage: hours of scrapes missed, the counters keep counting, the bytes billed
  after;
- a host reboot: every VM on it stops right after a scrape and starts again on a new tap
  (same name, counters from 0) after the host is back;
- a migration: the VM stops on host A right after a scrape and goes on at once on a new
  tap on host B, whose first sample is the traffic since the tap was created;
- an account change: the account service changes the VM's account just after a scrape, so
  the next step (and everything after) belongs to the new account;
- a new VM: a tap created within the period, its first sample from 0.

The truth is the traffic of the intervals that begin within [from, to), each belonging to
the VM's account in that interval. A correct bill sums each counter's steps between stored
samples, bridged from the last sample before the period, each step going to the account
of its later sample, so it must be truth + head - tail per row, exactly.

The 95th percentile, from what the samples show: the transit bytes (v4 and v6) of the
steps whose later sample lies in each five-minute window [from + 300 k, from + 300 (k + 1))
of the period, divided by 300; a step across a gap (the outage, the reboot) spread evenly
over the windows after its previous sample's, up to its own. The windows ranked ascending,
the value at rank ceil(0.95 * windows) is taken (nearest rank); "max" takes the greater of
rx and tx in each window before ranking. Every window of the period counts, a window
without traffic as 0.
"""
import itertools
import json
import math
import os
import random
import shutil
from typing import Dict, List, NamedTuple, Tuple

STEP = 15
FROM = 1796083200  # 2026-12-01T00:00:00Z
TO = 1798761600  # 2027-01-01T00:00:00Z
WINDOW = 300  # the 95th percentile's averaging window, seconds
MARGIN = 3600  # samples before and after the period
DIRECTIONS = ("rx", "tx")
PROTOCOLS = ("v4", "v6")
TRANSIT, TAP = "vux_vm_transit_bytes_total", "vux_vm_bytes_total"
NAN = float("nan")
# Counters of a VM: (family, direction, protocol or None).
COUNTERS = [(TRANSIT, d, p) for d in DIRECTIONS for p in PROTOCOLS] + \
           [(TAP, d, None) for d in DIRECTIONS]


class Placement(NamedTuple):
    """VM `vm` on tap `tap` of host `host` for the intervals [first, last) (grid indices).
    `since` is the traffic the tap counted before the grid begins (nonzero only for a tap
    older than the grid)."""
    vm: str
    host: str
    tap: str
    first: int
    last: int
    since: bool = False


class Scenario(NamedTuple):
    """What happens in the month: `accounts[vm]` the (first interval, account) changes in
    order (the first at 0); `placements`; `gaps[host]` the [first, last) sample indices not
    scraped, `stale[host]` the sample indices among them where each series has a NaN
    (the staleness marker a scraper stores when a target's series vanish); the grid from
    `start` to `end`; `events` names what happens when (Unix seconds)."""
    accounts: Dict[str, List[Tuple[int, str]]]
    placements: List[Placement]
    gaps: Dict[str, List[Tuple[int, int]]]
    stale: Dict[str, List[int]] = {}
    start: int = FROM - MARGIN
    end: int = TO + MARGIN
    events: Dict[str, int] = {}


def index(t, start=FROM - MARGIN):
    """The grid index of the instant t (a multiple of STEP from start)."""
    assert (t - start) % STEP == 0, t
    return (t - start) // STEP


def december():
    """The month test's December: three hosts, four VMs, three accounts, and each event of
    the module's docstring once. `events` names their instants (Unix seconds)."""
    day, hour = 86400, 3600
    ev = {
        "restart": FROM + 4 * day + 10 * hour,  # hv-a: the daemon misses two scrapes
        "migration": FROM + 11 * day + 14 * hour + 15,  # db-2: hv-a -> hv-b
        "account_change": FROM + 15 * day + 9 * hour + 30,  # app-3: globex -> initech
        "reboot": FROM + 19 * day + 3 * hour + 45,  # hv-a: down for 6 minutes
        "outage": FROM + 23 * day + 16 * hour + 5 * 60,  # hv-b: unreachable for 2 hours
        "unreachable": FROM - 30 * 60,  # hv-b: unreachable for an hour across the start
        "new_vm": FROM + 7 * day + 12 * hour + 15 * 60,  # mail-4 created on hv-c
    }
    i = {k: index(t) for k, t in ev.items()}
    n = index(TO + MARGIN)
    reboot_back = i["reboot"] + 6 * 60 // STEP
    placements = [
        Placement("web-1", "hv-a", "tapweb1-0", 0, i["reboot"], since=True),
        Placement("web-1", "hv-a", "tapweb1-0", reboot_back, n),
        Placement("db-2", "hv-a", "tapdb2-0", 0, i["migration"], since=True),
        Placement("db-2", "hv-b", "tapdb2-7", i["migration"], n),
        Placement("app-3", "hv-b", "tapapp3-0", 0, n, since=True),
        Placement("mail-4", "hv-c", "tapmail4-0", i["new_vm"], n),
    ]
    return Scenario(
        accounts={"web-1": [(0, "acme")], "db-2": [(0, "acme")],
                  "app-3": [(0, "globex"), (i["account_change"], "initech")],
                  "mail-4": [(0, "globex")]},
        placements=placements,
        gaps={"hv-a": [(i["restart"], i["restart"] + 2),
                       # the host is down: the first scrape after it finds the new taps
                       (i["reboot"] + 1, reboot_back + 1)],
              "hv-b": [(i["unreachable"], i["unreachable"] + hour // STEP),
                       (i["outage"], i["outage"] + 2 * hour // STEP)]},
        stale={"hv-a": [i["restart"]]},
        events=ev)


def fleet(vms, days=31, per_host=10):
    """`vms` VMs of 10 accounts, `per_host` to a host, each on one tap for the whole grid
    of `days` days ending at TO; no events. For the benchmark."""
    start = TO - days * 86400 - MARGIN
    n = index(TO + MARGIN, start)
    names = [f"vm-{v:05d}" for v in range(vms)]
    return Scenario(
        accounts={name: [(0, f"acct-{v % 10:02d}")] for v, name in enumerate(names)},
        placements=[Placement(name, f"hv-{v // per_host:04d}", f"tap{v:05d}-0", 0, n, True)
                    for v, name in enumerate(names)],
        gaps={}, start=start)


def hosts(scenario):
    """{host: the scenario of its VMs alone}, for VMs that stay on one host (fleet())."""
    out = {}
    for p in scenario.placements:
        out.setdefault(p.host, []).append(p)
    return {host: scenario._replace(
        placements=ps, accounts={p.vm: scenario.accounts[p.vm] for p in ps},
        gaps={host: scenario.gaps.get(host, [])}, stale={host: scenario.stale.get(host, [])})
        for host, ps in out.items()}


def _traffic(rng, n, mean, bursty):
    """Bytes per interval for n intervals: a daily cycle with noise and, if bursty, rare
    peaks of ten times the mean lasting minutes."""
    per_day = 86400 // STEP
    phase = rng.random() * 2 * math.pi
    cycle = [mean * (1 + 0.6 * math.sin(2 * math.pi * k / per_day + phase)) for k in range(per_day)]
    rand = rng.random
    out = [int(cycle[k % per_day] * (0.5 + rand())) for k in range(n)]
    if bursty:
        k = 0
        while True:
            k += rng.randrange(200, 4000)
            if k >= n:
                break
            for j in range(k, min(n, k + rng.randrange(4, 60))):
                out[j] *= 10
    return out


class Month:
    """The samples and the truth of a scenario (see the module's docstring), made one VM at
    a time: only the VM at hand's traffic is held, so a benchmark's fleet fits in memory.
    Each series is handed to the sinks as it is made (see write_import, OpenMetrics)."""

    def __init__(self, scenario: Scenario, sinks=(), seed=2026):
        self.scenario = scenario
        self.start = scenario.start
        self.period = (scenario.start + MARGIN, scenario.end - MARGIN)
        self.n = (scenario.end - scenario.start) // STEP
        begin, end = self.period
        self.i0, self.i1 = (begin - self.start) // STEP, (end - self.start) // STEP
        self.windows = (end - begin) // WINDOW
        self.truth, self.edges, self.expected = {}, {"head": {}, "tail": {}}, {}
        self.rates = {}  # (account, vm, direction) -> transit bytes per window
        self.samples = self.series = 0
        self._timelines = {}  # (host, tap, vm, family, direction, protocol) -> last sample
        rng = random.Random(seed)
        missing = {}
        for host, gaps in scenario.gaps.items():
            missing[host] = set()
            for a, b in gaps:
                missing[host].update(range(a, b))
        for v, vm in enumerate(sorted(scenario.accounts)):
            traffic = self._traffic(rng, vm, v % 2 == 1)
            self._truth(vm, traffic)
            for p in scenario.placements:
                if p.vm == vm:
                    self._sample(rng, p, traffic, missing.get(p.host, set()),
                                 set(scenario.stale.get(p.host, ())), sinks)
        self._check()
        self._percentiles()

    def account(self, vm, interval):
        owner = None
        for first, acct in self.scenario.accounts[vm]:
            if first <= interval:
                owner = acct
        return owner

    def _traffic(self, rng, vm, bursty):
        """{counter: bytes per interval} of one VM; zero where it runs nowhere."""
        n = self.n
        on = [False] * n
        for p in self.scenario.placements:
            if p.vm == vm:
                on[p.first:p.last] = [True] * (p.last - p.first)
        mean = 2e6 * (1 + 3 * rng.random())  # bytes per 15 s: about 0.1 to 0.5 MB/s
        per = {}
        for d in DIRECTIONS:
            for proto in PROTOCOLS:
                share = (0.8 if proto == "v4" else 0.2) * (1.0 if d == "rx" else 0.4)
                per[(TRANSIT, d, proto)] = _traffic(rng, n, mean * share, bursty)
            internal = _traffic(rng, n, mean * 0.3, False)
            per[(TAP, d, None)] = list(map(int.__add__, map(
                int.__add__, per[(TRANSIT, d, "v4")], per[(TRANSIT, d, "v6")]), internal))
        if not all(on):
            for key, bytes_ in per.items():
                per[key] = [b if o else 0 for b, o in zip(bytes_, on)]
        return per

    def _add(self, table, acct, vm, family, proto, d, b):
        for key in ((acct, vm, d), (acct, None, d)):
            row = table.get(key)
            if row is None:
                row = table[key] = {"transit": 0, "transit_v4": 0, "transit_v6": 0, "tap": 0}
            if family == TAP:
                row["tap"] += b
            else:
                row["transit"] += b
                row["transit_" + proto] += b

    def _segments(self, vm, a, b):
        """[(first, last, account)] splitting the intervals [a, b) where the account changes."""
        cuts = [first for first, _ in self.scenario.accounts[vm] if a < first < b]
        bounds = [a] + cuts + [b]
        return [(x, y, self.account(vm, x)) for x, y in zip(bounds, bounds[1:])]

    def _truth(self, vm, traffic):
        for (family, d, proto), bytes_ in traffic.items():
            for a, b, acct in self._segments(vm, self.i0, self.i1):
                self._add(self.truth, acct, vm, family, proto, d, sum(bytes_[a:b]))

    def _sample(self, rng, p, traffic, miss, stale, sinks):
        """The series of one placement, handed to the sinks, and its steps billed."""
        begin, end = self.period
        for family, d, proto in COUNTERS:
            bytes_ = traffic[(family, d, proto)]
            offset = rng.randrange(10**9, 10**12) if p.since else 0
            # values[k]: the counter at t_(first + k)
            values = list(itertools.accumulate(bytes_[p.first:p.last], initial=offset))
            # The counter's previous sample (time, value): none for a tap older than the
            # grid; for a tap made again under the same name (a reboot), the old tap's last.
            timeline = (p.host, p.tap, p.vm, family, d, proto)
            seen = None  # the time of the last sample before the period's end
            prev = self._timelines.get(timeline, (None, None if p.since else 0))
            # Samples at t_i for i in (first, last]; the sample's account is the owner of
            # the interval it closes, so a change of account splits the samples at i - 1.
            for a, b, acct in self._segments(p.vm, p.first, p.last):
                idx = [i for i in range(a + 1, b + 1) if i not in miss or i in stale]
                if not idx:
                    continue
                vals = [values[i - p.first] if i not in miss else NAN for i in idx]
                labels = {"__name__": family, "account": acct, "direction": d,
                          "host": p.host, "tap": p.tap, "vm": p.vm}
                if proto:
                    labels["protocol"] = proto
                times = [self.start + i * STEP for i in idx]
                for sink in sinks:
                    sink.series(labels, times, vals)
                self.series += 1
                self.samples += len(idx)
                # The steps: each to its later sample's account and five-minute window
                # (spread evenly over the windows after the previous sample's, up to its
                # own, when a gap lies between them).
                window_rates = None
                if family == TRANSIT:
                    window_rates = [self.rates.setdefault((acct, vm_, d), [0.0] * self.windows)
                                    for vm_ in (p.vm, None)]
                total = 0
                last_t, last = prev
                for t, value in zip(times, vals):
                    if value is NAN:
                        continue
                    if t < end:
                        seen = t
                    if last is not None and begin <= t < end:
                        step = value - last if value >= last else value
                        if last_t is not None and last_t < begin:  # bridged: its part before
                            head = sum(bytes_[max(p.first, index(last_t, self.start)):self.i0])
                            self._add(self.edges["head"], acct, p.vm, family, proto, d, head)
                        total += step
                        if window_rates:
                            w = (t - begin) // WINDOW
                            first = w
                            if last_t is not None:
                                first = 0 if last_t < begin else \
                                    min(w, (last_t - begin) // WINDOW + 1)
                            share = step / (w - first + 1)
                            for rates in window_rates:
                                for k in range(first, w + 1):
                                    rates[k] += share
                    last_t, last = t, value
                prev = (last_t, last)
                self._add(self.expected, acct, p.vm, family, proto, d, total)
            self._timelines[timeline] = prev
            # The period's traffic after the counter's last sample in it: no sample shows it.
            j0 = self.i0 if seen is None else max(self.i0, index(seen, self.start))
            for a, b, acct in self._segments(p.vm, j0, min(p.last, self.i1)):
                self._add(self.edges["tail"], acct, p.vm, family, proto, d, sum(bytes_[a:b]))

    def _check(self):
        """The bill's exact value from the truth: the head interval in, the tail out."""
        zero = {"transit": 0, "transit_v4": 0, "transit_v6": 0, "tap": 0}
        for key, row in self.truth.items():
            for table in (self.edges["head"], self.edges["tail"], self.expected):
                table.setdefault(key, dict(zero))
            for field in zero:
                want = row[field] + self.edges["head"][key][field] - self.edges["tail"][key][field]
                assert self.expected[key][field] == want, (key, field, self.expected[key], want)

    def merge(self, other):
        """Adds another month of the same period made of other VMs (a benchmark makes each
        host's in a process of its own), the percentiles taken again over both."""
        assert other.period == self.period
        for mine, theirs in ((self.truth, other.truth), (self.expected, other.expected),
                             (self.edges["head"], other.edges["head"]),
                             (self.edges["tail"], other.edges["tail"])):
            for key, row in theirs.items():
                if key in mine:
                    for field, b in row.items():
                        mine[key][field] += b
                else:
                    mine[key] = dict(row)
        for key, per in other.rates.items():
            if key in self.rates:
                self.rates[key] = list(map(float.__add__, self.rates[key], per))
            else:
                self.rates[key] = list(per)
        self.series += other.series
        self.samples += other.samples
        self._percentiles()

    def _percentiles(self):
        rank = math.ceil(0.95 * self.windows)
        zeros = [0.0] * self.windows
        self.p95 = {}
        for (acct, vm, d), per in self.rates.items():
            self.p95[(acct, vm, d)] = sorted(per)[rank - 1] / WINDOW
            rx = self.rates.get((acct, vm, "rx"), zeros)
            tx = self.rates.get((acct, vm, "tx"), zeros)
            self.p95[(acct, vm, "max")] = sorted(map(max, rx, tx))[rank - 1] / WINDOW
        for key in self.truth:
            self.p95.setdefault(key, 0.0)
            self.p95.setdefault((key[0], key[1], "max"), 0.0)


def _number(v):
    return "NaN" if v is NAN else str(v)


class ImportLines:
    """A sink writing JSON lines for VictoriaMetrics's /api/v1/import to a binary file."""

    def __init__(self, f):
        self.f = f
        self._stamps = {}

    def series(self, labels, times, values):
        key = (times[0], times[-1], len(times))
        stamps = self._stamps.get(key)
        if stamps is None:
            stamps = self._stamps[key] = ",".join(str(t * 1000) for t in times).encode()
        self.f.write(json.dumps({"metric": labels}, separators=(",", ":"))[:-1].encode())
        number = _number if NAN in values else str
        self.f.write(b',"values":[' + ",".join(map(number, values)).encode() +
                     b'],"timestamps":[' + stamps + b"]}\n")


class OpenMetrics:
    """A sink writing OpenMetrics text for promtool, one file per family (OpenMetrics
    keeps a family's samples together); finish() joins them into `path`."""

    def __init__(self, path):
        self.path = path
        self.files = {family: open(f"{path}.{family}", "wb") for family in (TRANSIT, TAP)}
        for family, f in self.files.items():
            f.write(f"# TYPE {family[:-len('_total')]} counter\n".encode())

    def series(self, labels, times, values):
        text = ",".join(f'{k}="{v}"' for k, v in sorted(labels.items()) if k != "__name__")
        prefix = f"{labels['__name__']}{{{text}}} "
        if NAN in values:  # the same object: found by identity, at C speed
            values = list(map(_number, values))
        self.files[labels["__name__"]].write(
            "".join([f"{prefix}{v} {t}\n" for v, t in zip(values, times)]).encode())

    def finish(self):
        with open(self.path, "wb") as out:
            for family, f in self.files.items():
                f.close()
                with open(f"{self.path}.{family}", "rb") as part:
                    shutil.copyfileobj(part, out, 1 << 20)
                os.remove(f"{self.path}.{family}")
            out.write(b"# EOF\n")
