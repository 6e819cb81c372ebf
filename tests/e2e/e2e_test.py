#!/usr/bin/python3
"""End-to-end suite, run inside the host namespace of a demo host (see run.sh).

The daemon runs with the real virsh (libvirt's test driver), the real nft and the
namespace's real kernel counters; two real Prometheus servers scrape it every second,
one in the text format and one, with native histograms enabled, in the protocol-buffer
format. Failure drills follow against the same running daemon.
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing")]
from vuxtest import (http_get, nft_rule_counters, promql, start_prometheus,  # noqa: E402
                     wait_for)

ARGS = None
LISTEN = "127.0.0.1:9101"
PROMETHEUS = {"text": "127.0.0.1:9090", "protobuf": "127.0.0.1:9091"}
# How much longer a client waits on a daemon built with a sanitizer (set by the test's
# CMake entry), which runs several times slower; what is checked stays the same.
SLOWDOWN = 4 if os.environ.get("VUX_SANITIZED") else 1


def scrape():
    status, _, body = http_get(f"http://{LISTEN}/metrics")
    assert status == 200, status
    return body.decode()


def samples(text, family):
    """Samples of one family as {frozenset(labels): value}."""
    out = {}
    pattern = re.compile(r"^" + family + r"\{(.*)\} (\S+)$")
    for line in text.splitlines():
        m = pattern.match(line)
        if m:
            labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(1)))
            out[labels] = float(m.group(2))
    return out


def sysfs(tap, counter):
    with open(f"/sys/class/net/{tap}/statistics/{counter}") as f:
        return int(f.read())


def nics():
    with open(os.path.join(ARGS.work, "nics.tsv")) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def vms():
    with open(os.path.join(ARGS.work, "vms.tsv")) as f:
        return dict(line.rstrip("\n").split("\t") for line in f if line.strip())


def tap_vm():
    """tap -> VM, from the node description the test driver reads."""
    with open(os.path.join(ARGS.work, "node.xml")) as f:
        xml = f.read()
    out = {}
    for dom in re.findall(r"<domain.*?</domain>", xml, re.S):
        name = re.search(r"<name>(.*?)</name>", dom).group(1)
        for tap in re.findall(r"dev='(.*?)'", dom):
            out[tap] = name
    return out


def ping(ns, address, count, size=56, v6=False):
    args = ["ip", "netns", "exec", ns, "ping", "-q", "-c", str(count), "-i", "0.01",
            "-s", str(size), "-W", "1"]
    if v6:
        args.append("-6")
    subprocess.run(args + [address], check=True, capture_output=True)


class Daemon:
    """The daemon under test with its account service, log and fault switches."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(dir=ARGS.work)
        self.fail_dir = os.path.join(self.dir, "fail")
        os.mkdir(self.fail_dir)
        self.token = "e2e-secret-" + os.urandom(6).hex()
        port_file = os.path.join(self.dir, "port")
        self.accounts = subprocess.Popen(
            [os.path.join(ARGS.root, "demo/account_service.py"),
             os.path.join(ARGS.work, "vms.tsv"), self.token, port_file])
        wait_for("account service", lambda: os.path.exists(port_file))
        with open(port_file) as f:
            port = f.read()
        env = dict(os.environ)
        env.update({
            "PATH": os.path.join(os.path.dirname(__file__), "fakes") + ":" + env["PATH"],
            "LIBVIRT_DEFAULT_URI": "test://" + os.path.join(ARGS.work, "node.xml"),
            "CORVANE_API_TOKEN": self.token,
            "VUX_E2E_FAIL_DIR": self.fail_dir,
        })
        self.log_path = os.path.join(self.dir, "daemon.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [ARGS.binary, "-listen", LISTEN, "-corvane-url", f"http://127.0.0.1:{port}"],
            env=env, stderr=self.log, stdout=subprocess.DEVNULL)
        wait_for("daemon listening", lambda: scrape())

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def fail(self, tool, on=True):
        path = os.path.join(self.fail_dir, tool)
        if on:
            open(path, "w").close()
        elif os.path.exists(path):
            os.remove(path)

    def stop(self):
        for p in (self.proc, self.accounts):
            p.kill()
            p.wait()
        self.log.close()


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon()
        # Native histograms make a Prometheus ask for the protocol-buffer format.
        cls.prometheus = [
            start_prometheus(ARGS.work, PROMETHEUS["text"], [LISTEN]),
            start_prometheus(ARGS.work, PROMETHEUS["protobuf"], [LISTEN],
                             args=["--enable-feature=native-histograms"])]
        for kind in PROMETHEUS:
            wait_for(f"{kind} Prometheus scraping the daemon",
                     lambda: [r for r in promql(PROMETHEUS[kind], 'up{job="vux"}') if r["value"][1] == "1"],
                     timeout=60)

    @classmethod
    def tearDownClass(cls):
        for p in cls.prometheus:
            p.kill()
            p.wait()
        cls.daemon.stop()

    def test_1_promtool_finds_nothing_to_complain_about(self):
        check = subprocess.run(["promtool", "check", "metrics"], input=scrape(),
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout.strip() + check.stderr.strip(), "")

    def test_2_scrape_equals_kernel_and_nft_at_a_quiet_moment(self):
        for ns, _, _, _ in nics():
            ping(ns, "198.51.100.254", 5)
            ping(ns, "2001:db8::fe", 3, v6=True)

        def quiet_scrape():
            before = ({t: [sysfs(t, c) for c in ("rx_bytes", "tx_packets")] for t in tap_vm()},
                      nft_rule_counters())
            text = scrape()
            after = ({t: [sysfs(t, c) for c in ("rx_bytes", "tx_packets")] for t in tap_vm()},
                     nft_rule_counters())
            return text if before == after else None

        text = wait_for("a quiet moment", quiet_scrape)
        accounts = vms()
        host = socket.gethostname()
        bytes_ = samples(text, "vux_vm_bytes_total")
        packets = samples(text, "vux_vm_packets_total")
        for tap, vm in tap_vm().items():
            base = {("host", host), ("tap", tap), ("vm", vm), ("account", accounts[vm])}
            # The host's receive counters are what the VM sent.
            self.assertEqual(bytes_[frozenset(base | {("direction", "tx")})],
                             sysfs(tap, "rx_bytes"), tap)
            self.assertEqual(bytes_[frozenset(base | {("direction", "rx")})],
                             sysfs(tap, "tx_bytes"), tap)
            self.assertEqual(packets[frozenset(base | {("direction", "tx")})],
                             sysfs(tap, "rx_packets"), tap)
            self.assertEqual(packets[frozenset(base | {("direction", "rx")})],
                             sysfs(tap, "tx_packets"), tap)
        transit = samples(text, "vux_vm_transit_bytes_total")
        transit_packets = samples(text, "vux_vm_transit_packets_total")
        counters = nft_rule_counters()
        self.assertEqual(len(transit), len(counters))
        for comment, (nbytes, npackets) in counters.items():
            m = re.match(r"^(tap[^-]+-\d+)-transit-(out|in)(-v6)?$", comment)
            tap = m.group(1)
            vm = tap_vm()[tap]
            labels = frozenset({("host", host), ("tap", tap), ("vm", vm),
                                ("account", accounts[vm]),
                                ("direction", "rx" if m.group(2) == "in" else "tx"),
                                ("protocol", "v6" if m.group(3) else "v4")})
            self.assertEqual(transit[labels], nbytes, comment)
            self.assertEqual(transit_packets[labels], npackets, comment)
            self.assertGreater(npackets, 0, comment)

    def test_3_prometheus_sees_per_vm_series_in_both_formats(self):
        for kind in PROMETHEUS:
            got = promql(PROMETHEUS[kind], 'sum by (vm, account) (vux_vm_bytes_total{direction="tx"})')
            self.assertEqual({(r["metric"]["vm"], r["metric"]["account"]) for r in got},
                             set(vms().items()), kind)
            got = promql(PROMETHEUS[kind], 'count by (protocol) (vux_vm_transit_packets_total)')
            self.assertEqual({r["metric"]["protocol"]: r["value"][1] for r in got},
                             {"v4": str(2 * len(tap_vm())), "v6": str(2 * len(tap_vm()))}, kind)
            got = promql(PROMETHEUS[kind], 'count(vux_vm_packets_total{vm="web-1"})')
            self.assertEqual(got[0]["value"][1], "4", kind)  # two taps, two directions

    def test_4_rates_follow_the_traffic(self):
        busy_ns, busy_tap = nics()[0][0], nics()[0][1]
        stop = time.time() + 6
        while time.time() < stop:
            ping(busy_ns, "198.51.100.254", 20, size=1000)
        time.sleep(2.5)
        for kind in PROMETHEUS:
            got = promql(PROMETHEUS[kind], 'rate(vux_vm_transit_bytes_total{direction="tx",protocol="v4"}[5s])'
                         ' > 1000')
            self.assertEqual([r["metric"]["tap"] for r in got], [busy_tap], kind)
            got = promql(PROMETHEUS[kind], f'rate(vux_vm_bytes_total{{tap="{busy_tap}",direction="rx"}}[5s])')
            self.assertGreater(float(got[0]["value"][1]), 1000, kind)

    def test_5_drill_tap_disappears(self):
        gone = "tapbatch4-0"
        subprocess.run(["ip", "link", "del", gone], check=True)

        # A scrape may share a gathering begun before the tap went (see test_6).
        def without_gone():
            got = samples(scrape(), "vux_vm_bytes_total")
            return None if [k for k in got if ("tap", gone) in k] else got

        tap_samples = wait_for("a scrape without " + gone, without_gone, timeout=20)
        self.assertEqual(len(tap_samples), 2 * (len(tap_vm()) - 1))

    def test_6_drill_nft_fails(self):
        # The Prometheus servers scrape all the time, and a scrape that arrives while one
        # is gathering shares its result: the first gathering begun after the change is
        # the one that must show it.
        def scrape_where(transit):
            text = scrape()
            return text if ("vux_vm_transit_bytes_total{" in text) == transit else None

        self.daemon.fail("nft")
        try:
            text = wait_for("a scrape without the transit families",
                            lambda: scrape_where(transit=False), timeout=20)
            self.assertNotIn("vux_vm_transit_bytes_total", text)
            self.assertIn("vux_vm_bytes_total{", text)
        finally:
            self.daemon.fail("nft", False)
        wait_for("the transit families back", lambda: scrape_where(transit=True), timeout=20)

    def test_7_drill_signal_storms_give_whole_dumps(self):
        for i in range(300):
            self.daemon.proc.send_signal(signal.SIGUSR1 if i % 2 else signal.SIGUSR2)
        time.sleep(1)
        # Most of a storm is dropped (one dump runs, one waits); a lone signal afterwards
        # is answered again.
        self.daemon.proc.send_signal(signal.SIGUSR2)
        time.sleep(1)
        self.assertIsNone(self.daemon.proc.poll())
        scrape()
        lines = [line[20:] for line in self.daemon.log_text().splitlines()]
        dumps = 0
        for i, line in enumerate(lines):
            m = re.match(r"^(Tap mapping|VM account mapping) \((\d+) entries\):$", line)
            if not m:
                continue
            dumps += 1
            n = int(m.group(2))
            body = lines[i + 1:i + 1 + n]
            arrow = "-> VM " if m.group(1) == "Tap mapping" else "-> account "
            self.assertTrue(all(b.startswith("  ") and arrow in b for b in body), body)
        self.assertGreaterEqual(dumps, 2)

    def test_8_drill_many_scrapes_and_idle_connections(self):
        idle = []
        for _ in range(2000):
            s = socket.create_connection(LISTEN.split(":"))
            idle.append(s)
        results = []
        lock = threading.Lock()

        def one():
            try:
                status, _, body = http_get(f"http://{LISTEN}/metrics", timeout=120 * SLOWDOWN)
                ok = status == 200 and b"vux_vm_bytes_total" in body
            except Exception as e:  # counted as a failed scrape
                ok = repr(e)
            with lock:
                results.append(ok)

        threads = [threading.Thread(target=one) for _ in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for s in idle:
            s.close()
        self.assertEqual([r for r in results if r is not True], [])
        self.assertIsNone(self.daemon.proc.poll())

    def test_9_drill_virsh_fails_then_recovers(self):
        # The tap map is refreshed every 60 s: a failing virsh empties it, a working one
        # fills it again.
        self.daemon.fail("virsh")
        try:
            # A refresh already past its listing when virsh starts failing empties the map
            # through failed interface tables; the listing itself fails in the next one.
            wait_for("a failed listing and an empty tap map",
                     lambda: "virsh list failed: exit status 1" in self.daemon.log_text()
                     and "vux_vm_bytes_total" not in scrape(), timeout=150, interval=1)
        finally:
            self.daemon.fail("virsh", False)
        self.assertIn("virsh list failed: exit status 1", self.daemon.log_text())
        self.assertIn("Updated tap mapping: 0 interfaces", self.daemon.log_text())
        wait_for("a full tap map again", lambda: "vux_vm_bytes_total{" in scrape(), timeout=90,
                 interval=1)

    def test_z_token_never_logged(self):
        self.assertNotIn(self.daemon.token, self.daemon.log_text())


class AccountServiceAway(unittest.TestCase):
    def test_silent_service_delays_start_by_at_most_the_limit(self):
        env = dict(os.environ, CORVANE_API_TOKEN="tok-secret",
                   LIBVIRT_DEFAULT_URI="test://" + os.path.join(ARGS.work, "node.xml"))
        # A service that takes the connection and never answers.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        url = f"http://127.0.0.1:{silent.getsockname()[1]}"
        start = time.time()
        proc = subprocess.Popen([ARGS.binary, "-listen", "127.0.0.1:9102", "-corvane-url", url],
                                env=env, stderr=subprocess.PIPE)
        try:
            wait_for("second daemon", lambda: http_get("http://127.0.0.1:9102/metrics")[0] == 200,
                     timeout=20)
            self.assertLess(time.time() - start, 12.5)
            self.assertGreater(time.time() - start, 9.5)
            body = http_get("http://127.0.0.1:9102/metrics")[2].decode()
            self.assertIn('account="unknown"', body)
        finally:
            proc.kill()
            log = proc.stderr.read().decode()
            proc.wait()
            silent.close()
        self.assertIn(f"Failed to fetch VM accounts from Corvane: Get \"{url}/api/v1"
                      "/internal/***/bandwidth/vm_accounts\"", log)
        self.assertNotIn("tok-secret", log)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for flag in ("--binary", "--work", "--prefix", "--root"):
        parser.add_argument(flag, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
