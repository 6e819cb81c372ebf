#!/usr/bin/python3
"""Fleet billing: ten namespace hosts, their daemons and real traffic, billed by vux-bill
from VictoriaMetrics and from Prometheus against the bytes the kernel counted.

    fleet_billing_test.py --binary DAEMON --bill VUX_BILL --root TREE

As root it builds the hosts (testing/nshost, testing/fleet.py), runs itself again inside
the monitoring namespace and removes everything on the way out. In there: vmagent scrapes
every daemon every second into VictoriaMetrics, vmalert evaluates the project's rules on it
and sends alerts through Alertmanager to a webhook this test reads, and Prometheus scrapes
the same daemons with the same rules. The rule files are the project's with every duration
divided by 60 (an hour's tile is a minute, an alert's 5 minutes are 5 seconds), so that a
run takes a few minutes. The billing period is two such tiles; every VM sends UDP to its
host's internet side, one of each host's two across both edges of the period, the other
only inside it (so that it is billed to the byte). During it: a daemon restart, an nft
counter reset, a VM migrating between hosts with a switch-over shorter than one scrape
interval, and a host unreachable across a tile boundary. Truth: the hosts' nft counters and
tap statistics, read by this test.

The bound: vux-bill bills the counters' steps between stored samples, so every byte the
kernel counted is billed except, for a counter that ends (the migrated VM's old tap and
rules) or restarts (the reset rules), what it counted after its last scrape, and what
falls between an edge of the period and the last scrape before it. For each VM, direction
and family (tap, transit, v4, v6), L is the sum of the first over its counters, taken from
the kernel's last value and the store's last sample before it (one scrape interval apart,
a few on a machine too busy to keep time: asserted), and B, A what the VM's counters counted in the few seconds before the
period's start and end, in which the last scrape before each falls (asserted):
L - B <= truth - bill <= L + A. For a VM quiet at the edges B and A are what the hosts'
own ARP and neighbour discovery sent, mostly 0: it is billed exactly.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "testing")
sys.path[:0] = [TESTING, os.path.join(TESTING, "nshost")]
import fleet  # noqa: E402
import nshost  # noqa: E402
import stores  # noqa: E402
from vuxtest import wait_for  # noqa: E402

ARGS = None
HOSTS = 10
SCALE = 60  # the rule files' durations are divided by this
INTERVAL = 1  # scrape and evaluation interval of every scraper and evaluator, seconds
TILE = 3600 // SCALE  # the scaled hourly tile, seconds
PERIOD_TILES = 2
PAYLOAD, PACKETS_PER_SECOND = 1000, 100  # each VM's traffic
# Events, in seconds after the period's start.
# The "a" VMs send from 2 s after the start to 6 s before the end, quiet at both edges;
# the "b" VMs send throughout, across both edges.
TRAFFIC = (2, PERIOD_TILES * TILE - 6)
EDGE = 3  # seconds of the window before each edge in which its last scrape falls
RESTART_HOST, RESTART_AT = 2, 10
RESET_HOST, RESET_AT = 3, 30
# The migration's new tap appears at the first time, the switch-over comes at the second.
MOVER_FROM, MOVER_TO, MIGRATE_AT = 0, 1, (14, 40)
UNREACHABLE_HOST, UNREACHABLE = 4, (TILE - 15, TILE + 15)  # across the first tile's end


def vms_of(i):
    """The VMs of host i: two, their accounts spread over four."""
    return [nshost.VM(f"vm{i}{k}", f"acct{(2 * i + n) % 4}", [f"tapvm{i}{k}-0"])
            for n, k in enumerate("ab")]


MOVER = vms_of(MOVER_FROM)[0]
MOVER_TAP_TO = f"tapvm{MOVER_FROM}a-1"  # the migrated VM's tap on its new host


def host_prefix(i):
    return f"{ARGS.prefix}-{i}"


def host_ns(i):
    return f"{host_prefix(i)}-host"


def host_dir(i):
    return os.path.join(ARGS.work, f"host{i}")


def host_name(i):
    return f"vux-hv{i}"


def target(i):
    return f"{fleet.mgmt_address(i)}:{fleet.PORT}"


# ---- outside: the hosts and the monitoring namespace ----

def build_and_run():
    monitor = f"{ARGS.prefix}-mon"
    try:
        for i in range(HOSTS):
            nshost.build(vms_of(i), host_prefix(i), uplink=True, first_nic=10 * i + 1,
                         work=host_dir(i))
        fleet.link(monitor, [host_ns(i) for i in range(HOSTS)])
        # The destination of the migration knows the VM and counts its new tap from the
        # start, as libvirt defines a live migration's target before the switch-over.
        fleet.add_domain(host_dir(MOVER_TO), MOVER.name, MOVER.account, [MOVER_TAP_TO])
        fleet.add_transit_rules(host_ns(MOVER_TO), MOVER_TAP_TO)
        return subprocess.run(["ip", "netns", "exec", monitor, sys.executable,
                               os.path.abspath(__file__), "--inside", *sys.argv[1:]]).returncode
    finally:
        fleet.unlink(monitor)
        for i in range(HOSTS):
            nshost.down(host_prefix(i))


# ---- inside: truth ----

def kernel_counters(i, then=None):
    """{counter: bytes} of host i as the kernel counts them: ("nft", comment) for each
    transit rule, ("tap", tap, "tx"|"rx") for each tap, direction seen from the VM.
    `then`: a shell command run in the host's namespace right after the reading."""
    script = "nft -j list chain bridge vux_accounting forward && echo '#' && ip -j -s link show"
    if then:
        script += " && echo '#' && " + then
    out = subprocess.run(["ip", "netns", "exec", host_ns(i), "sh", "-c", script],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    rules, links = out.split("\n#\n")[:2]
    counters = {}
    for item in json.loads(rules)["nftables"]:
        rule = item.get("rule")
        for expr in (rule or {}).get("expr", []):
            if "counter" in expr and "comment" in rule:
                counters[("nft", rule["comment"])] = expr["counter"]["bytes"]
    for link in json.loads(links):
        if link["ifname"].startswith("tap"):
            stats = link["stats64"]
            # What the VM sends enters the host through its tap.
            counters[("tap", link["ifname"], "tx")] = stats["rx"]["bytes"]
            counters[("tap", link["ifname"], "rx")] = stats["tx"]["bytes"]
    return counters


def billed_as(counter):
    """(tap, kind, direction): kind "tap", "v4" or "v6"."""
    if counter[0] == "tap":
        return counter[1], "tap", counter[2]
    m = re.fullmatch(r"(.*)-transit-(out|in)(-v6)?", counter[1])
    return m.group(1), "v6" if m.group(3) else "v4", "tx" if m.group(2) == "out" else "rx"


class Truth:
    """Bytes per (vm, kind, direction) the kernel counted in the period: each counter from
    its value at the start (or 0 when it was made) to its value at its end."""

    def __init__(self, owner):
        self.owner = owner  # tap -> VM
        self.open = {}  # (host, counter) -> value at its start
        self.bytes = {}

    def start(self, i, counters, at_zero=False):
        for c, v in counters.items():
            self.open[(i, c)] = 0 if at_zero else v

    def end(self, i, counters):
        for c, v in counters.items():
            base = self.open.pop((i, c))
            tap, kind, direction = billed_as(c)
            key = (self.owner[tap], kind, direction)
            self.bytes[key] = self.bytes.get(key, 0) + v - base

    def start_all(self, snapshot, at_zero=False):
        for i, counters in snapshot.items():
            self.start(i, counters, at_zero)

    def end_all(self, snapshot):
        for i, counters in snapshot.items():
            self.end(i, counters)

    def get(self, vm, kind, direction):
        if kind == "transit":
            return self.get(vm, "v4", direction) + self.get(vm, "v6", direction)
        return self.bytes.get((vm, kind, direction), 0)


def scaled_rules(work):
    """The project's rule files with every range and `for` divided by SCALE."""
    def seconds(n, unit):
        return int(n) * {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800}[unit] // SCALE

    paths = []
    for name in ("vux-rules.yml", "vux-alerts.yml"):
        with open(os.path.join(ARGS.root, "deploy", "prometheus", name)) as f:
            text = f.read()
        text = re.sub(r"\[(\d+)([smhdw])\]", lambda m: f"[{seconds(*m.groups())}s]", text)
        text = re.sub(r"(\n\s+for: )(\d+)([smhdw])",
                      lambda m: f"{m.group(1)}{seconds(m.group(2), m.group(3))}s", text)
        paths.append(os.path.join(work, name))
        with open(paths[-1], "w") as f:
            f.write(text)
    return paths


def block(i, on):
    """Host i stops answering on the management network (its scrapes time out), or again
    answers."""
    if on:
        script = ("add table inet vuxblock\n"
                  "add chain inet vuxblock input { type filter hook input priority 0; }\n"
                  f"add rule inet vuxblock input tcp dport {fleet.PORT} drop\n")
    else:
        script = "delete table inet vuxblock\n"
    subprocess.run(["ip", "netns", "exec", host_ns(i), "nft", "-f", "-"], input=script,
                   text=True, check=True, capture_output=True)


class Sender:
    """A VM's traffic (tests/e2e/traffic.py in its namespace), paused until go()."""

    def __init__(self, vm_ns, work):
        self.control = tempfile.mkdtemp(dir=work)
        open(os.path.join(self.control, "pause"), "w").close()
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", vm_ns, sys.executable, os.path.join(HERE, "traffic.py"),
             self.control, nshost.INET_V4, nshost.INET_V6, str(PAYLOAD),
             str(PACKETS_PER_SECOND)])

    def pause(self):
        open(os.path.join(self.control, "pause"), "w").close()
        wait_for("the sender to pause",
                 lambda: os.path.exists(os.path.join(self.control, "paused")), interval=0.01)

    def go(self):
        os.remove(os.path.join(self.control, "pause"))

    def stop(self):
        if self.proc.poll() is None:
            open(os.path.join(self.control, "stop"), "w").close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def sleep_until(t):
    delay = t - time.time()
    if delay > 0:
        time.sleep(delay)


