#!/usr/bin/python3
"""The exporter, the transit-rules hook and the timer's sync against a real libvirtd and
real QEMU guests. run.sh builds the namespaces and the guest image and runs this inside
the host namespace PREFIX-host; everything here (libvirtd, the guests' taps, the rules,
the daemon) lives in that namespace, and the guests' only peer beyond the bridge is the
namespace PREFIX-inet.

    hypervisor_test.py --work DIR --prefix PREFIX --image DIR --daemon BIN --tool BIN
                       --hook SCRIPT [unittest arguments]
    hypervisor_test.py ... --bench ROUNDS       (hook latency instead of the cases)
    hypervisor_test.py --work DIR --cleanup     (undoes what a killed run left)

What the cases assert, and why exactly that:
- the tap families come from the host's end of the tap, which counts whole Ethernet frames
  (header included, no FCS) as the guest's virtio NIC counts them: the delta of a tap's
  direction "tx" equals the delta of the guest's own eth0 tx_bytes/tx_packets, "rx" its
  rx_bytes/rx_packets, byte for byte (the guests and the host namespace have IPv6 off and
  every neighbour entry is static, so nothing is sent that the suite did not ask for; the
  bridge has learnt every guest, so it floods no frame to a tap whose guest drops it);
- the transit families count the IP packets (IP header and payload, no Ethernet header)
  that cross between the tap and the uplink: for the guest's pings of SIZE bytes that is
  SIZE + 28 per echo request it says it sent ("out") and per reply it says it received
  ("in"); pings between guests cross no uplink and count in the tap families only.
"""
import argparse
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

ARGS = None
CHILDREN = []
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "nshost"))
import nshost  # noqa: E402  (the bridge, uplink and address names)

PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
HOOK_DIR = "/etc/libvirt/hooks/qemu.d"
HOOK = os.path.join(HOOK_DIR, "vux-transit-rules")
HOOK_SETTINGS = "/etc/default/vux-transit-rules"
RUN_DIR = "/run/vux-transit-rules"
SETTINGS_TEXT = 'VUX_TRANSIT_RULES_OPTS="-uplink %s"\n' % nshost.UPLINK
USER = "vux-bw-exporter"


def unit_uri():
    """The libvirt connection the packaged unit gives the daemon."""
    unit = os.path.join(HERE, "..", "..", "packaging", "vux-bw-exporter.service")
    with open(unit) as f:
        m = re.search(r"^Environment=\"?LIBVIRT_DEFAULT_URI=([^\"\s]+)", f.read(), re.M)
    assert m, "the unit sets no LIBVIRT_DEFAULT_URI"
    return m.group(1)


# The unit's connection (libvirt's read-only socket, which any local user may monitor
# through: polkit action org.libvirt.unix.monitor), so no group is needed.
SERVICE_URI = unit_uri()
ROOT_URI = "qemu:///system"
GUESTS = ("g1", "g2", "g3")
# A VM start with a hook that must not hold it longer than its own bounded run.
START_BOUND = 30.0
PING_SIZE = 1000
IP_PING = PING_SIZE + 28  # IPv4 header 20, ICMP header 8
# A second address of the internet side that drops echo requests: traffic out only.
SILENT_V4 = "198.51.100.253"


def log(*a):
    print("hypervisor:", *a, file=sys.stderr, flush=True)


def sh(args, env=None, check=True, timeout=120, stdin=None):
    p = subprocess.run(args, env=env or {"PATH": PATH}, capture_output=True, text=True,
                       timeout=timeout, input=stdin)
    if check and p.returncode != 0:
        raise AssertionError("%s: exit %d: %s%s" % (" ".join(args), p.returncode, p.stdout,
                                                    p.stderr))
    return p


def virsh(*args, check=True, timeout=120):
    return sh(["virsh", "-c", ROOT_URI, *args], check=check, timeout=timeout)


# ---- state kept on disk, so that a killed run can be undone by --cleanup ----

class State:
    """What this run installed or started: files it replaced (with their backups), files it
    made, processes it started, the user if it made it."""

    def __init__(self, work):
        self.path = os.path.join(work, "state.json")
        self.data = {"files": {}, "pids": {}, "user": False}
        if os.path.exists(self.path):
            with open(self.path) as f:
                self.data = json.load(f)

    def save(self):
        with open(self.path + ".new", "w") as f:
            json.dump(self.data, f)
        os.replace(self.path + ".new", self.path)

    def install(self, path, content=None, source=None, mode=0o644):
        """Puts a file in place, keeping what was there for the clean-up (once)."""
        if path not in self.data["files"]:
            backup = None
            if os.path.lexists(path):
                backup = os.path.join(ARGS.work, "backup" + path.replace("/", "_"))
                shutil.copy2(path, backup, follow_symlinks=False)
            self.data["files"][path] = backup
            self.save()
        tmp = path + ".vux-new"
        if source:
            shutil.copyfile(source, tmp)
        else:
            with open(tmp, "w") as f:
                f.write(content)
        os.chmod(tmp, mode)
        os.replace(tmp, path)

    def remove(self, path):
        """Takes a file away for a case; the clean-up restores what was there before."""
        if path not in self.data["files"]:
            self.install(path, content="")
        if os.path.lexists(path):
            os.unlink(path)

    def started(self, name, pid):
        self.data["pids"][name] = pid
        self.save()

    def stopped(self, name):
        self.data["pids"].pop(name, None)
        self.save()

    def chown(self, path, uid, gid, mode):
        """Changes a file's owner and mode, keeping the old ones for the clean-up (once)."""
        st = os.stat(path)
        modes = self.data.setdefault("modes", {})
        if path not in modes:
            modes[path] = [st.st_uid, st.st_gid, st.st_mode & 0o7777]
            self.save()
        os.chown(path, uid, gid)
        os.chmod(path, mode)


