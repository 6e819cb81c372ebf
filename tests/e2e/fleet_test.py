#!/usr/bin/python3
"""Fleet suite, run inside the monitoring namespace of two demo hosts (see fleet_run.sh).

Each host runs its own daemon under its own host name (a UTS namespace of its own) with its
own account service; one real Prometheus scrapes both every second and evaluates the
project's recording rules and alerts. The VM db-2 migrates from host a to host b while it
sends traffic, and the per-VM and per-account series, the billing total and every query of
the Grafana dashboard are checked against that Prometheus.
"""
import argparse
import functools
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

TESTING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing")
sys.path[:0] = [TESTING, os.path.join(TESTING, "nshost")]
import fleet  # noqa: E402
import vuxtest  # noqa: E402
from vuxtest import http_get, wait_for  # noqa: E402

ARGS = None
INTERVAL = 1.0  # scrape and rule evaluation interval of the fleet's Prometheus, seconds
PROMETHEUS = "127.0.0.1:9090"
HOSTS = {"a": ("vux-hv-a", "192.0.2.2:9101"), "b": ("vux-hv-b", "192.0.2.6:9101")}
# The migrating VM: its tap on host a, and the tap the destination gives it on host b.
MOVER, MOVER_ACCOUNT, TAP_A, TAP_B = "db-2", "acme", "tapdb2-0", "tapdb2-7"
PAYLOAD, PACKETS_PER_SECOND = 1000, 200
SENDING = 5  # seconds of traffic on each host
# The fleet's Prometheus: its HTTP API and its instant queries.
api = functools.partial(vuxtest.prometheus_api, PROMETHEUS)
promql = functools.partial(vuxtest.promql, PROMETHEUS)


def netns(side, kind="host"):
    return f"{ARGS.prefix}-{side}-{kind}"


def run(*args):
    subprocess.run(args, check=True, capture_output=True)


def host_dir(side):
    return os.path.join(ARGS.work, side)


def nic(side, tap):
    """(namespace, tap, IPv4, IPv6) of a VM NIC of a demo host."""
    return fleet.nic(host_dir(side), tap)


