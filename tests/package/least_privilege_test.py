#!/usr/bin/python3
"""The daemon as the service runs it: an unprivileged user whose only capability is
CAP_NET_ADMIN, held in the ambient set so that `nft` inherits it. Runs inside the demo
host's network namespace as root, which drops to that user with setpriv."""
import argparse
import os
import pwd
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import xml.etree.ElementTree as ET

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing")]
from vuxtest import free_port, nft_rule_counters  # noqa: E402

ARGS = None
unittest.TestCase.maxDiff = None
USER = "nobody"
CAP_NET_ADMIN = 1 << 12
SAMPLE = re.compile(r'^(vux_vm_\w+)\{(.*)\} (\S+)$')
LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')
TAP_FAMILIES = ("vux_vm_bytes_total", "vux_vm_packets_total")
TRANSIT_FAMILIES = ("vux_vm_transit_bytes_total", "vux_vm_transit_packets_total")
UNIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                    "vux-bw-exporter.service")
CALL = re.compile(r"^\d+\s+(\w+)\(")


def messages(log):
    return [line.split(" ", 2)[2] for line in log.splitlines()]


def tap_owners():
    """tap -> VM, from the libvirt test driver's node description."""
    owners = {}
    for dom in ET.parse(os.path.join(ARGS.work, "node.xml")).getroot().iter("domain"):
        for target in dom.iter("target"):
            owners[target.get("dev")] = dom.findtext("name")
    return owners


def make_transit_traffic():
    """Pings from every VM NIC to the internet namespace, over IPv4 and IPv6, so that
    every transit rule counts something."""
    procs = []
    with open(os.path.join(ARGS.work, "nics.tsv")) as f:
        for line in f:
            ns = line.split("\t")[0]
            for target in ("198.51.100.254", "2001:db8::fe"):
                procs.append(subprocess.Popen(
                    ["ip", "netns", "exec", ns, "ping", "-q", "-c", "2", "-i", "0.2", "-W", "2",
                     target], stdout=subprocess.DEVNULL))
    for p in procs:
        p.wait(timeout=30)


def root_transit_counters():
    """(tap, direction, protocol) -> (bytes, packets), as root reads the chain."""
    pattern = re.compile(r"^(tap[^-]+-\d+)-transit-(out|in)(-v6)?$")
    counters = {}
    for comment, counts in nft_rule_counters().items():
        m = pattern.match(comment)
        if m:
            key = (m.group(1), "rx" if m.group(2) == "in" else "tx", "v6" if m.group(3) else "v4")
            counters[key] = counts
    return counters


def syscall_groups():
    """@group -> set of its system calls, nested groups expanded, as systemd knows them."""
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True,
                         check=True).stdout
    members, group = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            group = line.strip()
            members[group] = []
        elif group and line.strip() and not line.strip().startswith("#"):
            members[group].append(line.strip())

    def expand(name, seen=()):
        if not name.startswith("@"):
            return {name}
        return set().union(*(expand(m, seen + (name,)) for m in members.get(name, [])
                             if m not in seen))
    return expand


def unit_syscall_filter():
    """The set of system calls the unit's SystemCallFilter= lines allow, applied in order as
    systemd does: the first (an allow list) sets, later ones add or, with "~", take away."""
    expand = syscall_groups()
    allowed = set()
    with open(UNIT) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key != "SystemCallFilter":
                continue
            names = set().union(*(expand(item) for item in value.lstrip("~").split()))
            if value.startswith("~"):
                allowed -= names
            else:
                allowed |= names
    return allowed


def traced_calls(trace, binary):
    """System calls in an strace -f log from the binary's start on: what setpriv did
    before it is what systemd does itself before the filter applies."""
    calls, started = set(), False
    with open(trace) as f:
        for line in f:
            m = CALL.match(line)
            if not m:
                continue
            if not started:
                # The binary as the program run, not as one of setpriv's own arguments.
                started = m.group(1) == "execve" and ('execve("%s",' % binary) in line and "= 0" in line
                continue
            calls.add(m.group(1))
    return calls