def alive(pid):
    """Whether `pid` still runs: a daemon that forked away is reaped by init, which may take
    its time, so an exited one that is not reaped yet counts as gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def cleanup(state):
    """Stops what the run started (guests first, through libvirt) and puts back every file."""
    if state.data["pids"].get("libvirtd"):
        listed = virsh("list", "--name", check=False, timeout=30).stdout.split()
        for name in listed:
            if name.startswith("vuxhv-"):
                virsh("destroy", name, check=False, timeout=30)
    for name in ("daemon", "libvirtd", "virtlogd", "polkitd", "dbus"):
        pid = state.data["pids"].get(name)
        if pid:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            # A libvirtd busy probing QEMU may take a while; one left running would make
            # the next run refuse to start.
            for i in range(300):
                if not alive(pid):
                    break
                if i == 150:
                    os.kill(pid, signal.SIGKILL)
                time.sleep(0.1)
            state.stopped(name)
            if name == "dbus":
                for f in ("/run/dbus/system_bus_socket", "/run/dbus/pid"):
                    if os.path.exists(f):
                        os.unlink(f)
    for path, (uid, gid, mode) in list(state.data.get("modes", {}).items()):
        if os.path.exists(path):
            os.chown(path, uid, gid)
            os.chmod(path, mode)
        del state.data["modes"][path]
        state.save()
    for path, backup in list(state.data["files"].items()):
        if backup:
            shutil.copy2(backup, path, follow_symlinks=False)
        elif os.path.lexists(path):
            os.unlink(path)
        del state.data["files"][path]
        state.save()
    if state.data.get("run_dir_made") and os.path.isdir(RUN_DIR):
        shutil.rmtree(RUN_DIR)
    if state.data.get("hook_dir_made") and os.path.isdir(HOOK_DIR) and not os.listdir(HOOK_DIR):
        os.rmdir(HOOK_DIR)
    if state.data.get("user"):
        sh(["deluser", "--system", "--quiet", USER], check=False)
        state.data["user"] = False
        state.save()


# ---- the host's services ----

def system_bus_up():
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.connect("/run/dbus/system_bus_socket")
        return True
    except OSError:
        return False


def start_bus(state):
    """A system D-Bus and polkit, as a stock host has them, unless a bus already answers:
    libvirt asks polkit whether a client may use its read-only socket. libvirtd remembers a
    missing bus for good, so this comes before it starts."""
    if system_bus_up():
        return
    os.makedirs("/run/dbus", exist_ok=True)
    if os.path.exists("/run/dbus/pid"):
        os.unlink("/run/dbus/pid")  # left by a bus that is gone, or it refuses to start
    sh(["dbus-daemon", "--system", "--fork"])
    with open("/run/dbus/pid") as f:
        state.started("dbus", int(f.read().split()[0]))
    with open(os.path.join(ARGS.work, "polkitd.log"), "w") as logf:
        p = subprocess.Popen(["/usr/lib/polkit-1/polkitd", "--no-debug"], env={"PATH": PATH},
                             stdout=logf, stderr=logf, stdin=subprocess.DEVNULL,
                             start_new_session=True)
    CHILDREN.append(p)  # stopped by its pid in the clean-up, like the daemons that fork
    state.started("polkitd", p.pid)
    wait_for(lambda: "org.freedesktop.PolicyKit1" in sh(
        ["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"], check=False).stdout,
        20, "polkitd on the system bus")


def kvm_as_udev_sets_it(state):
    """/dev/kvm as Debian's udev rules leave it (group kvm, mode 0660) when it exists but
    only root may open it, as on a machine without udev. libvirtd's capability probe runs
    QEMU with root's access and finds KVM, while its check of the cached result asks whether
    the QEMU user may open /dev/kvm; with the two disagreeing it probes QEMU again (4 s) on
    every look-up, and a guest's start takes minutes. The guests run under TCG either way."""
    kvm = "/dev/kvm"
    if not os.path.exists(kvm):
        return
    qemu = pwd.getpwnam("libvirt-qemu")
    st = os.stat(kvm)
    if st.st_gid == qemu.pw_gid and st.st_mode & 0o060 == 0o060:
        return
    state.chown(kvm, st.st_uid, qemu.pw_gid, 0o660)
    log("/dev/kvm given to group %d, mode 0660, until the clean-up" % qemu.pw_gid)


def wait_for(cond, seconds, what):
    deadline = time.monotonic() + seconds
    while True:
        if cond():
            return
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.2)


class Libvirtd:
    """libvirtd with the stock settings (plus a log file), started without systemd and with
    a clean environment: libvirtd hands its environment on to the hooks."""

    def __init__(self, state):
        self.state = state
        self.conf = os.path.join(ARGS.work, "libvirtd.conf")
        with open("/etc/libvirt/libvirtd.conf") as f:
            stock = f.read()
        with open(self.conf, "w") as f:
            f.write(stock + '\nlog_outputs = "3:file:%s"\n' % os.path.join(ARGS.work,
                                                                          "libvirtd.log"))
        self.path = PATH

    def start(self, path=PATH):
        if not self.state.data["pids"].get("virtlogd"):
            pidfile = os.path.join(ARGS.work, "virtlogd.pid")
            sh(["virtlogd", "-d", "-p", pidfile])
            wait_for(lambda: os.path.exists(pidfile), 10, "virtlogd")
            with open(pidfile) as f:
                self.state.started("virtlogd", int(f.read()))
        pidfile = os.path.join(ARGS.work, "libvirtd.pid")
        if os.path.exists(pidfile):
            os.unlink(pidfile)
        t0 = time.monotonic()
        sh(["libvirtd", "-d", "-f", self.conf, "-p", pidfile], env={"PATH": path})
        wait_for(lambda: os.path.exists(pidfile), 20, "libvirtd's pid file")
        with open(pidfile) as f:
            self.state.started("libvirtd", int(f.read()))
        wait_for(lambda: virsh("version", check=False, timeout=30).returncode == 0, 60,
                 "libvirtd to answer")
        return time.monotonic() - t0

    def stop(self):
        pid = self.state.data["pids"].get("libvirtd")
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not alive(pid), 30, "libvirtd to stop")
        self.state.stopped("libvirtd")

    def restart(self, path=PATH):
        """Restarts libvirtd; the time until it answers and has reconnected to every guest
        that ran before (a monitor command waits for the reconnect's job, hook included)."""
        before = running()
        self.stop()
        took = self.start(path)
        t0 = time.monotonic()
        for name in before:
            virsh("qemu-monitor-command", name, '{"execute":"query-status"}', check=False)
        return took + time.monotonic() - t0


