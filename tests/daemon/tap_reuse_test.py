#!/usr/bin/python3
"""A tap name freed and given to another VM between two discoveries, on a namespace host
with the real daemon, virsh's test driver, nft and kernel counters: until the next
discovery names its new VM the tap is published under no VM (neither its tap nor its
transit samples), and then under the new VM with all its new interface counted.

    tap_reuse_test.py BINARY

Runs the case in a user, network and mount namespace of its own (sysfs included). The
daemon discovers at start and then every 60 s, so the case takes about a minute.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import daemon_test  # noqa: E402  (the daemon under test, its scrape and the node file)
from daemon_test import Daemon, nshost, sample_values, scrape  # noqa: E402

FRAME = 200
UPDATED = "Updated tap mapping: "


def frames(peer, count):
    """Sends `count` frames of FRAME bytes from `peer`: its tap receives them, so they are
    what the VM sent ("tx")."""
    with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as s:
        s.bind((peer, 0))
        frame = b"\xff" * 6 + b"\x02\0\0\0\0\x01" + b"\x88\xb5"  # local experimental type
        for _ in range(count):
            s.send(frame + bytes(FRAME - len(frame)))


def veth(tap, peer):
    subprocess.run(["ip", "link", "add", tap, "type", "veth", "peer", "name", peer], check=True)
    for dev in (tap, peer):
        subprocess.run(["ip", "link", "set", dev, "up"], check=True)


def transit_rules(tap, packets, size):
    """The tap's four transit rules, each counter starting at `packets` and `size` bytes, as
    the hook would have added them for the VM that has the tap."""
    return "".join(
        "add rule bridge vux_accounting forward %s counter packets %d bytes %d comment \"%s\"\n"
        % ('oifname "%s"' % tap if inbound else 'iifname "%s"' % tap, packets, size,
           nshost.transit_comment(tap, inbound, v6))
        for inbound in (False, True) for v6 in (False, True))


def nft(script):
    subprocess.run(["nft", "-f", "-"], input=script, text=True, check=True)


def ours(body):
    """{(family, tap, vm, direction, protocol): value} of the vux_vm_ samples."""
    out = {}
    for series, value in sample_values(body.decode()).items():
        if not series.startswith("vux_vm_"):
            continue
        family, labels = series.split("{", 1)
        got = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', labels))
        out[family, got["tap"], got["vm"], got["direction"], got.get("protocol", "")] = value
    return out


class TapReuseEndpoint(unittest.TestCase):
    def test_in_namespace(self):
        p = subprocess.run(["unshare", "-rnm", sys.executable, os.path.abspath(__file__),
                            daemon_test.BINARY, "TapReuse"],
                           env=dict(os.environ, VUX_IN_NAMESPACE="1"), capture_output=True,
                           timeout=280)
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 0, err[-6000:])
        self.assertTrue(err.rstrip().endswith("\nOK") and "skipped" not in err, err[-3000:])


@unittest.skipUnless(os.environ.get("VUX_IN_NAMESPACE"), "runs inside TapReuseEndpoint")
class TapReuse(unittest.TestCase):
    """vm-a has tapr-0 and vm-keep has tapk-0 at the daemon's start. Then vm-a stops
    (tapr-0 and its rules go) and vm-b starts on tapr-0 (a new interface, fresh rules),
    within the refresh period."""

    @classmethod
    def setUpClass(cls):
        subprocess.run(["mount", "-t", "sysfs", "sysfs", "/sys"], check=True)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        for conf in ("all", "default"):  # the taps carry only the frames sent here
            with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % conf, "w") as f:
                f.write("1")
        veth("tapr-0", "pr-0")
        veth("tapk-0", "pk-0")
        nft("add table bridge vux_accounting\n"
            "add chain bridge vux_accounting forward { type filter hook forward priority 0; }\n"
            + transit_rules("tapr-0", 3, 300) + transit_rules("tapk-0", 5, 500))
        frames("pr-0", 3)
        frames("pk-0", 2)
        cls.dir = tempfile.TemporaryDirectory()
        cls.node = os.path.join(cls.dir.name, "node.xml")
        cls.write_node([("vm-a", "tapr-0"), ("vm-keep", "tapk-0")])
        cls.d = Daemon(env={"PATH": "/usr/sbin:/usr/bin:/bin",
                            "LIBVIRT_DEFAULT_URI": "test://" + cls.node})

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        cls.dir.cleanup()

    @classmethod
    def write_node(cls, vms):
        with open(cls.node + ".new", "w") as f:
            f.write(nshost.node_xml([nshost.VM(vm, "", [tap]) for vm, tap in vms], memory=8192))
        os.replace(cls.node + ".new", cls.node)

    def scrape(self):
        with self.d.connect() as s:
            status, _, body, _ = scrape(s)
        self.assertEqual(status, 200)
        return ours(body)

    def refreshes(self):
        return self.d.text().count(UPDATED)

    def test_reused_tap_is_published_under_no_vm_until_the_next_discovery(self):
        got = self.scrape()
        self.assertEqual(got["vux_vm_bytes_total", "tapr-0", "vm-a", "tx", ""], str(3 * FRAME))
        self.assertEqual(got["vux_vm_transit_bytes_total", "tapr-0", "vm-a", "tx", "v4"], "300")

        # vm-a stops and vm-b starts on its tap name: a new interface, the hook's new rules.
        subprocess.run(["ip", "link", "del", "tapr-0"], check=True)
        nft("flush chain bridge vux_accounting forward\n" + transit_rules("tapk-0", 5, 500)
            + transit_rules("tapr-0", 1, 50))
        veth("tapr-0", "pr-0")
        self.write_node([("vm-keep", "tapk-0"), ("vm-b", "tapr-0")])
        frames("pr-0", 7)
        got = self.scrape()
        self.assertEqual(self.refreshes(), 1, "a refresh came between: the case proves nothing")
        self.assertEqual(sorted(k for k in got if k[1] == "tapr-0"), [],
                         "the new interface was published under the VM that had its name")
        self.assertEqual(got["vux_vm_bytes_total", "tapk-0", "vm-keep", "tx", ""], str(2 * FRAME))
        self.assertEqual(got["vux_vm_transit_bytes_total", "tapk-0", "vm-keep", "tx", "v4"], "500")

        # The next discovery names vm-b: everything its interface counted is there.
        deadline = time.monotonic() + 100
        while self.refreshes() < 2 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.refreshes(), 2, self.d.text())
        frames("pr-0", 1)
        got = self.scrape()
        self.assertEqual(got["vux_vm_bytes_total", "tapr-0", "vm-b", "tx", ""], str(8 * FRAME))
        self.assertEqual(got["vux_vm_packets_total", "tapr-0", "vm-b", "tx", ""], "8")
        for direction in ("tx", "rx"):
            for protocol in ("v4", "v6"):
                self.assertEqual(got["vux_vm_transit_bytes_total", "tapr-0", "vm-b", direction,
                                     protocol], "50")
        self.assertEqual([k for k in got if k[2] == "vm-a"], [])
        self.assertNotIn("failed", self.d.text())


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        daemon_test.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