def unit_setting(key):
    with open(UNIT) as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            if name == key:
                return value
    raise AssertionError("the unit has no %s=" % key)


def size_bytes(text):
    """A systemd size ("1G", "512M", "4096") in bytes."""
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}.get(text[-1:].upper())
    return int(text[:-1]) * scale if scale else int(text)


class Bounds:
    """The unit's MemoryMax= and TasksMax= as the limits of a cgroup of our own (v2, or the
    v1 memory and pids controllers), holding the daemon and its children as systemd would."""

    def __init__(self, name):
        self.memory = size_bytes(unit_setting("MemoryMax"))
        self.tasks = int(unit_setting("TasksMax"))
        self.dirs = []
        self.mounts = []
        try:
            root, v2 = self.hierarchies()
            if v2:
                d = os.path.join(root, name)
                self.make(d, {"memory.max": self.memory, "pids.max": self.tasks})
                self.peak_file = os.path.join(d, "memory.peak")
            else:
                d = os.path.join(root, "memory", name)
                self.make(d, {"memory.limit_in_bytes": self.memory})
                self.peak_file = os.path.join(d, "memory.max_usage_in_bytes")
                self.make(os.path.join(root, "pids", name), {"pids.max": self.tasks})
        except (OSError, subprocess.CalledProcessError) as e:
            self.remove()
            raise unittest.SkipTest("no cgroup of our own with memory and pids limits: %s" % e)

    def hierarchies(self):
        """(root, whether it is v2). `ip netns exec` gives the test a /sys without the
        cgroup file systems: they are mounted again in its own mount namespace."""
        root = "/sys/fs/cgroup"
        if not os.path.exists(os.path.join(root, "memory")) and \
                not os.path.exists(os.path.join(root, "cgroup.controllers")):
            root = tempfile.mkdtemp(prefix="vux-lp-cgroup-")
            self.mounts.append(root)
            if subprocess.run(["mount", "-t", "cgroup2", "none", root]).returncode == 0:
                if not self.has_v2_controllers(root):  # a v1 host: v2 holds no controller
                    subprocess.run(["umount", root], check=True)
            if not self.has_v2_controllers(root):
                for c in ("memory", "pids"):
                    os.mkdir(os.path.join(root, c))
                    subprocess.run(["mount", "-t", "cgroup", "-o", c, "none",
                                    os.path.join(root, c)], check=True)
                    self.mounts.insert(0, os.path.join(root, c))
        return root, self.has_v2_controllers(root)

    @staticmethod
    def has_v2_controllers(root):
        try:
            with open(os.path.join(root, "cgroup.controllers")) as f:
                return {"memory", "pids"} <= set(f.read().split())
        except OSError:
            return False

    def make(self, d, limits):
        os.mkdir(d)
        self.dirs.append(d)
        for key, value in limits.items():
            with open(os.path.join(d, key), "w") as f:
                f.write(str(value))

    def enter(self):
        """In the child before it runs setpriv: it and all it starts are held."""
        for d in self.dirs:
            with open(os.path.join(d, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

    def peak(self):
        with open(self.peak_file) as f:
            return int(f.read())

    def remove(self):
        for d in self.dirs:
            for _ in range(50):  # the killed processes leave the group a moment later
                try:
                    os.rmdir(d)
                    break
                except OSError:
                    time.sleep(0.1)
        for m in self.mounts:
            subprocess.run(["umount", m], stderr=subprocess.DEVNULL)
            try:
                os.rmdir(m)
            except OSError:
                pass


def proc_status(path):
    """The fields of a /proc/PID/status file: name -> its words."""
    fields = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return fields


def thread_statuses(pid):
    """thread id -> its status fields, for every thread of process `pid`."""
    tasks = "/proc/%d/task" % pid
    return {tid: proc_status(os.path.join(tasks, tid, "status")) for tid in os.listdir(tasks)}


def check_service_identity(test, status, threads, uid, caps):
    """The daemon as its service starts it: `uid` alone (real, effective, saved, file
    system), its own group and no other, no new privileges, and `caps` (a capability mask)
    as permitted, inheritable, ambient and bounding set. Also used for the package's init
    script (init_script_check.py)."""
    test.assertEqual({int(u) for u in status["Uid"]}, {uid})
    test.assertEqual(status["Groups"], [])
    test.assertEqual(status["NoNewPrivs"], ["1"])
    # The capability is there for the children (ambient, so `nft` gets it), and never
    # effective in the daemon itself: not in any of its threads.
    for key in ("CapPrm", "CapInh", "CapAmb", "CapBnd"):
        test.assertEqual(int(status[key][0], 16), caps, key)
    test.assertGreater(len(threads), 1)
    for tid, fields in threads.items():
        test.assertEqual(int(fields["CapEff"][0], 16), 0, "thread %s" % tid)
        test.assertEqual(int(fields["CapAmb"][0], 16), caps, "thread %s" % tid)


class Daemon:
    """The binary under setpriv: uid/gid of USER, no supplementary groups, no new
    privileges, and `caps` (a setpriv capability list) as inheritable, ambient and
    bounding set."""

    def __init__(self, caps, trace=None, bounds=None):
        self.port = free_port()
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
               "LIBVIRT_DEFAULT_URI": "test://" + os.path.join(ARGS.work, "node.xml"),
               "HOME": "/nonexistent"}
        user = pwd.getpwnam(USER)
        cmd = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups",
               "--no-new-privs", "--inh-caps=" + caps, "--ambient-caps=" + caps,
               "--bounding-set=" + caps, ARGS.binary, "-listen", "127.0.0.1:%d" % self.port]
        self.traced = bool(trace)
        if trace:
            cmd = ["strace", "-f", "-qq", "-o", trace, "--"] + cmd
        self.stderr = open(os.path.join(ARGS.work, "daemon-%d.log" % self.port), "w+")
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr, umask=0o077,
                                     preexec_fn=bounds.enter if bounds else None)
        deadline = time.monotonic() + 60
        while "Listening on" not in self.log():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("daemon did not start: " + self.log())
            time.sleep(0.1)

    def log(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def status(self, path=None):
        return proc_status(path or "/proc/%d/status" % self.proc.pid)

    def thread_statuses(self):
        """thread id -> its status fields, for every thread of the daemon."""
        return thread_statuses(self.proc.pid)

    def scrape(self):
        """family -> {frozenset(labels): value} for the bandwidth families."""
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.port, timeout=30) as r:
            text = r.read().decode()
        families = {}
        for line in text.splitlines():
            m = SAMPLE.match(line)
            if m:
                labels = frozenset(LABEL.findall(m.group(2)))
                families.setdefault(m.group(1), {})[labels] = float(m.group(3))
        return families

    def close(self):
        if self.traced:  # the daemon first: strace then ends by itself
            subprocess.run(["pkill", "-KILL", "-P", str(self.proc.pid)], check=False)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        self.proc.kill()
        self.proc.wait()
        self.stderr.close()