# ---- guests ----

def domain_xml(guest, name=None, mac=None):
    """The guest's domain; `name` and `mac` give another VM on the guest's tap name."""
    return f"""<domain type='qemu'>
  <name>{name or "vuxhv-" + guest}</name>
  <memory unit='MiB'>96</memory>
  <vcpu>1</vcpu>
  <os>
    <type arch='x86_64' machine='pc'>hvm</type>
    <kernel>{ARGS.image}/vmlinuz</kernel>
    <initrd>{ARGS.image}/initrd.img</initrd>
    <cmdline>console=ttyS0 quiet vux.ip={guest_ip(guest)}/24</cmdline>
  </os>
  <features><acpi/></features>
  <on_poweroff>destroy</on_poweroff>
  <devices>
    <interface type='bridge'>
      <source bridge='{nshost.BRIDGE}'/>
      <target dev='{tap(guest)}'/>
      <mac address='{mac or guest_mac(guest)}'/>
      <model type='virtio'/>
    </interface>
    <serial type='file'><source path='{console(guest)}'/><target port='0'/></serial>
    <serial type='unix'><source mode='bind' path='{agent_path(guest)}'/><target port='1'/></serial>
    <memballoon model='none'/>
  </devices>
</domain>
"""


def guest_mac(guest):
    return "52:54:00:00:00:%02x" % (GUESTS.index(guest) + 11)


def pin_neighbours(guests=GUESTS):
    """Permanent neighbour entries everywhere: no ARP probe goes out on its own between a
    guest reading its counters and a scrape."""
    inet = ARGS.prefix + "-inet"
    link = json.loads(sh(["ip", "-n", inet, "-j", "link", "show", "eth0"]).stdout)[0]
    peers = [(nshost.INET_V4, link["address"]), (SILENT_V4, link["address"])] + [
        (guest_ip(g), guest_mac(g)) for g in GUESTS]
    for g in guests:
        sh(["ip", "-n", inet, "neigh", "replace", guest_ip(g), "lladdr", guest_mac(g), "dev",
            "eth0", "nud", "permanent"])
        agent(g, "; ".join("arp -i eth0 -s %s %s" % peer
                           for peer in peers if peer[0] != guest_ip(g)))


def guest_ip(guest):
    return "198.51.100.%d" % (GUESTS.index(guest) + 11)


def tap(guest):
    return "tap%s-0" % guest


def console(guest):
    return os.path.join(ARGS.work, guest + ".console")


def agent_path(guest):
    return os.path.join(ARGS.work, guest + ".agent")


def start_guest(guest, name=None, mac=None):
    """Starts the guest as a transient domain; the time `virsh create` took."""
    path = os.path.join(ARGS.work, guest + ".xml")
    with open(path, "w") as f:
        f.write(domain_xml(guest, name, mac))
    for f in (console(guest), agent_path(guest)):
        if os.path.exists(f):
            os.unlink(f)
    t0 = time.monotonic()
    virsh("create", path, timeout=START_BOUND * 4)
    return time.monotonic() - t0


def stop_guest(guest):
    virsh("destroy", "vuxhv-" + guest)


def state_of(guest):
    return virsh("domstate", "vuxhv-" + guest, check=False).stdout.strip()


def running():
    return sorted(n for n in virsh("list", "--name").stdout.split() if n.startswith("vuxhv-"))


def agent(guest, command, timeout=90):
    """Runs a shell command in the guest through its second serial port."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(timeout)
        s.connect(agent_path(guest))
        s.sendall(command.encode() + b"\n")
        buf = b""
        while True:
            m = re.search(rb"(.*)@@vux-end (\d+)\n", buf, re.S)
            if m:
                out, rc = m.group(1).decode(), int(m.group(2))
                if rc != 0:
                    raise AssertionError("guest %s: %r: exit %d: %s" % (guest, command, rc, out))
                return out
            chunk = s.recv(65536)
            if not chunk:
                raise AssertionError("guest %s: agent closed" % guest)
            buf += chunk


def wait_booted(guests, seconds=120):
    def up(g):
        try:
            with open(console(g), errors="replace") as f:
                return "vux-guest up" in f.read()
        except FileNotFoundError:
            return False
    wait_for(lambda: all(up(g) for g in guests), seconds, "guests %s to boot" % (guests,))
    for g in guests:
        agent(g, "true")


def guest_counters(guest):
    out = agent(guest, "cd /sys/class/net/eth0/statistics && "
                       "echo $(cat tx_bytes tx_packets rx_bytes rx_packets)")
    tx_b, tx_p, rx_b, rx_p = (int(x) for x in out.split())
    return {("tx", "bytes"): tx_b, ("tx", "packets"): tx_p,
            ("rx", "bytes"): rx_b, ("rx", "packets"): rx_p}


def ping(guest, to, count, size=PING_SIZE):
    """The guest pings `to`; (sent, received) by the guest's own ping statistics. An
    address that does not answer makes the traffic one way."""
    out = agent(guest, "ping -q -i 0.2 -c %d -s %d -W 2 %s; true" % (count, size, to))
    return ping_statistics(out)


def ping_statistics(out):
    m = re.search(r"(\d+) packets transmitted, (\d+) (?:packets )?received", out)
    assert m, out
    return int(m.group(1)), int(m.group(2))


# ---- rules and scrapes ----

def chain_rules():
    """{comment: handle} of the rules in the transit chain."""
    p = sh(["nft", "-j", "list", "chain", "bridge", "vux_accounting", "forward"], check=False)
    if p.returncode != 0:
        return {}
    rules = {}
    for item in json.loads(p.stdout)["nftables"]:
        r = item.get("rule")
        if r and "comment" in r:
            rules.setdefault(r["comment"], []).append(r["handle"])
    return rules


def four(t):
    return {f"{t}-transit-{d}{v}" for d in ("out", "in") for v in ("", "-v6")}


def rules_of(t, rules=None):
    rules = chain_rules() if rules is None else rules
    return {c: h for c, h in rules.items() if c.startswith(t + "-transit-")}


SAMPLE = re.compile(r'^(vux_vm_[a-z_]+)\{(.*)\} (\S+)$')
LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')


def parse_scrape(text):
    """{(family, tap, vm, direction, protocol): value} of the exporter's own families."""
    out = {}
    for line in text.splitlines():
        m = SAMPLE.match(line)
        if not m:
            continue
        labels = dict(LABEL.findall(m.group(2)))
        key = (m.group(1), labels["tap"], labels["vm"], labels["direction"],
               labels.get("protocol", ""))
        out[key] = float(m.group(3))
    return out