class Host(fleet.Daemon):
    """One demo host's daemon, with its account service and its host name."""

    def __init__(self, side):
        self.side = side
        name, listen = HOSTS[side]
        super().__init__(netns(side), name, listen, host_dir(side), ARGS.binary, ARGS.root,
                         ARGS.work,
                         fakes=os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes"))


def start_prometheus():
    rules = os.path.join(ARGS.root, "deploy/prometheus")
    return vuxtest.start_prometheus(
        ARGS.work, PROMETHEUS, [HOSTS["a"][1], HOSTS["b"][1]], interval=INTERVAL,
        rule_files=[f"{rules}/vux-rules.yml", f"{rules}/vux-alerts.yml"])


def raw_samples(selector, seconds):
    """{frozenset(labels): [(time, value)]} of the stored samples of the last seconds."""
    out = {}
    for r in promql(f"{selector}[{int(seconds)}s]"):
        labels = frozenset((k, v) for k, v in r["metric"].items() if k != "__name__")
        out[labels] = [(float(t), float(v)) for t, v in r["values"]]
    return out


def dashboard_queries():
    """Every query of the dashboard (panels and selectors), as Grafana would send it with
    "All" selected."""
    with open(os.path.join(ARGS.root, "deploy/grafana/vux-bandwidth.json")) as f:
        board = json.load(f)
    queries = []
    for panel in board["panels"]:
        for target in panel.get("targets", []):
            queries.append((panel["title"], target["expr"]))
    for var in board["templating"]["list"]:
        if var["type"] == "query":
            queries.append((f"selector {var['name']}", var["query"]["query"]))
    subst = {"$host": ".*", "$account": ".*", "$instance": ".*", "$__rate_interval": "30s"}
    out = []
    for title, expr in queries:
        for k, v in subst.items():
            expr = expr.replace(k, v)
        out.append((title, expr))
    return out


class Fleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The destination already knows the incoming VM, as libvirt on the target of a live
        # migration defines it before the switch-over; its tap does not exist yet.
        fleet.add_domain(host_dir("b"), MOVER, MOVER_ACCOUNT, [TAP_B])
        fleet.add_transit_rules(netns("b"), TAP_B)
        cls.hosts = {side: Host(side) for side in HOSTS}
        cls.prometheus = start_prometheus()
        wait_for("Prometheus scraping both daemons",
                 lambda: len([r for r in promql('up{job="vux"} == 1')]) == 2, timeout=60)
        wait_for("recording rules",
                 lambda: promql(f'vm:vux_vm_bytes:rate5m{{vm="{MOVER}"}}'), timeout=30)
        cls.control = tempfile.mkdtemp(dir=ARGS.work)

    @classmethod
    def tearDownClass(cls):
        open(os.path.join(cls.control, "stop"), "w").close()
        cls.prometheus.kill()
        cls.prometheus.wait()
        for host in cls.hosts.values():
            host.stop()

    def test_1_hosts_carry_their_own_names(self):
        got = promql("count by (host, instance) (vux_vm_bytes_total)")
        self.assertEqual({(r["metric"]["host"], r["metric"]["instance"]) for r in got},
                         set(HOSTS.values()))
        got = promql("count by (account) (vux_vm_bytes_total)")
        self.assertEqual({r["metric"]["account"] for r in got}, {"acme", "globex", "initech"})

    def test_2_migration_keeps_one_series_and_bills_what_was_sent(self):
        vm_ns, _, v4, v6 = nic("a", TAP_A)
        sender = subprocess.Popen(
            ["ip", "netns", "exec", vm_ns, sys.executable,
             os.path.join(os.path.dirname(os.path.abspath(__file__)), "traffic.py"),
             self.control, "198.51.100.254", "2001:db8::fe", str(PAYLOAD),
             str(PACKETS_PER_SECOND)])
        start = time.time()
        time.sleep(SENDING)
        sending = 0.0

        # The destination's tap appears (not yet carrying traffic) and is scraped at 0.
        run("ip", "-n", netns("b"), "link", "add", TAP_B, "type", "veth", "peer", "name",
            "mig0", "netns", vm_ns)
        run("ip", "-n", netns("b"), "link", "set", TAP_B, "master", "br0", "up")
        wait_for("the new tap in a scrape", lambda: promql(
            f'vux_vm_bytes_total{{tap="{TAP_B}", host="{HOSTS["b"][0]}"}}'), timeout=10)

        # Switch-over: the VM stops for a moment (longer than a scrape interval, so the old
        # host's last counters are scraped), its tap and rules leave host a and its
        # traffic goes on through host b.
        sending += time.time() - start
        open(os.path.join(self.control, "pause"), "w").close()
        wait_for("the sender to pause", lambda: os.path.exists(os.path.join(self.control,
                                                                            "paused")))
        time.sleep(1.5 * INTERVAL)
        run("ip", "-n", netns("a"), "link", "del", TAP_A)
        fleet.remove_domain(host_dir("a"), MOVER)
        fleet.delete_transit_rules(netns("a"), TAP_A)
        run("ip", "-n", vm_ns, "link", "set", "mig0", "name", "eth0")
        run("ip", "-n", vm_ns, "addr", "add", f"{v4}/24", "dev", "eth0")
        run("ip", "-n", vm_ns, "addr", "add", f"{v6}/64", "dev", "eth0", "nodad")
        run("ip", "-n", vm_ns, "link", "set", "eth0", "up")
        moved = time.time()
        os.remove(os.path.join(self.control, "pause"))
        time.sleep(SENDING)
        open(os.path.join(self.control, "stop"), "w").close()
        sending += time.time() - moved
        sender.wait(timeout=30)
        with open(os.path.join(self.control, "sent")) as f:
            sent, frames = map(int, f.read().split())
        # increase() extrapolates a live series from its last sample to the evaluation, by
        # the share of that moment in the series' sampled time; some seconds of quiet keep
        # that share small, as an hour of samples does in a real tile.
        time.sleep(10 * INTERVAL)
        span = time.time() - start + 5

        # The raw series moved from one host to the other...
        hosts = {dict(k)["host"] for k in raw_samples(
            f'vux_vm_bytes_total{{vm="{MOVER}", direction="tx"}}', span)}
        self.assertEqual(hosts, {HOSTS["a"][0], HOSTS["b"][0]})
        # ... while each per-VM and per-account rule kept one series, evaluated without a
        # gap through the move.
        for selector in (f'vm:vux_vm_bytes:rate5m{{vm="{MOVER}", direction="tx"}}',
                         f'vm:vux_vm_packets:rate5m{{vm="{MOVER}", direction="tx"}}',
                         f'vm:vux_vm_transit_bytes:rate5m{{vm="{MOVER}", direction="tx"}}',
                         f'vm_protocol:vux_vm_transit_bytes:rate5m{{vm="{MOVER}", direction="tx", protocol="v6"}}',
                         f'account:vux_vm_bytes:rate5m{{account="{MOVER_ACCOUNT}", direction="tx"}}',
                         f'account:vux_vm_transit_bytes:rate5m{{account="{MOVER_ACCOUNT}", direction="tx"}}',
                         f'vm:vux_vm_bytes:increase1h{{vm="{MOVER}", direction="tx"}}'):
            series = raw_samples(selector, span)
            self.assertEqual(len(series), 1, selector)
            points = next(iter(series.values()))
            times = [t for t, _ in points if start - 1 <= t]
            self.assertLess(times[0], moved - 5, selector)
            self.assertGreater(times[-1], moved + 5, selector)
            gaps = [b - a for a, b in zip(times, times[1:])]
            self.assertLess(max(gaps), 5 * INTERVAL, selector)
            if "rate5m" in selector:
                after = [v for t, v in points if moved + 2 < t < moved + 7]
                self.assertTrue(after and min(after) > 0, (selector, after))

        # The billing tile holds what the VM sent, to within one scrape interval of traffic.
        # (The stored samples' own steps, summed, say how much of a difference comes from
        # extrapolation.)
        billed = float(promql(f'vm:vux_vm_bytes:increase1h{{vm="{MOVER}", direction="tx"}}')
                       [0]["value"][1])
        stored = sum(sum(b - a for (_, a), (_, b) in zip(points, points[1:]))
                     for points in raw_samples(
                         f'vux_vm_bytes_total{{vm="{MOVER}", direction="tx"}}', span).values())
        tolerance = sent / sending * INTERVAL
        self.assertLess(abs(billed - sent), tolerance, (billed, sent, stored))
        # All of it went to the internet: the transit rules count it without the Ethernet
        # header, which the bridge has taken off by then.
        transit = float(promql(
            f'vm:vux_vm_transit_bytes:increase1h{{vm="{MOVER}", direction="tx"}}')[0]["value"][1])
        self.assertLess(abs(transit - (sent - 14 * frames)), tolerance, (transit, sent, frames))
        print(f"\nbilled {billed:.0f} B (stored steps {stored:.0f} B) for {sent} B sent, transit {transit:.0f} B for "
              f"{sent - 14 * frames} B (tolerance {tolerance:.0f} B)", file=sys.stderr)

    def test_3_every_dashboard_query_returns_series(self):
        for title, expr in dashboard_queries():
            with self.subTest(panel=title, expr=expr):
                m = re.match(r"^label_values\((.*), (\w+)\)$", expr)
                if m:
                    values = api("label/" + m.group(2) + "/values", **{"match[]": m.group(1)})
                    self.assertTrue(values, expr)
                else:
                    self.assertTrue(promql(expr), expr)

    def test_4_a_healthy_fleet_raises_no_alert_and_a_failing_nft_one(self):
        # Down and slow depend on the machine keeping a one-second scrape deadline, which a
        # busy CI machine may miss; the alerts about the data must all be quiet.
        self.assertEqual(promql('ALERTS{alertname=~"Vux.*", '
                                'alertname!~"VuxExporterDown|VuxScrapeSlow"}'), [])
        b = self.hosts["b"]
        b.fail("nft")
        try:
            got = wait_for("the transit alert", lambda: promql(
                'ALERTS{alertname="VuxTransitMissingOnHost"}'), timeout=15)
        finally:
            b.fail("nft", False)
        self.assertEqual([(r["metric"]["host"], r["metric"]["alertstate"]) for r in got],
                         [(HOSTS["b"][0], "pending")])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for flag in ("--binary", "--work", "--prefix", "--root"):
        parser.add_argument(flag, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