class LeastPrivilege(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.owners = tap_owners()
        cls.uid = pwd.getpwnam(USER).pw_uid
        make_transit_traffic()

    def expected_tap_keys(self):
        return {(tap, vm, d) for tap, vm in self.owners.items() for d in ("rx", "tx")}

    def check_tap_families(self, families):
        for family in TAP_FAMILIES:
            keys = {(dict(l)["tap"], dict(l)["vm"], dict(l)["direction"])
                    for l in families.get(family, {})}
            self.assertEqual(keys, self.expected_tap_keys(), family)

    def check_identity(self, daemon, caps):
        check_service_identity(self, daemon.status(), daemon.thread_statuses(), self.uid, caps)

    def test_capability_table(self):
        # (setpriv capability list, capability mask, transit families expected)
        cases = [("-all,+net_admin", CAP_NET_ADMIN, True), ("-all", 0, False)]
        for caps, mask, transit in cases:
            with self.subTest(caps=caps):
                daemon = Daemon(caps)
                try:
                    self.check_identity(daemon, mask)
                    # Counters only grow (IPv6 housekeeping keeps counting), so the
                    # daemon's values lie between two listings taken by root around it.
                    before = root_transit_counters()
                    families = daemon.scrape()
                    after = root_transit_counters()
                    self.check_tap_families(families)
                    if transit:
                        self.assertEqual(len(before), 4 * len(self.owners))
                        self.assertTrue(all(b > 0 and p > 0 for b, p in before.values()), before)
                        for i, family in enumerate(TRANSIT_FAMILIES):
                            got = {(dict(l)["tap"], dict(l)["direction"], dict(l)["protocol"]): v
                                   for l, v in families.get(family, {}).items()}
                            self.assertEqual(got.keys(), before.keys(), family)
                            for key, value in got.items():
                                self.assertTrue(before[key][i] <= value <= after[key][i],
                                                (family, key, before[key], value, after[key]))
                    else:
                        for family in TRANSIT_FAMILIES:
                            self.assertNotIn(family, families)
                    # Discovery worked as the unprivileged user, and a listing refused for
                    # want of the capability is silent (no parse failure logged).
                    self.assertEqual(messages(daemon.log()), [
                        "Updated tap mapping: %d interfaces" % len(self.owners),
                        "Listening on 127.0.0.1:%d" % daemon.port])
                finally:
                    daemon.close()

    def test_a_burst_beyond_the_units_bounds(self):
        # More scrapes at once than the unit allows tasks: each is answered, 200 or 503 (no
        # thread for it), the daemon lives on, and the scrape after the burst is whole, with
        # nft's transit families. Normal work stays far below the memory bound.
        bounds = Bounds("vux-lp-%d" % os.getpid())
        daemon = Daemon("-all,+net_admin", bounds=bounds)
        try:
            clients = []
            for _ in range(bounds.tasks + 64):
                s = socket.create_connection(("127.0.0.1", daemon.port), timeout=120)
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                clients.append(s)
            statuses = set()
            for s in clients:
                with s:
                    reply = b""
                    while True:
                        data = s.recv(65536)
                        if not data:
                            break
                        reply += data
                statuses.add(reply.split(b" ", 2)[1] if reply else b"nothing")
            self.assertIsNone(daemon.proc.poll(), daemon.log())
            self.assertIn(b"200", statuses)
            self.assertLessEqual(statuses, {b"200", b"503"})
            families = daemon.scrape()
            self.check_tap_families(families)
            for family in TRANSIT_FAMILIES:
                self.assertEqual(len(families.get(family, {})), 4 * len(self.owners), family)
            self.assertLess(bounds.peak(), bounds.memory // 4)
        finally:
            daemon.close()
            bounds.remove()

    def test_system_calls_stay_within_the_units_filter(self):
        # The daemon and its virsh and nft children, through start-up, both table dumps,
        # and scrapes in each content coding, traced; every call must pass the unit's
        # SystemCallFilter=, or systemd would refuse it.
        trace = os.environ.get("VUX_TRACE_KEEP") or os.path.join(ARGS.work, "strace.log")
        daemon = Daemon("-all,+net_admin", trace=trace)
        try:
            for signal in ("USR1", "USR2"):
                subprocess.run(["pkill", "--signal", signal, "-P", str(daemon.proc.pid)],
                               check=True)
            families = daemon.scrape()
            self.assertIn(TRANSIT_FAMILIES[0], families)
            for coding in ("gzip", "identity"):
                req = urllib.request.Request("http://127.0.0.1:%d/metrics" % daemon.port,
                                             headers={"Accept-Encoding": coding})
                with urllib.request.urlopen(req, timeout=30) as r:
                    r.read()
            time.sleep(0.5)
        finally:
            daemon.close()
        with open(trace) as f:
            text = f.read()
        for tool in ("virsh", "nft"):  # the children were traced too
            self.assertTrue(re.search(r'execve\("[^"]*/%s", ' % tool, text), tool)
        calls = traced_calls(trace, ARGS.binary)
        self.assertEqual(calls - unit_syscall_filter(), set())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--prefix", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