class Daemon:
    """The exporter as the unit runs it: the service user without supplementary groups,
    CAP_NET_ADMIN as its one capability (ambient, for nft), no new privileges, the unit's
    libvirt connection."""

    def __init__(self, state):
        self.port = free_port()
        user = pwd.getpwnam(USER)
        caps = "-all,+net_admin"
        cmd = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
               "--clear-groups", "--no-new-privs", "--inh-caps=" + caps,
               "--ambient-caps=" + caps, "--bounding-set=" + caps, ARGS.daemon,
               "-listen", "127.0.0.1:%d" % self.port]
        env = {"PATH": PATH, "LIBVIRT_DEFAULT_URI": SERVICE_URI, "HOME": "/nonexistent"}
        self.logpath = os.path.join(ARGS.work, "daemon-%d.log" % self.port)
        self.logf = open(self.logpath, "w")
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.logf)
        state.started("daemon", self.proc.pid)
        self.state = state
        wait_for(lambda: "Listening on" in self.log() or self.proc.poll() is not None, 60,
                 "the daemon to listen")
        if self.proc.poll() is not None:
            raise AssertionError("daemon ended: " + self.log())

    def log(self):
        with open(self.logpath) as f:
            return f.read()

    def scrape(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.port, timeout=60) as r:
            return parse_scrape(r.read().decode())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.logf.close()
        self.state.stopped("daemon")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def inet_witness():
    """Bytes the internet side's kernel received from and sent to the guests (IP lengths),
    from counters in its own input and output hooks."""
    p = sh(["ip", "netns", "exec", ARGS.prefix + "-inet", "nft", "-j", "list", "table", "ip",
            "vuxwitness"])
    got = {}
    for item in json.loads(p.stdout)["nftables"]:
        r = item.get("rule")
        if r and "comment" in r:
            counter = [e["counter"] for e in r["expr"] if "counter" in e][0]
            got[r["comment"]] = counter["bytes"]
    return got


def setup_witness():
    rules = ["add table ip vuxwitness",
             "add chain ip vuxwitness input { type filter hook input priority 0; }",
             "add chain ip vuxwitness output { type filter hook output priority 0; }"]
    for g in GUESTS:
        rules.append('add rule ip vuxwitness input ip saddr %s counter comment "from-%s"'
                     % (guest_ip(g), g))
        rules.append('add rule ip vuxwitness output ip daddr %s counter comment "to-%s"'
                     % (guest_ip(g), g))
    # Counted above, then dropped: the silent address never answers.
    rules.append("add rule ip vuxwitness input ip daddr %s icmp type echo-request drop"
                 % SILENT_V4)
    inet = ARGS.prefix + "-inet"
    sh(["ip", "netns", "exec", inet, "nft", "-f", "-"], stdin="\n".join(rules) + "\n")
    sh(["ip", "-n", inet, "addr", "add", SILENT_V4 + "/24", "dev", "eth0"])


# ---- the suite ----

class Host:
    state = None
    libvirtd = None
    timings = {}


def setUpModule():
    st = State(ARGS.work)
    Host.state = st
    if not os.path.isdir(HOOK_DIR):
        os.makedirs(HOOK_DIR)
        st.data["hook_dir_made"] = True
        st.save()
    if not os.path.exists(RUN_DIR):
        st.data["run_dir_made"] = True  # the hook's lock and records, made by the tool
        st.save()
    # The program where the packaged hook looks for it, the hook, its settings: all in
    # place before libvirtd starts, which looks for hook scripts only then.
    with open(ARGS.hook) as f:
        m = re.search(r"(/[^\s\"']*bin/vux-transit-rules)\b", f.read())
    assert m, "the hook script names no program"
    Host.program = m.group(1)
    st.install(Host.program, source=ARGS.tool, mode=0o755)
    st.install(HOOK, source=ARGS.hook, mode=0o755)
    st.install(HOOK_SETTINGS, content=SETTINGS_TEXT)
    if sh(["getent", "passwd", USER], check=False).returncode != 0:
        sh(["adduser", "--system", "--group", "--quiet", "--home", "/nonexistent",
            "--no-create-home", USER])
        st.data["user"] = True
        st.save()
    setup_witness()
    start_bus(st)
    kvm_as_udev_sets_it(st)
    Host.libvirtd = Libvirtd(st)
    Host.timings["libvirtd first start"] = Host.libvirtd.start()
    # Three guests at once, as a host booting with autostarted VMs.
    results = {}

    def boot(g):
        try:
            results[g] = start_guest(g)
        except Exception as e:  # reported below, on the main thread
            results[g] = e
    threads = [threading.Thread(target=boot, args=(g,)) for g in GUESTS]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for g, r in results.items():
        if isinstance(r, Exception):
            raise r
        Host.timings["virsh create %s (three at once)" % g] = r
    t0 = time.monotonic()
    wait_booted(GUESTS)
    Host.timings["guests answering after the starts"] = time.monotonic() - t0
    pin_neighbours()


def tearDownModule():
    for k, v in Host.timings.items():
        log("%s: %.2f s" % (k, v))
    if Host.state:
        cleanup(Host.state)