def last_sample_before(url, selector, t):
    """(time, value) of the last stored sample of the one series `selector` before t."""
    got = stores.instant(url, f"{selector}[{10 * INTERVAL}s]", at=t)
    assert len(got) == 1, (selector, got)
    return max((float(ts), float(v)) for ts, v in got[0]["values"])


class FleetBilling(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cleanups = []
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        work = ARGS.work
        cls.daemons = {}
        for i in range(HOSTS):
            cls.daemons[i] = fleet.Daemon(host_ns(i), host_name(i), target(i), host_dir(i),
                                          ARGS.binary, ARGS.root, work)
            cls.cleanups.append(cls.daemons[i].stop)
        rules = scaled_rules(work)
        targets = [target(i) for i in range(HOSTS)]

        def enter(store):
            store.__enter__()
            cls.cleanups.append(store.stop)
            return store

        cls.hook = stores.Webhook().__enter__()
        cls.cleanups.append(lambda: cls.hook.__exit__(None, None, None))
        cls.am = enter(stores.Alertmanager(cls.hook.url, work=work))
        cls.vm = enter(stores.VictoriaMetrics(work=work))
        cls.agent = enter(stores.VMAgent(cls.vm.url, work=work, targets=targets,
                                         interval=INTERVAL))
        cls.alert = enter(stores.VMAlert(cls.vm.url, rules, work=work, notifier=cls.am.url,
                                         interval=INTERVAL))
        cls.prom = enter(stores.Prometheus(work=work, targets=targets, interval=INTERVAL,
                                           rule_files=rules))
        for url in (cls.vm.url, cls.prom.url):
            wait_for(f"every daemon up in {url}", lambda: stores.scalar(
                url, 'count(up{job="vux"} == 1)') == HOSTS, timeout=60)

        owner = {tap: vm.name for i in range(HOSTS) for vm in vms_of(i) for tap in vm.taps}
        owner[MOVER_TAP_TO] = MOVER.name
        # truth: the period; before: the EDGE seconds up to its start; after: up to its end.
        cls.truth, cls.before, cls.after = Truth(owner), Truth(owner), Truth(owner)
        cls.senders = {}
        for i in range(HOSTS):
            for ns, tap, _, _ in fleet.nics(host_dir(i)):
                cls.senders[owner[tap]] = Sender(ns, work)
        cls.cleanups += [s.stop for s in cls.senders.values()]
        cls.quiet = [vm.name for i in range(HOSTS) for vm in vms_of(i)[:1]]
        for vm in set(cls.senders) - set(cls.quiet):
            cls.senders[vm].go()
        cls.run_period()

    @classmethod
    def tearDownClass(cls):
        for cleanup in reversed(cls.cleanups):
            try:
                cleanup()
            except Exception as e:  # the rest still has to go
                print(f"cleanup: {e!r}", file=sys.stderr)
        cls.cleanups = []

    @classmethod
    def run_period(cls):
        """The billing period, with its events; records truth, the bounds and the times."""
        # The first tile boundary at least a few seconds ahead, for the quiet before it.
        cls.start_at = p0 = (int(time.time() + 5) // TILE + 1) * TILE
        cls.end_at = p1 = p0 + PERIOD_TILES * TILE
        cls.losses = []  # (vm, kind, direction, selector, the kernel's last value, its time)
        # The kernel's counts EDGE seconds before each edge and at it: what a VM sent in
        # between bounds the bytes between the edge and its last scrape (for the quiet VMs
        # only the hosts' own ARP and neighbour discovery, mostly nothing).
        sleep_until(p0 - EDGE)
        cls.before.start_all(cls.snapshot())
        sleep_until(p0)
        snapshot = cls.snapshot()
        cls.before.end_all(snapshot)
        cls.truth.start_all(snapshot)
        sleep_until(p0 + TRAFFIC[0])
        for vm in cls.quiet:
            cls.senders[vm].go()
        events = sorted([(RESTART_AT, cls.restart), (RESET_AT, cls.reset),
                         (MIGRATE_AT[0], cls.new_tap), (MIGRATE_AT[1], cls.switch_over),
                         (UNREACHABLE[0], lambda: cls.block(True)),
                         (UNREACHABLE[1], lambda: cls.block(False))], key=lambda e: e[0])
        for at, event in events:
            sleep_until(p0 + at)
            event()
        sleep_until(p0 + TRAFFIC[1])
        for vm in cls.quiet:
            cls.senders[vm].pause()
        sleep_until(p1 - EDGE)
        cls.after.start_all(cls.snapshot())
        sleep_until(p1)
        snapshot = cls.snapshot()
        cls.after.end_all(snapshot)
        cls.truth.end_all(snapshot)
        for s in cls.senders.values():
            s.pause()
        sleep_until(p1 + 3 * INTERVAL)  # the last scrapes before p1 are searchable

    @classmethod
    def snapshot(cls):
        return {i: kernel_counters(i) for i in range(HOSTS)}

    @classmethod
    def restart(cls):
        d = cls.daemons[RESTART_HOST]
        d.kill()
        time.sleep(2.5 * INTERVAL)
        d.start()

    @classmethod
    def reset(cls):
        """The transit rules of one VM deleted and added again: their counters restart."""
        vm = vms_of(RESET_HOST)[0]
        tap = vm.taps[0]
        ns = host_ns(RESET_HOST)
        sender = cls.senders[vm.name]
        sender.pause()  # so that the kernel's value read here is the rules' last
        counters = {c: v for c, v in kernel_counters(RESET_HOST).items()
                    if c[0] == "nft" and c[1].startswith(tap + "-")}
        at = time.time()
        fleet.delete_transit_rules(ns, tap)
        fleet.add_transit_rules(ns, tap)
        sender.go()
        cls.truth.end(RESET_HOST, counters)
        cls.truth.start(RESET_HOST, counters, at_zero=True)
        cls.note_losses(RESET_HOST, vm.name, counters, at)

    @classmethod
    def new_tap(cls):
        """The migration begins: the VM's tap on its new host appears (at 0, its far end
        not yet up), as libvirt creates it when a migration starts, and is stored."""
        vm_ns = fleet.nic(host_dir(MOVER_FROM), MOVER.taps[0])[0]
        fleet.run("ip", "-n", host_ns(MOVER_TO), "link", "add", MOVER_TAP_TO, "type", "veth",
                  "peer", "name", "mig0", "netns", vm_ns)
        fleet.run("ip", "-n", host_ns(MOVER_TO), "link", "set", MOVER_TAP_TO, "master", "br0",
                  "up")
        cls.truth.start(MOVER_TO, {c: 0 for c in kernel_counters(MOVER_TO)
                                   if c[0] == "tap" and c[1] == MOVER_TAP_TO}, at_zero=True)
        # VictoriaMetrics finds a series it has not seen before some 10 s after its first
        # sample.
        for url in (cls.vm.url, cls.prom.url):
            wait_for(f"the new tap stored in {url}", lambda: stores.instant(
                url, f'vux_vm_bytes_total{{tap="{MOVER_TAP_TO}"}}'), timeout=20, interval=0.2)

    @classmethod
    def switch_over(cls):
        """The VM leaves host MOVER_FROM for MOVER_TO; it sends nothing for less than one
        scrape interval: its old tap and rules go, its NIC moves to the new tap."""
        src = MOVER_FROM
        vm_ns, tap, v4, v6 = fleet.nic(host_dir(src), MOVER.taps[0])
        sender = cls.senders[MOVER.name]
        # One shell reads the old tap's last counts, removes it and brings the NIC up on
        # the new one, so that the switch-over stays short on a busy machine too.
        move = (f"ip link del {tap} && printf 'link set mig0 name eth0\\naddr add {v4}/24 dev "
                f"eth0\\naddr add {v6}/64 dev eth0 nodad\\nlink set eth0 up\\n' | "
                f"ip -n {vm_ns} -batch -")
        sender.pause()
        paused = time.time()
        counters = {c: v for c, v in kernel_counters(src, then=move).items() if tap in c[1]}
        at = time.time()  # the old tap is gone: no sample before this is above its counts
        sender.go()
        cls.silent = time.time() - paused
        # The source's rules count nothing once the tap is gone; the hook removes them.
        fleet.remove_domain(host_dir(src), MOVER.name)
        fleet.delete_transit_rules(host_ns(src), tap)
        cls.truth.end(src, counters)
        cls.note_losses(src, MOVER.name, counters, at)

    @classmethod
    def note_losses(cls, i, vm, counters, at):
        """The counters' values, read while their VM was paused, are their last; no
        sample stored before `at` can be above them."""
        for c, value in counters.items():
            tap, kind, direction = billed_as(c)
            if c[0] == "tap":
                selector = f'vux_vm_bytes_total{{host="{host_name(i)}", tap="{tap}", ' \
                           f'direction="{direction}"}}'
            else:
                selector = f'vux_vm_transit_bytes_total{{host="{host_name(i)}", tap="{tap}", ' \
                           f'direction="{direction}", protocol="{kind}"}}'
            cls.losses.append((vm, kind, direction, selector, value, at))

    @classmethod
    def block(cls, on):
        block(UNREACHABLE_HOST, on)

    def bill(self, url):
        p = subprocess.run([ARGS.bill, "-url", url, "-from", str(self.start_at), "-to",
                            str(self.end_at), "-by", "vm", "-format", "json"],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        return {(r["vm"], r["direction"]): r for r in json.loads(p.stdout)["rows"]}

    def bounds(self, url):
        """{(vm, kind, direction): bytes counted after the last scrape of a counter that
        ended or restarted}, from the kernel's value then and the store's last sample."""
        out = {}
        for vm, kind, direction, selector, value, at in self.losses:
            t, stored = last_sample_before(url, selector, at)
            # One scrape interval before, or a few if the machine is too busy to keep time.
            self.assertLess(at - t, 5 * INTERVAL, (selector, at, t))
            self.assertGreaterEqual(value, stored, selector)
            for k in (kind, "transit") if kind != "tap" else (kind,):
                out[(vm, k, direction)] = out.get((vm, k, direction), 0) + value - stored
        return out

    def check_bill(self, url):
        # The last scrape before each edge fell in the EDGE seconds measured before it.
        for t in (self.start_at - 0.001, self.end_at - 0.001):
            for family in ("vux_vm_bytes_total", "vux_vm_transit_bytes_total"):
                age = stores.scalar(url, f'max(time() - timestamp({family}'
                                         f'{{tap!="{MOVER.taps[0]}"}}))', at=t)
                self.assertLess(age, EDGE, (url, family, t))
        rows = self.bill(url)
        bounds = self.bounds(url)
        fields = {"tap": "tap_bytes", "transit": "transit_bytes", "v4": "transit_v4_bytes",
                  "v6": "transit_v6_bytes"}
        worst = []
        vms = sorted({vm.name for i in range(HOSTS) for vm in vms_of(i)})
        for vm in vms:
            for direction in ("tx", "rx"):
                row = rows.get((vm, direction))
                self.assertIsNotNone(row, (url, vm, direction, sorted(rows)))
                for kind, field in fields.items():
                    truth = self.truth.get(vm, kind, direction)
                    lost = bounds.get((vm, kind, direction), 0)
                    before = self.before.get(vm, kind, direction)
                    after = self.after.get(vm, kind, direction)
                    billed = row[field]
                    # truth - bill = lost + (after the last scrape before the end) - (after
                    # the last scrape before the start)
                    with self.subTest(store=url, vm=vm, direction=direction, kind=kind):
                        self.assertGreaterEqual(truth - billed, lost - before,
                                                (truth, billed, lost, before, after))
                        self.assertLessEqual(truth - billed, lost + after,
                                             (truth, billed, lost, before, after))
                    if truth != billed:
                        worst.append(f"{vm} {direction} {kind}: {truth - billed:.0f} B of "
                                     f"{truth} B unbilled; bound: {lost:.0f} B after the last "
                                     f"scrape of an ended or reset counter, -{before} B and "
                                     f"+{after} B at the edges")
        return worst

    def test_0_the_drills_happened_as_planned(self):
        # The migrated VM was silent for less than one scrape interval.
        self.assertLess(self.silent, INTERVAL)
        print(f"\nswitch-over {self.silent:.3f} s", file=sys.stderr, end="")

    def test_1_vux_bill_equals_the_kernel_on_victoriametrics(self):
        for line in self.check_bill(self.vm.url):
            print(f"\nVictoriaMetrics: {line}", file=sys.stderr, end="")

    def test_2_vux_bill_equals_the_kernel_on_prometheus(self):
        for line in self.check_bill(self.prom.url):
            print(f"\nPrometheus: {line}", file=sys.stderr, end="")

    def test_3_the_unreachable_host_reaches_the_webhook(self):
        want = target(UNREACHABLE_HOST)
        got = self.hook.wait_for(lambda alerts: [
            a for a in alerts if a["labels"].get("alertname") == "VuxExporterDown"
            and a["labels"].get("instance") == want and a["status"] == "firing"], timeout=30)
        self.assertEqual(got[0]["labels"]["severity"], "critical")
        self.assertIn(want, got[0]["annotations"]["summary"])

    def test_4_the_readme_tile_bill(self):
        """The sum of the hourly tiles (deploy/README.md), measured against the kernel: an
        estimate on Prometheus. Printed for the record; the bound applies to vux-bill."""
        vms = [vm.name for i in range(HOSTS) for vm in vms_of(i)]
        lost = [vm.name for vm in vms_of(UNREACHABLE_HOST)]
        query = (f'sum by (vm) (sum_over_time(vm:vux_vm_transit_bytes:increase1h'
                 f'[{PERIOD_TILES * TILE - 1}s:{TILE}s] @ {self.end_at}))')
        for name, url in (("Prometheus", self.prom.url), ("VictoriaMetrics", self.vm.url)):
            tiles = {r["metric"]["vm"]: float(r["value"][1]) for r in stores.instant(url, query)}
            truth = {vm: self.truth.get(vm, "transit", "tx") + self.truth.get(vm, "transit", "rx")
                     for vm in vms}
            self.assertEqual(set(tiles) & set(truth), set(truth), name)

            def error(names):
                t = sum(truth[v] for v in names)
                return 100 * (sum(tiles[v] for v in names) - t) / t

            print(f"\n{name}: the README's tile bill is {error(vms):+.2f} % off the kernel's "
                  f"transit bytes for the fleet, {error(lost):+.2f} % for the host unreachable "
                  f"across a tile boundary ({query})", file=sys.stderr, end="")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for flag in ("--binary", "--bill", "--root"):
        parser.add_argument(flag, required=True)
    parser.add_argument("--prefix", default=f"vuxfb{os.getpid()}")
    parser.add_argument("--work")
    parser.add_argument("--inside", action="store_true")
    ARGS, rest = parser.parse_known_args()
    ARGS.binary, ARGS.bill, ARGS.root = map(os.path.abspath, (ARGS.binary, ARGS.bill, ARGS.root))
    if not ARGS.inside:
        # A timeout's SIGTERM still takes everything down.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
        ARGS.work = tempfile.mkdtemp(prefix="vux-fleet-billing.")
        try:
            sys.argv += ["--prefix", ARGS.prefix, "--work", ARGS.work]
            return build_and_run()
        finally:
            if os.environ.get("VUX_FLEET_KEEP"):
                print(f"kept {ARGS.work}", file=sys.stderr)
            else:
                shutil.rmtree(ARGS.work, ignore_errors=True)
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    prog = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