class HypervisorTest(unittest.TestCase):
    """In order: each case leaves g1 and g2 running with their rules, unless it says."""

    def assertRulesExactly(self, taps, rules=None, wait=15):
        """The chain holds the four rules of each tap in `taps`, once each, and no other
        transit rule; the hook may apply its change a moment after it returned, so a
        listing of our own waits up to `wait` seconds for it."""
        want = set().union(*(four(t) for t in taps)) if taps else set()
        if rules is None:
            deadline = time.monotonic() + wait
            while True:
                rules = chain_rules()
                got = {c for c in rules if "-transit-" in c}
                if (got == want and all(len(rules[c]) == 1 for c in got)) or \
                        time.monotonic() > deadline:
                    break
                time.sleep(0.2)
        got = {c for c in rules if "-transit-" in c}
        self.assertEqual(got, want)
        for c in got:
            self.assertEqual(len(rules[c]), 1, "rule %s more than once" % c)

    def test_1_three_guests_start_with_their_rules(self):
        self.assertEqual(running(), ["vuxhv-" + g for g in GUESTS])
        self.assertRulesExactly([tap(g) for g in GUESTS])

    def test_2_scrape_bills_what_the_guests_sent(self):
        """Three guests' traffic at once, each of its own shape: g1 pings the internet side
        (both ways), pings an address there that never answers (out only) and pings g2
        (internal); g2 pings the internet side; g3 ignores pings and the internet side pings
        it (in only). Every tap's deltas equal its guest's own counters; transit equals the
        pings between the guest and the internet side, by the ping statistics of whoever
        sent them, and the internet side's own counters; the internal pings count on the
        taps only."""
        # Each guest sends once first, so that the bridge knows where every guest is: a
        # frame for a guest the bridge has not learnt goes out of every tap (and counts in
        # every tap's "rx") though only one guest takes it in.
        for g in GUESTS:
            ping(g, nshost.INET_V4, 1)
        agent("g3", "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1")
        d = Daemon(Host.state)
        try:
            before = d.scrape()
            for g in GUESTS:
                self.assertIn(("vux_vm_bytes_total", tap(g), "vuxhv-" + g, "tx", ""), before,
                              "the daemon does not list %s: %s" % (tap(g), d.log()))
            witness0 = inet_witness()
            counters0 = {g: guest_counters(g) for g in GUESTS}
            # (guest, transit out, transit in) by IP bytes, per exchange; internal apart.
            flows, internal, errors = [], [], []

            def g1():
                sent, got = ping("g1", nshost.INET_V4, 7)
                flows.append(("g1", sent * IP_PING, got * IP_PING, sent, got))
                sent, got = ping("g1", SILENT_V4, 4, size=600)
                flows.append(("g1", sent * 628, got * 628, sent, got))
                internal.append(ping("g1", guest_ip("g2"), 5))

            def g2():
                sent, got = ping("g2", nshost.INET_V4, 11)
                flows.append(("g2", sent * IP_PING, got * IP_PING, sent, got))

            def g3():
                out = sh(["ip", "netns", "exec", ARGS.prefix + "-inet", "ping", "-q", "-i",
                          "0.2", "-c", "6", "-s", "700", "-W", "2", guest_ip("g3")],
                         check=False).stdout
                sent, got = ping_statistics(out)
                flows.append(("g3", 0, sent * 728, 0, sent))
                self.assertEqual(got, 0, "g3 answered pings it ignores")

            def run(f):
                try:
                    f()
                except Exception as e:  # raised below, on the test's thread
                    errors.append(e)
            threads = [threading.Thread(target=run, args=(f,)) for f in (g1, g2, g3)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if errors:
                raise errors[0]
            counters1 = {g: guest_counters(g) for g in GUESTS}
            witness1 = inet_witness()
            after = d.scrape()
        finally:
            d.stop()
        self.assertEqual(internal, [(5, 5)], "g1 did not reach g2")
        for g in GUESTS:
            with self.subTest(guest=g):
                vm = "vuxhv-" + g
                for (direction, unit), v1 in counters1[g].items():
                    family = "vux_vm_%s_total" % unit
                    key = (family, tap(g), vm, direction, "")
                    self.assertEqual(after[key] - before[key], v1 - counters0[g][(direction, unit)],
                                     "%s %s" % (family, direction))
                want = {("tx", "bytes"): 0, ("rx", "bytes"): 0,
                        ("tx", "packets"): 0, ("rx", "packets"): 0}
                for who, out_b, in_b, out_p, in_p in flows:
                    if who == g:
                        want["tx", "bytes"] += out_b
                        want["rx", "bytes"] += in_b
                        want["tx", "packets"] += out_p
                        want["rx", "packets"] += in_p
                for (direction, unit), value in want.items():
                    for protocol, expected in (("v4", value), ("v6", 0)):
                        key = ("vux_vm_transit_%s_total" % unit, tap(g), vm, direction, protocol)
                        self.assertEqual(after[key] - before[key], expected,
                                         "transit %s %s %s" % (unit, direction, protocol))
                self.assertEqual(want["tx", "bytes"], witness1["from-" + g] - witness0["from-" + g])
                self.assertEqual(want["rx", "bytes"], witness1["to-" + g] - witness0["to-" + g])
        # The traffic had a direction: a family that swapped "tx" and "rx" would not pass.
        self.assertGreater(counters1["g1"]["tx", "bytes"] - counters0["g1"]["tx", "bytes"],
                           counters1["g1"]["rx", "bytes"] - counters0["g1"]["rx", "bytes"])
        self.assertEqual(counters1["g3"]["tx", "packets"] - counters0["g3"]["tx", "packets"], 0)
        # The internal pings count on both taps, but on no transit rule.
        g1_tap = counters1["g1"]["tx", "bytes"] - counters0["g1"]["tx", "bytes"]
        g1_transit = sum(f[1] for f in flows if f[0] == "g1")
        self.assertGreaterEqual(g1_tap - g1_transit, 5 * IP_PING)

    def test_3_service_user_reads_libvirt_and_changes_nothing(self):
        """The unit's connection lets the service user, in no group, list domains and
        their interfaces, and refuses anything that changes a domain; the read-write
        socket does not let it in at all."""
        user = pwd.getpwnam(USER)
        self.assertNotIn(USER, sh(["getent", "group", "libvirt"], check=False).stdout)

        def as_user(uri, *args):
            return sh(["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
                       "--clear-groups", "virsh", *args],
                      env={"PATH": PATH, "LIBVIRT_DEFAULT_URI": uri, "HOME": "/nonexistent"},
                      check=False)
        listed = as_user(SERVICE_URI, "list", "--name")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("vuxhv-g1", listed.stdout.split())
        iface = as_user(SERVICE_URI, "domiflist", "vuxhv-g1")
        self.assertIn(tap("g1"), iface.stdout)
        for args in (("destroy", "vuxhv-g1"), ("suspend", "vuxhv-g1"),
                     ("detach-interface", "vuxhv-g1", "bridge")):
            p = as_user(SERVICE_URI, *args)
            self.assertNotEqual(p.returncode, 0)
            self.assertIn("read only access", p.stderr)
        rw = as_user(ROOT_URI, "list", "--name")
        self.assertNotEqual(rw.returncode, 0)
        self.assertEqual(state_of("g1"), "running")

    def test_3a_a_reused_tap_is_published_under_no_previous_vm(self):
        """g3 is destroyed and another VM started on its tap name within the daemon's
        refresh period: until the daemon's next discovery names the new VM, the tap is
        published under no VM (tap and transit samples alike), then under the new VM only.
        g3 runs again afterwards."""
        reuse = "vuxhv-r3"
        d = Daemon(Host.state)
        try:
            before = d.scrape()
            self.assertIn(("vux_vm_bytes_total", tap("g3"), "vuxhv-g3", "tx", ""), before)
            stop_guest("g3")
            start_guest("g3", name=reuse, mac="52:54:00:00:00:33")
            self.assertRulesExactly([tap(g) for g in GUESTS])  # the hook's, for the new VM
            got = d.scrape()
            self.assertEqual(d.log().count("Updated tap mapping: "), 1,
                             "a refresh came between: the case proves nothing")
            self.assertEqual(sorted(k for k in got if k[1] == tap("g3")), [],
                             "the new VM's tap was published under the VM that had its name")
            for g in ("g1", "g2"):
                self.assertIn(("vux_vm_bytes_total", tap(g), "vuxhv-" + g, "tx", ""), got)
                self.assertIn(("vux_vm_transit_bytes_total", tap(g), "vuxhv-" + g, "tx", "v4"),
                              got)
            wait_for(lambda: d.log().count("Updated tap mapping: ") >= 2, 100,
                     "the daemon's next discovery")
            got = d.scrape()
            self.assertIn(("vux_vm_bytes_total", tap("g3"), reuse, "tx", ""), got)
            for direction in ("tx", "rx"):
                self.assertIn(("vux_vm_transit_bytes_total", tap("g3"), reuse, direction, "v4"),
                              got)
            self.assertEqual([k for k in got if k[2] == "vuxhv-g3"], [])
        finally:
            d.stop()
            virsh("destroy", reuse, check=False)
            start_guest("g3")
        self.assertRulesExactly([tap(g) for g in GUESTS])

    def test_4_a_stopped_guest_loses_its_rules(self):
        stop_guest("g3")
        self.assertRulesExactly([tap("g1"), tap("g2")])

    def test_5_restarted_libvirtd_keeps_rules_and_restores_missing_ones(self):
        """libvirtd goes away while g1 and g2 run, one of g1's rules and all of g2's are
        lost meanwhile; after the restart (the hook's reconnect) the guests still run and
        answer, the lost rules are back and the others are the very same rules."""
        Host.libvirtd.stop()
        before = chain_rules()
        lost = f"{tap('g1')}-transit-in"
        for c in [lost] + sorted(four(tap("g2"))):
            sh(["nft", "delete", "rule", "bridge", "vux_accounting", "forward", "handle",
                str(before[c][0])])
        Host.timings["libvirtd restart"] = Host.libvirtd.start()
        wait_for(lambda: len(rules_of(tap("g1"))) == 4 and len(rules_of(tap("g2"))) == 4,
                 30, "the reconnect hooks")
        after = chain_rules()
        self.assertRulesExactly([tap("g1"), tap("g2")], after)
        for c in four(tap("g1")) - {lost}:
            self.assertEqual(after[c], before[c], "rule %s was replaced" % c)
        self.assertEqual(running(), ["vuxhv-g1", "vuxhv-g2"])
        self.assertEqual(ping("g1", nshost.INET_V4, 2), (2, 2))

    def test_6_sync_repairs_what_a_missed_hook_left(self):
        """The hook unconfigured while g2 stops (its rules stay behind) and a rule of g1 is
        lost: the timer's sync, with the settings back, deletes g2's and restores g1's."""
        Host.state.remove(HOOK_SETTINGS)
        stop_guest("g2")
        time.sleep(2)  # what a hook that acted anyway would have done by now
        self.assertEqual(len(rules_of(tap("g2"))), 4, "the unconfigured hook removed rules")
        rules = chain_rules()
        sh(["nft", "delete", "rule", "bridge", "vux_accounting", "forward", "handle",
            str(rules[f"{tap('g1')}-transit-out-v6"][0])])
        Host.state.install(HOOK_SETTINGS, content=SETTINGS_TEXT)
        # As the timer's unit runs it: root, the unit's libvirt connection, the settings
        # file's options, a plain PATH.
        out = sh(["sh", "-c", ". %s; exec %s $VUX_TRANSIT_RULES_OPTS sync"
                  % (HOOK_SETTINGS, Host.program)],
                 env={"PATH": PATH, "LIBVIRT_DEFAULT_URI": ROOT_URI})
        log("sync: " + out.stdout.strip().replace("\n", " | "))
        self.assertRulesExactly([tap("g1")], chain_rules())
        start_guest("g2")
        self.assertRulesExactly([tap("g1"), tap("g2")])
        # The next cases talk to g2: its agent's port drops what arrives before it is open.
        wait_booted(["g2"])
        pin_neighbours(["g2"])

    def test_7_nothing_the_hook_meets_stops_a_guest(self):
        """Each condition set before a libvirtd restart: the running guests survive the
        reconnect and answer, and a new guest starts within the bound and runs."""
        fake = os.path.join(ARGS.work, "fakebin")
        os.makedirs(fake, exist_ok=True)
        with open(os.path.join(fake, "nft"), "w") as f:
            f.write("#!/bin/sh\nexec sleep 3600\n")
        os.chmod(os.path.join(fake, "nft"), 0o755)
        nftless = os.path.join(ARGS.work, "nftless")
        os.makedirs(nftless, exist_ok=True)
        for d in PATH.split(":"):
            if os.path.isdir(d):
                for name in os.listdir(d):
                    link = os.path.join(nftless, name)
                    if name != "nft" and not os.path.lexists(link):
                        os.symlink(os.path.join(d, name), link)
        # (condition, libvirtd's PATH, set up, undo)
        cases = [
            ("unconfigured", PATH, lambda: Host.state.remove(HOOK_SETTINGS),
             lambda: Host.state.install(HOOK_SETTINGS, content=SETTINGS_TEXT)),
            ("nft missing", nftless, None, None),
            ("nft hanging", fake + ":" + PATH, None, None),
            ("program removed", PATH, lambda: Host.state.remove(Host.program),
             lambda: Host.state.install(Host.program, source=ARGS.tool, mode=0o755)),
        ]
        try:
            for name, path, setup, undo in cases:
                with self.subTest(condition=name):
                    if setup:
                        setup()
                    try:
                        Host.timings["libvirtd restart, " + name] = Host.libvirtd.restart(path)
                        self.assertEqual(running(), ["vuxhv-g1", "vuxhv-g2"],
                                         "guests gone after the reconnect")
                        for g in ("g1", "g2"):
                            agent(g, "true", timeout=30)
                        took = start_guest("g3")
                        Host.timings["virsh create, " + name] = took
                        self.assertLess(took, START_BOUND)
                        time.sleep(1)
                        self.assertEqual(running(), ["vuxhv-g1", "vuxhv-g2", "vuxhv-g3"])
                    finally:
                        if state_of("g3") == "running":
                            stop_guest("g3")
                        if undo:
                            undo()
                        # The next condition starts from two running guests.
                        lost = [g for g in ("g1", "g2") if state_of(g) != "running"]
                        if lost:
                            Host.libvirtd.restart()
                            for g in lost:
                                start_guest(g)
                            wait_booted(lost)
                            pin_neighbours(lost)
        finally:
            Host.libvirtd.restart()
        self.assertEqual(running(), ["vuxhv-g1", "vuxhv-g2"])


    # A frame the bridge floods (its destination not learnt: a guest silent for longer than
    # the bridge's ageing time, or one that has gone) leaves through every tap; the in-rules
    # match the VM's MAC address as well, so it is transit of the VM it was sent to only,
    # and of no bystander on the bridge.
    def test_8_a_flooded_frame_is_billed_to_no_bystander(self):
        agent("g2", "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1")
        try:
            # g2 is silent from here on; the bridge forgets where it is, as after ageing.
            sh(["bridge", "fdb", "del", guest_mac("g2"), "dev", tap("g2"), "master"],
               check=False)  # not there when g2 has sent nothing since it started
            before = transit_bytes()
            out = sh(["ip", "netns", "exec", ARGS.prefix + "-inet", "ping", "-q", "-i", "0.2",
                      "-c", "5", "-s", "700", "-W", "1", guest_ip("g2")], check=False).stdout
            sent, _ = ping_statistics(out)
            after = transit_bytes()
        finally:
            agent("g2", "sysctl -q -w net.ipv4.icmp_echo_ignore_all=0")
        got = {g: after[tap(g) + "-transit-in"] - before[tap(g) + "-transit-in"]
               for g in ("g1", "g2")}
        log("flooded pings to g2: %d bytes sent; transit in: g1 +%d, g2 +%d"
            % (sent * 728, got["g1"], got["g2"]))
        self.assertEqual(got["g2"], sent * 728)
        self.assertEqual(got["g1"], 0, "g1 billed a frame for g2 that the bridge flooded")

    def test_9_a_guest_libvirt_named_vnet_is_found_and_alerted(self):
        """A guest whose interface has no <target dev='tap...'/> gets libvirt's vnetN and is
        never counted: check names it (exit 1), so does sync, both outcome files name it,
        and the alert fires for it from those very series in a promtool test."""
        name = "vuxhv-stock"
        # No kernel, no disk: the firmware finds nothing to boot and the VM just runs.
        xml = os.path.join(ARGS.work, "stock.xml")
        with open(xml, "w") as f:
            f.write(f"""<domain type='qemu'><name>{name}</name><memory unit='MiB'>32</memory>
  <os><type arch='x86_64' machine='pc'>hvm</type></os>
  <devices><interface type='bridge'><source bridge='{nshost.BRIDGE}'/>
    <mac address='52:54:00:00:00:3f'/><model type='virtio'/></interface>
    <memballoon model='none'/></devices></domain>
""")
        textdir = os.path.join(ARGS.work, "textfile")
        os.makedirs(textdir, exist_ok=True)
        virsh("create", xml, timeout=START_BOUND * 4)
        try:
            rows = virsh("domiflist", name).stdout.split("\n")[2:]
            vnet = rows[0].split()[0]
            self.assertTrue(vnet.startswith("vnet"), rows)
            env = {"PATH": PATH, "LIBVIRT_DEFAULT_URI": ROOT_URI}
            found = sh([Host.program, "-textfile-dir", textdir, "check"], env=env, check=False)
            log("check: " + found.stdout.strip().replace("\n", " | "))
            self.assertEqual(found.returncode, 1, found.stdout + found.stderr)
            self.assertIn('uncounted: VM "%s" has interface "%s", which the exporter does not '
                          "count" % (name, vnet), found.stdout)
            # The settings file the timer reads gives sync its uplink.
            synced = sh([Host.program, "-textfile-dir", textdir, "sync"], env=env)
            self.assertIn('VM "%s" has interface "%s"' % (name, vnet), synced.stderr)
            series = []
            for f, command in (("vux-transit-rules-check.prom", "check"),
                               ("vux-transit-rules-sync.prom", "sync")):
                with open(os.path.join(textdir, f)) as fh:
                    text = fh.read()
                want = ('vux_transit_rules_uncounted_interface{command="%s",vm="%s",'
                        'interface="%s"} 1' % (command, name, vnet))
                self.assertIn(want, text.splitlines())
                series += [line.rsplit(" ", 1) for line in text.splitlines()
                           if line and not line.startswith("#")]
            self.assertIn(['vux_transit_rules_check_findings{kind="uncounted"}', "1"], series)
            self.assertIn(["vux_transit_rules_sync_success", "1"], series)
            self.promtool_alert_fires(series, name, vnet)
        finally:
            virsh("destroy", name, check=False)

    def promtool_alert_fires(self, series, vm, interface):
        """The outcome files' samples, as node_exporter on this host would serve them for ten
        minutes, fire VuxVmInterfaceUncounted for exactly this VM and interface."""
        alerts = os.path.join(HERE, "..", "..", "deploy", "prometheus", "vux-alerts.yml")
        inputs = []
        for name, value in series:
            metric, _, labels = name.partition("{")
            labels = 'job="node",instance="hv:9100"' + ("," + labels[:-1] if labels else "")
            inputs.append({"series": "%s{%s}" % (metric, labels), "values": "%sx10" % value})
        test = {"rule_files": [os.path.abspath(alerts)], "evaluation_interval": "1m",
                # The firing alerts' series, which carry the labels without the annotations.
                "tests": [{"interval": "1m", "input_series": inputs, "promql_expr_test": [
                    {"eval_time": "6m", "expr": 'ALERTS{alertstate="firing"}', "exp_samples": [
                        {"labels": 'ALERTS{alertname="VuxVmInterfaceUncounted",'
                                   'alertstate="firing",severity="critical",job="node",'
                                   'instance="hv:9100",vm="%s",interface="%s"}' % (vm, interface),
                         "value": 1}]}]}]}
        path = os.path.join(ARGS.work, "uncounted_test.yml")
        with open(path, "w") as f:
            json.dump(test, f)  # JSON is YAML
        out = sh(["promtool", "test", "rules", path], check=False)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)



def transit_bytes():
    """{comment: bytes} of the transit chain's rules, as the daemon reads them."""
    p = sh(["nft", "-j", "list", "chain", "bridge", "vux_accounting", "forward"])
    out = {}
    for item in json.loads(p.stdout)["nftables"]:
        r = item.get("rule")
        if r and "comment" in r:
            out[r["comment"]] = sum(e["counter"]["bytes"] for e in r["expr"] if "counter" in e)
    return out


# ---- hook latency, measured (run.sh ... --bench) ----

def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def bench(rounds):
    """What the hook adds to a VM start: `virsh create` of g3 with no hook script, with the
    hook and an empty chain (g1's and g2's rules only), and with 1,000 other taps' rules
    preloaded; and the hook alone, run as libvirt runs it for `started` (the live XML on
    standard input), in the same three chains. Medians of `rounds` runs each."""
    setUpModule()
    try:
        stop_guest("g3")
        xml = None
        results = []

        def starts(label):
            took = []
            for _ in range(rounds):
                took.append(start_guest("g3"))
                stop_guest("g3")
            results.append(("virsh create, " + label, median(took), min(took), max(took)))

        def alone(label):
            took, placed = [], []
            for _ in range(rounds):
                t0 = time.monotonic()
                p = subprocess.run([HOOK, "vuxhv-g3", "started", "begin", "-"], input=xml,
                                   text=True, env={"PATH": PATH}, capture_output=True)
                took.append(time.monotonic() - t0)
                if p.returncode != 0:
                    log("hook exit %d: %s" % (p.returncode, p.stderr.strip()))
                wait_for(lambda: len(rules_of(tap("g3"))) == 4, 30, "g3's rules")
                placed.append(time.monotonic() - t0)
                subprocess.run([HOOK, "vuxhv-g3", "stopped", "end", "-"], input=xml,
                               text=True, env={"PATH": PATH}, capture_output=True)
                wait_for(lambda: not rules_of(tap("g3")), 30, "g3's rules to go")
            for what, xs in (("hook started alone, ", took), ("rules in place, ", placed)):
                results.append((what + label, median(xs), min(xs), max(xs)))

        start_guest("g3")
        xml = virsh("dumpxml", "vuxhv-g3").stdout
        stop_guest("g3")
        os.unlink(HOOK)
        starts("no hook script")
        Host.state.install(HOOK, source=ARGS.hook, mode=0o755)
        starts("hook, empty chain")
        alone("empty chain")
        others = ["tapx%04d-0" % i for i in range(1000)]
        lines = nshost.transit_rules(others, nshost.UPLINK)
        for k in range(0, len(lines), 500):
            sh(["nft", "-f", "-"], stdin="\n".join(lines[k:k + 500]) + "\n")
        starts("hook, 1,000 other taps' rules (4,008 rules)")
        alone("1,000 other taps' rules")
        for label, med, lo, hi in results:
            print("%-60s median %.3f s (min %.3f, max %.3f, %d runs)" % (label, med, lo, hi,
                                                                          rounds))
    finally:
        tearDownModule()


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--work", required=True)
    p.add_argument("--prefix")
    p.add_argument("--image")
    p.add_argument("--daemon")
    p.add_argument("--tool")
    p.add_argument("--hook")
    p.add_argument("--cleanup", action="store_true")
    p.add_argument("--bench", type=int, metavar="ROUNDS")
    ARGS, rest = p.parse_known_args()
    if ARGS.cleanup:
        cleanup(State(ARGS.work))
        return 0
    # run.sh's trap ends the run with SIGTERM. unittest records any other exception in a
    # case and goes on with the next; an interrupt stops it, and the clean-up follows.
    def interrupt(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupt)
    try:
        if ARGS.bench:
            bench(ARGS.bench)
            return 0
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        return 0 if prog.result.wasSuccessful() else 1
    except KeyboardInterrupt:
        log("interrupted; cleaning up")
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if Host.state:
            cleanup(Host.state)
        return 1


if __name__ == "__main__":
    sys.exit(main())
