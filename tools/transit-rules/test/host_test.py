#!/usr/bin/python3
"""vux-transit-rules on a namespace host: real nft and kernel counters, libvirt's test
driver, real traffic from a guest to an "internet" namespace through the bridge uplink.

    host_test.py TOOL DAEMON NSHOST

Re-enters itself inside testing/nshost (an unprivileged user+network namespace) for the
functional cases, then runs the 1,000-tap case in an `ip netns` namespace, since a user
namespace refuses nft transactions of thousands of rules ("Message too long").
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "..", "testing")
sys.path[:0] = [TESTING, os.path.join(TESTING, "nshost")]
import nshost  # noqa: E402  (node.xml is written there only)
from vuxtest import check, failures, free_port, http_get, wait_for  # noqa: E402
TABLE = ["bridge", "vux_accounting", "forward"]


def sh(*args, ok=True, **kw):
    p = subprocess.run(list(args), capture_output=True, text=True, **kw)
    if ok and p.returncode != 0:
        raise RuntimeError("%s failed: %s" % (args, p.stderr))
    return p


def domain_xml(domains):
    """A node file of the test driver: domains as (name, [device names])."""
    return nshost.node_xml([nshost.VM(name, "", devs) for name, devs in domains], 65536)


def xml_escape(s):
    return (s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace("'", "&apos;").replace('"', "&quot;"))


def listing():
    """The chain's rules: [(handle, comment, rule text without handle, bytes, packets)]."""
    p = sh("nft", "-j", "list", "chain", *TABLE, ok=False)
    if p.returncode != 0:
        return []
    rules = []
    for el in json.loads(p.stdout)["nftables"]:
        r = el.get("rule")
        if r is None:
            continue
        ctr = next((e["counter"] for e in r["expr"] if "counter" in e), {})
        exprs = json.dumps([e for e in r["expr"] if "counter" not in e], sort_keys=True)
        rules.append((r["handle"], r.get("comment", ""), exprs, ctr.get("bytes", 0),
                      ctr.get("packets", 0)))
    return rules


def rules():
    """The rules without their counters, which background traffic (neighbour discovery)
    may move at any time."""
    return [r[:3] for r in listing()]


def comments():
    return sorted(r[1] for r in listing())


def four(tap):
    return ["%s-transit-%s" % (tap, k) for k in ("in", "in-v6", "out", "out-v6")]


RUN_DIR = tempfile.mkdtemp(prefix="rules-run-")


class Tool:
    def __init__(self, path, uri):
        self.path = path
        self.env = dict(os.environ, LIBVIRT_DEFAULT_URI=uri)

    def __call__(self, *args, stdin=None, timeout=120):
        # The lock and records of this test, not the host's.
        run_dir = ["-run-dir", RUN_DIR] if self.path != "ip" else []
        p = subprocess.run([self.path, *run_dir, *args], capture_output=True, text=True,
                           env=self.env, input=stdin, timeout=timeout)
        return p.returncode, p.stdout, p.stderr


# ---------------------------------------------------------------- inside nshost

def ping_internet(guest, count=3):
    sh("ip", "netns", "exec", guest, "ping", "-q", "-c", str(count), "-i", "0.2", "-W", "2",
       "198.51.100.254")
    sh("ip", "netns", "exec", guest, "ping", "-6", "-q", "-c", str(count), "-i", "0.2", "-W",
       "2", "2001:db8::fe")


def daemon_transit_taps(daemon, env):
    """The taps of the daemon's transit families in one real scrape."""
    port = free_port()
    proc = subprocess.Popen([daemon, "-listen", "127.0.0.1:%d" % port], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        body = wait_for("a scrape", lambda: http_get("http://127.0.0.1:%d/metrics" % port,
                                                     timeout=5)[2].decode(), timeout=10)
        taps = {}
        for line in (body or "").splitlines():
            m = re.match(r'vux_vm_transit_bytes_total\{(.*)\} (\S+)$', line)
            if m:
                labels = dict(re.findall(r'(\w+)="([^"]*)"', m.group(1)))
                taps.setdefault(labels.get("tap", ""), set()).add(
                    (labels.get("direction"), labels.get("protocol")))
        return taps, body or ""
    finally:
        proc.kill()
        proc.wait()


def inside(tool_path, daemon):
    work = tempfile.mkdtemp()
    node = os.path.join(work, "node.xml")
    # Taps 0-3 come from nshost (0 and 1 with guests sending real traffic, uplink0 on the
    # bridge leading to the "internet" side). A domain name with a quote, blanks and a
    # leading "--", a tap name that is nft syntax, a non-tap.
    domains = [("vm-0000", ["tap0000-0"]),
                ("--vm 'one'; list", ["tap0001-0", "vnet1"]),
                ("vm-0002", ["tap0002-0", "tap0003-0", 'tap"}x-0'])]
    with open(node, "w") as f:
        f.write(domain_xml(domains))
    tool = Tool(tool_path, "test://" + node)
    taps = ["tap0000-0", "tap0001-0", "tap0002-0", "tap0003-0"]
    want = sorted(c for t in taps for c in four(t))

    # From an empty rule set: no table at all.
    sh("nft", "delete", "table", "bridge", "vux_accounting")
    rc, out, err = tool("-uplink", "uplink0", "sync")
    check(rc == 0, "sync from empty exits 0 (%d: %s)" % (rc, err))
    check(comments() == want, "sync from empty makes four rules per tap")
    check(out.count("added ") == 16 and "16 added, 0 deleted, 0 kept" in out,
          "sync prints what it added: " + out.splitlines()[-1])
    check('refused tap "tap\\"}x-0" of VM "vm-0002"' in err,
          "a tap name holding nft syntax is refused with a line naming it")
    rule0 = next(r for r in listing() if r[1] == "tap0000-0-transit-out")
    check('"iifname"' in rule0[2] and '"uplink0"' in rule0[2] and '"daddr"' not in rule0[2],
          "an out rule counts tap to uplink, whatever the destination address")
    in0 = next(r for r in listing() if r[1] == "tap0000-0-transit-in-v6")
    check('"daddr"' in in0[2] and '"%s"' % nshost.mac_of("tap0000-0") in in0[2],
          "an in rule matches the NIC's MAC address from virsh as the destination")

    # A second sync changes nothing: same handles, same rules.
    before = listing()
    rc, out, _ = tool("-uplink", "uplink0", "sync")
    check(rc == 0 and out.startswith("no change: 0 added, 0 deleted, 16 kept"),
          "second sync changes nothing: " + out.strip())
    check([r[:3] for r in listing()] == [r[:3] for r in before], "rule handles stay the same")

    # The exporter's transit families show every tap in both directions and versions.
    env = dict(tool.env)
    seen, body = daemon_transit_taps(daemon, env)
    check(all(len(seen.get(t, ())) == 4 for t in taps) and len(seen) == 4,
          "the exporter's transit families show every tap: %s" % sorted(seen))

    # Real traffic, then a partial, stale and foreign rule set.
    ping_internet("nshost-vm1")
    counted = {r[1]: r for r in listing()}
    out_v4 = counted["tap0000-0-transit-out"]
    check(out_v4[3] > 0 and counted["tap0000-0-transit-in-v6"][3] > 0,
          "the first guest's traffic to the internet is counted (%d bytes out)" % out_v4[3])
    missing = counted["tap0001-0-transit-in"][0]
    sh("nft", "delete", "rule", *TABLE, "handle", str(missing))
    foreign = [
        'add rule bridge vux_accounting forward iifname "tapgone-0" meta protocol ip counter '
        'comment "tapgone-0-transit-out"',  # an operator's rule for a gone tap
        'add rule bridge vux_accounting forward iifname "tap0002-0" ip daddr 10.0.0.0/8 counter '
        'comment "tap0002-0-private"',
        'add rule bridge vux_accounting forward oifname "uplink0" counter',
        # The documented hand-written shape, a set of taps, another uplink: all for taps no
        # running VM has, and none of them the tool's.
        'add rule bridge vux_accounting forward iifname "tapgone2-0" oifname "uplink0" '
        'meta protocol ip counter comment "tapgone2-0-transit-out"',
        'add rule bridge vux_accounting forward meta protocol ip iifname { "tapgone3-0", '
        '"tapgone4-0" } oifname "uplink0" counter comment "tapgone3-0-transit-out"',
        'add rule bridge vux_accounting forward meta protocol ip iifname "tapgone5-0" '
        'oifname "uplink9" counter comment "tapgone5-0-transit-out"',
    ]
    # The tool's own rules (meta protocol first) of a gone tap.
    stale = ['add rule bridge vux_accounting forward meta protocol ip6 iifname "tapgone-0" '
             'oifname "uplink0" counter comment "tapgone-0-transit-out-v6"',
             'add rule bridge vux_accounting forward meta protocol ip iifname "uplink0" '
             'oifname "tapgone-0" counter comment "tapgone-0-transit-in"']
    sh("nft", "-f", "-", input="\n".join(foreign + stale) + "\n")
    foreign_comments = ("tapgone-0-transit-out", "tap0002-0-private", "", "tapgone2-0-transit-out",
                        "tapgone3-0-transit-out", "tapgone5-0-transit-out")
    foreign_before = [r[:3] for r in listing() if r[1] in foreign_comments]
    ping_internet("nshost-vm1", 2)
    kept_before = {r[1]: r for r in listing()}
    rc, out, err = tool("-uplink", "uplink0", "sync")
    check(rc == 0, "sync from partial, stale and foreign rules exits 0 (%s)" % err)
    after = {r[1]: r for r in listing()}
    check("added tap0001-0-transit-in" in out and "1 added, 2 deleted, 15 kept" in out,
          "sync adds the missing rule and deletes the two stale ones: " + out.strip())
    check("tapgone-0-transit-out-v6" not in after and "tapgone-0-transit-in" not in after,
          "stale rules of a gone tap are deleted")
    check([r[:3] for r in listing() if r[1] in foreign_comments] == foreign_before
          and len(foreign_before) == 6,
          "foreign rules survive untouched (hand-written, set-based, another uplink's)")
    k = "tap0000-0-transit-out"
    check(after[k][0] == kept_before[k][0] and after[k][3] >= kept_before[k][3] > out_v4[3],
          "a kept rule keeps its handle and counter (%d -> %d bytes)"
          % (kept_before[k][3], after[k][3]))

    cases = [
        ("bad_handles", lambda: run_bad_handles(tool, work)),
        ("flood", lambda: run_flood(tool)),
        ("other_address", lambda: run_other_address(tool)),
        ("previous_shape", lambda: run_previous_shape(tool)),
        ("lost_domain", lambda: run_lost_domain(tool, work)),
        ("check_cases", lambda: run_check_cases(tool)),
        ("listings", lambda: run_listings(tool, work)),
        ("hook_cases", lambda: run_hook_cases(tool, tool_path, work)),
        ("hook_decisions", lambda: run_hook_decisions(tool_path, work)),
        ("hook_input_bounds", lambda: run_hook_input_bounds(tool_path, work)),
        ("crowd", lambda: run_crowd(tool, tool_path, work)),
        ("run_dir", lambda: run_run_dir(tool, tool_path, work)),
        ("late_stop", lambda: run_late_stop(tool, tool_path, work)),
        ("killed_apply", lambda: run_killed_apply(tool, tool_path, work)),
        ("listing_cap", lambda: run_listing_cap(tool, work)),
        ("failed_transaction", lambda: run_failed_transaction(tool_path, work)),
        ("many_batches", lambda: run_many_batches(tool_path, work)),
    ]
    # VUX_TRANSIT_CASES="a b" runs only those (while working on them).
    only = os.environ.get("VUX_TRANSIT_CASES", "").split()
    for name, case in cases:
        if not only or name in only:
            case()


def run_flood(tool):
    """A unicast frame from the internet for a MAC the bridge has not learnt (its guest
    silent longer than the ageing time) goes out of every port: it is transit of the VM it
    was sent to alone, not of the bystander next to it. The second guest is made such a
    target: its fdb entry deleted, and frames sent to its MAC for an IP address it does not
    have, which it drops without a word."""
    reset_clean(tool)
    target, bystander = "tap0001-0", "tap0000-0"
    mac = nshost.mac_of(target)
    # Where the bridge delivers the frames, counted in a table of the test's own.
    sh("nft", "-f", "-", input="add table bridge probe\n"
       "add chain bridge probe forward { type filter hook forward priority 0; policy accept; }\n"
       'add rule bridge probe forward iifname "uplink0" oifname "%s" ip daddr 198.51.100.77 '
       "counter\n" % bystander)
    inet = ["ip", "netns", "exec", "nshost-inet"]
    sh(*inet, "ip", "neigh", "replace", "198.51.100.77", "lladdr", mac, "dev", "eth0",
       "nud", "permanent")
    before = {r[1]: r for r in listing()}
    # Forgotten before each frame: whatever the guest may say now and then teaches the
    # bridge its address again.
    for _ in range(20):
        sh("bridge", "fdb", "del", mac, "dev", target, "master", ok=False)
        sh(*inet, "ping", "-q", "-c", "1", "-W", "0.1", "198.51.100.77", ok=False)
    after = {r[1]: r for r in listing()}
    probe = sh("nft", "-j", "list", "chain", "bridge", "probe", "forward").stdout
    flooded = next((e["counter"]["packets"] for el in json.loads(probe)["nftables"]
                    if "rule" in el for e in el["rule"]["expr"] if "counter" in e), 0)
    sh("nft", "delete", "table", "bridge", "probe")
    sh(*inet, "ip", "neigh", "del", "198.51.100.77", "dev", "eth0", ok=False)
    delta = lambda tap: (after[tap + "-transit-in"][4] - before[tap + "-transit-in"][4])
    check(flooded > 0, "the bridge floods the frames to the bystander's port too (%d of 20)"
          % flooded)
    check(delta(target) >= 20 and delta(bystander) == 0,
          "a flooded frame is transit of the VM it was sent to only (%d packets) and of no "
          "bystander (%d)" % (delta(target), delta(bystander)))


def run_other_address(tool):
    """A guest that receives under an address other than its NIC's (here a macvlan with a
    MAC address of its own, as a container or a VRRP virtual MAC would) is not billed
    transit "in" for it: the in-rules match the NIC's address. Its tap still carries it."""
    reset_clean(tool)
    guest = ["ip", "netns", "exec", "nshost-vm1"]
    inet = ["ip", "netns", "exec", "nshost-inet"]
    other, addr = "02:00:00:00:00:77", "198.51.100.200"
    sh(*guest, "ip", "link", "add", "mv0", "link", "eth0", "address", other, "type", "macvlan",
       "mode", "bridge")
    try:
        # Only mv0 answers ARP for its address, with its own MAC address.
        sh(*guest, "sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=1")
        sh(*guest, "ip", "addr", "add", addr + "/32", "dev", "mv0")
        sh(*guest, "ip", "link", "set", "mv0", "up")
        sent = "/sys/class/net/tap0000-0/statistics/tx_packets"  # towards the guest
        before = {r[1]: r for r in listing()}
        with open(sent) as f:
            tx0 = int(f.read())
        got = sh(*inet, "ping", "-q", "-c", "10", "-i", "0.2", "-W", "2", addr, ok=False).stdout
        after = {r[1]: r for r in listing()}
        with open(sent) as f:
            tx = int(f.read()) - tx0
        neigh = sh(*inet, "ip", "neigh", "show", addr).stdout
        received = int(re.search(r"(\d+) received", got).group(1)) if "received" in got else 0
        delta = after["tap0000-0-transit-in"][4] - before["tap0000-0-transit-in"][4]
        check(received == 10 and other in neigh and delta == 0 and tx >= 10,
              "10 pings the guest received under another MAC address (%s) are no transit "
              "\"in\" of its VM (%d packets counted), though its tap carried them (%d)"
              % (neigh.strip(), delta, tx))
    finally:
        sh(*guest, "ip", "link", "del", "mv0", ok=False)
        sh(*guest, "sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=0", ok=False)
        sh(*inet, "ip", "neigh", "del", addr, "dev", "eth0", ok=False)


def run_previous_shape(tool):
    """In-rules as the previous version made them (no MAC address) are the tool's: check
    names them, sync replaces them and nothing else."""
    reset_clean(tool)
    old = handle_of("tap0000-0-transit-in")
    sh("nft", "replace", "rule", *TABLE, "handle", str(old), "meta", "protocol", "ip",
       "iifname", "uplink0", "oifname", "tap0000-0", "counter", "comment",
       '"tap0000-0-transit-in"')
    rc, out, _ = tool("-uplink", "uplink0", "check")
    check(rc == 1 and "wrong-mac: rule handle %d tap0000-0-transit-in matches no ether daddr"
          % old in out, "check names an in-rule of the previous shape: %s" % out.strip()[-200:])
    others = [r for r in rules() if r[0] != old]
    rc, out, _ = tool("-uplink", "uplink0", "sync")
    check(rc == 0 and "deleted tap0000-0-transit-in (handle %d): not the rule wanted (it matches "
          "no MAC address)" % old in out and "1 added, 1 deleted, 15 kept" in out
          and all(r in rules() for r in others),
          "sync replaces it and keeps the rest: %s" % out.strip()[-200:])


GONE = "00000000-0000-4000-8000-00000000dead"  # a UUID no domain has


def run_lost_domain(tool, work):
    """A domain that stops between the listing and its interface table (shown by asking
    the real virsh for a domain that does not exist) loses no rules in that sync."""
    fakebin = os.path.join(work, "lostbin")
    os.makedirs(fakebin, exist_ok=True)
    real = sh("sh", "-c", "command -v virsh").stdout.strip()
    with open(os.path.join(fakebin, "virsh"), "w") as f:
        f.write("#!/bin/bash\nexec %s \"${@//\'%s\'/\'%s\'}\"\n"
                % (real, nshost.domain_uuid("vm-0002"), GONE))
    os.chmod(os.path.join(fakebin, "virsh"), 0o755)
    lost = Tool(tool.path, tool.env["LIBVIRT_DEFAULT_URI"])
    lost.env["PATH"] = fakebin + ":" + os.environ["PATH"]
    before = rules()
    rc, out, err = lost("-uplink", "uplink0", "sync")
    # The rest is done, but the timer must not take it for success: exit 1, naming the VM.
    check(rc == 1 and rules() == before and 'virsh domiflist "vm-0002" failed' in err
          and "no rule of an unseen tap is deleted" in err and GONE in err
          and 'sync incomplete: the interfaces of 1 VM could not be read: "vm-0002"' in err,
          "a domain whose table cannot be read keeps its rules, and sync exits 1 naming it "
          "(%d): %s" % (rc, err.strip()))
    # check cannot judge that VM either: a finding naming it, exit 1, its rules not stale.
    rc, out, err = lost("-uplink", "uplink0", "check")
    check(rc == 1 and 'unread: the interfaces of VM "vm-0002" could not be read' in out
          and "stale: rule" not in out and "1 unread" in out,
          "check says the VM is unread and exits 1, never 'no findings' (%d): %s"
          % (rc, (out + err).strip()[-400:]))


def run_listings(tool, work):
    """Listings that would bill the wrong VM: a UUID listed twice (a domain name holding a
    line feed, another domain's UUID and a blank) is taken for neither name; a tap or a MAC
    address under two VMs is a finding of check."""
    reset_clean(tool)

    def node(name, domains, edit=lambda x: x):
        path = os.path.join(work, name)
        with open(path, "w") as f:
            f.write(edit(domain_xml(domains)))
        return Tool(tool.path, "test://" + path)

    victim = nshost.domain_uuid("vm-0000")
    twice = node("twice.xml", [("vm-0000", ["tap0000-0"]),
                               ("x\n%s vm-fake" % victim, ["tap0001-0"]),
                               ("vm-0002", ["tap0002-0", "tap0003-0"])])
    before = rules()
    rc, out, err = twice("-uplink", "uplink0", "sync")
    check(rc == 1 and rules() == before and "vm-fake" not in out
          and 'virsh lists domain UUID %s 2 times, as "vm-0000", "vm-fake": taken for none '
              'of them' % victim in err
          and 'could not be read: "vm-0000", "vm-fake"' in err,
          "a UUID listed twice is taken for neither name; its rules stay and sync exits 1 "
          "(%d): %s" % (rc, (out + err).strip()[-400:]))
    rc, out, err = twice("-uplink", "uplink0", "check")
    check("vm-fake" not in out.replace('"vm-fake" could not be read', "")
          and "UUID %s 2 times" % victim in err,
          "check takes it for neither name either: %s" % out.strip()[-300:])
    # The victim's rules are not stale: the finding says its interfaces were not read.
    check(rc == 1 and 'unread: the interfaces of VM "vm-0000" could not be read' in out
          and "tap0000-0 is gone" not in out and "stale: rule" not in out,
          "check names the victim VM unread, not its rules stale (%d): %s"
          % (rc, out.strip()[-400:]))

    cases = [
        ("a tap under two VMs", [("vm-0000", ["tap0000-0"]), ("vm-0001", ["tap0000-0"])],
         lambda x: x, ["shared-tap"],
         'shared-tap: tap tap0000-0 is listed under VMs "vm-0000" and "vm-0001"; its transit '
         'is billed to "vm-0000" alone'),
        ("one MAC address for two VMs", [("vm-0000", ["tap0000-0"]), ("vm-0001", ["tap0001-0"])],
         lambda x: x.replace(nshost.mac_of("tap0001-0"), nshost.mac_of("tap0000-0")),
         ["shared-mac", "wrong-mac", "wrong-mac"],
         'shared-mac: tap tap0000-0 of VM "vm-0000" and tap tap0001-0 of VM "vm-0001" have the '
         'same MAC address %s' % nshost.mac_of("tap0000-0")),
    ]
    for what, domains, edit, kinds, line in cases:
        rc, out, _ = node("shared.xml", domains, edit)("-uplink", "uplink0", "check")
        got = [l.split(":")[0] for l in out.strip().splitlines()[:-1]]
        check(rc == 1 and [k for k in got if k != "stale"] == kinds and line in out,
              "check reports %s: %s" % (what, out.strip()[-400:]))


MANGLER = """#!/usr/bin/python3
# nft, but its JSON listing gives rule %(comment)r the handle %(mode)s.
import json, os, subprocess, sys
real = %(real)r
if "list" not in sys.argv:
    os.execv(real, [real] + sys.argv[1:])
p = subprocess.run([real] + sys.argv[1:], capture_output=True, text=True)
sys.stderr.write(p.stderr)
if p.returncode != 0:
    sys.exit(p.returncode)
doc = json.loads(p.stdout)
for el in doc["nftables"]:
    r = el.get("rule")
    if r is not None and r.get("comment") == %(comment)r:
        if %(mode)r == "missing":
            del r["handle"]
        else:
            r["handle"] = "@@handle@@"
        break
sys.stdout.write(json.dumps(doc).replace('"@@handle@@"', %(mode)r))
"""


def run_bad_handles(tool, work):
    """nft reads "delete rule ... handle 0" as every rule of the chain. A rule of the
    tool's whose handle the listing does not give as a whole number from 1 up is never
    deleted, whatever it is; the rest of the chain, hand-written rules included, stays."""
    real = sh("sh", "-c", "command -v nft").stdout.strip()
    q = " ".join(TABLE)
    gone = ['add rule %s meta protocol ip6 iifname "tapgone-0" oifname "uplink0" counter '
            'comment "tapgone-0-transit-out-v6"' % q,
            'add rule %s iifname "tapgone2-0" oifname "uplink0" meta protocol ip counter '
            'comment "tapgone2-0-transit-out"' % q,  # hand-written
            'add rule %s oifname "uplink0" counter' % q]  # hand-written, no comment
    for mode in ("missing", "0", "-3", "2.5", '"7"', "null", "18446744073709551616"):
        reset_clean(tool)
        sh("nft", "-f", "-", input="\n".join(gone) + "\n")
        path = fake_bin(work, "mangled-nft", {})
        with open(os.path.join(path, "nft"), "w") as f:
            f.write(MANGLER % {"real": real, "comment": "tapgone-0-transit-out-v6",
                               "mode": mode})
        os.chmod(os.path.join(path, "nft"), 0o755)
        mangled = Tool(tool.path, tool.env["LIBVIRT_DEFAULT_URI"])
        mangled.env["PATH"] = path + ":" + os.environ["PATH"]
        before = comments()
        rc, out, err = mangled("-uplink", "uplink0", "sync")
        after = comments()
        # Before, this sync ran "delete rule ... handle 0" alone, and nft deleted all.
        check(rc == 0 and len(before) == 19 and after == before
              and "left tapgone-0-transit-out-v6 alone: tap tapgone-0 is gone, but the listing "
                  "gives it no valid handle, so it cannot be deleted" in err
              and "0 added, 0 deleted" in out,
              "a rule listed with handle %s is not deleted, and every other rule, hand-written "
              "ones included, stays (%d of %d rules left): %s"
              % (mode, len(after), len(before), (out + err).strip()[-300:]))
        # A stale rule with a handle beside it is still deleted, and only it.
        sh("nft", "add", "rule", *TABLE, "meta", "protocol", "ip", "iifname", "uplink0",
           "oifname", "tapgone-0", "counter", "comment", '"tapgone-0-transit-in"')
        rc, out, err = mangled("-uplink", "uplink0", "sync")
        check(rc == 0 and comments() == before and "0 added, 1 deleted" in out,
              "beside it, a stale rule with a valid handle is deleted alone: %s" % out.strip())


def reset_clean(tool):
    sh("nft", "delete", "table", "bridge", "vux_accounting", ok=False)
    tool("-uplink", "uplink0", "sync")


def handle_of(comment):
    return next(r[0] for r in listing() if r[1] == comment)


def run_check_cases(tool):
    reset_clean(tool)
    rc, out, err = tool("-uplink", "uplink0", "check")
    # The refused tap of vm-0002 is a finding of its own; only it may show.
    lines = out.strip().splitlines()
    # So is the non-tap of "--vm 'one'; list" (the test driver names it testnet0).
    check(rc == 1 and len(lines) == 3 and lines[0].startswith("bad-name: ")
          and lines[1].startswith("uncounted: VM \"--vm 'one'; list\" has interface ")
          and lines[2] == "2 findings: 1 bad-name, 1 uncounted (5 taps, 16 rules)",
          "check on a clean chain reports only the refused tap name and the non-tap: %r" % out)
    q = " ".join(TABLE)
    cases = [
        ("missing", lambda: "delete rule %s handle %d" % (q, handle_of("tap0002-0-transit-out"))),
        ("stale", lambda: 'add rule %s iifname "tap0009-0" oifname "uplink0" meta protocol ip '
                          'counter comment "tap0009-0-transit-out"' % q),
        ("duplicate", lambda: 'add rule %s iifname "uplink0" oifname "tap0000-0" meta protocol '
                              'ip counter comment "tap0000-0-transit-in"' % q),
        ("near-miss", lambda: 'add rule %s counter comment "tap0000-0-transit-in-v4"' % q),
        ("near-miss", lambda: 'add rule %s counter comment "tap0000-0-transit-in "' % q),
        ("wrong-direction", lambda: "replace rule %s handle %d iifname \"uplink0\" oifname "
                                    "\"tap0003-0\" meta protocol ip counter comment "
                                    "\"tap0003-0-transit-out\""
                                    % (q, handle_of("tap0003-0-transit-out"))),
        # Rules whose comment the exporter reads but whose matches count more, or another
        # VM's traffic, whoever wrote them.
        (["not-transit", "wrong-protocol"],
         lambda: 'replace rule %s handle %d iifname "tap0002-0" counter comment '
                 '"tap0002-0-transit-out"' % (q, handle_of("tap0002-0-transit-out"))),
        ("not-transit",
         lambda: 'replace rule %s handle %d meta protocol ip iifname "tap0002-0" oifname '
                 '"tap0003-0" counter comment "tap0002-0-transit-out"'
                 % (q, handle_of("tap0002-0-transit-out"))),
        ("wrong-tap",
         lambda: 'replace rule %s handle %d meta protocol ip iifname { "tap0002-0", "tap0003-0" } '
                 'oifname "uplink0" counter comment "tap0002-0-transit-out"'
                 % (q, handle_of("tap0002-0-transit-out"))),
        ("wrong-tap",
         lambda: 'add set bridge vux_accounting vmtaps { type ifname; elements = { "tap0003-0" } }'
                 '\nreplace rule %s handle %d meta protocol ip iifname @vmtaps oifname "uplink0" '
                 'counter comment "tap0002-0-transit-out"'
                 % (q, handle_of("tap0002-0-transit-out"))),
        ("unreadable",
         lambda: 'replace rule %s handle %d iifname "tap0002-0" oifname "uplink0" meta protocol '
                 'ip ip daddr != 10.0.0.0/8 counter comment "tap0002-0-transit-out"'
                 % (q, handle_of("tap0002-0-transit-out"))),
    ]
    for kind, change in cases:
        want = kind if isinstance(kind, list) else [kind]
        reset_clean(tool)
        sh("nft", "-f", "-", input=change() + "\n")
        rc, out, _ = tool("-uplink", "uplink0", "check")
        kinds = [l.split(":")[0] for l in out.strip().splitlines()[:-1] if ":" in l]
        rest = [k for k in kinds if k not in ("bad-name", "uncounted")]
        check(rc == 1 and rest == want, "check finds %s: %s" % (want, out.strip()[-300:]))
        rc, out, _ = tool("-json", "check")
        doc = json.loads(out)
        check(rc == 1 and want[0] in [f["kind"] for f in doc["findings"]],
              "check -json finds %s" % want[0])
    # A clean chain whose taps all fit: exit 0.
    reset_clean(tool)
    clean = Tool(tool.path, tool.env["LIBVIRT_DEFAULT_URI"].replace("node.xml", "clean.xml"))
    with open(clean.env["LIBVIRT_DEFAULT_URI"][len("test://"):], "w") as f:
        f.write(domain_xml([("vm-0000", ["tap0000-0"]),
                            ("--vm 'one'; list", ["tap0001-0"]),
                            ("vm-0002", ["tap0002-0", "tap0003-0"])]))
    rc, out, _ = clean("-uplink", "uplink0", "check")
    check(rc == 0 and out.strip() == "no findings (4 taps, 16 rules)",
          "check on a clean chain exits 0: %r" % out.strip())


def hook_xml(name, devs, macs=None):
    """A live domain XML; each NIC's MAC address nshost's unless `macs` names another."""
    macs = macs or {}
    return ("<domain type='kvm' id='7'>\n  <name>%s</name>\n  <devices>\n" % xml_escape(name)
            + "".join("    <interface type='bridge'><mac address='%s'/><source bridge='br0'/>"
                      "<target dev='%s'/><model type='virtio'/></interface>\n"
                      % (xml_escape(macs.get(d, nshost.mac_of(d))), d) for d in devs)
            + "  </devices>\n</domain>\n")


def hook_script(work, name, program, defaults):
    """The installed hook script, pointed at `program` and a settings file of its own."""
    with open(os.path.join(HERE, "..", "vux-transit-rules.hook.in")) as f:
        script = f.read().replace("@VUX_TRANSIT_RULES_BIN@", program)
    hook = os.path.join(work, name)
    with open(hook, "w") as f:
        f.write(script.replace("/etc/default/vux-transit-rules", defaults))
    os.chmod(hook, 0o755)
    return hook


def settings(work, name, opts):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        if opts is not None:
            f.write('# as shipped, or configured\nVUX_TRANSIT_RULES_OPTS="%s"\n' % opts)
    return path


def fake_bin(work, name, programs):
    """A directory of scripted programs, put first on PATH."""
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    for prog, body in programs.items():
        with open(os.path.join(d, prog), "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(os.path.join(d, prog), 0o755)
    return d


def wait_applied(run_dir, timeout=30):
    """Until the background run is over: the lock free and no record left (a run lets go
    of the lock for a moment before it looks for new records)."""
    lock = os.path.join(run_dir, "lock")
    deadline = time.monotonic() + timeout
    while os.path.exists(lock) and time.monotonic() < deadline:
        sh("flock", "-w", str(timeout), lock, "true")
        if not any(n.endswith(".intent") for n in os.listdir(run_dir)):
            return
        time.sleep(0.05)


def wait_lock_free(run_dir, timeout=30):
    """Until no background run holds the lock (records may stay: it could not apply them)."""
    lock = os.path.join(run_dir, "lock")
    if os.path.exists(lock):
        sh("flock", "-w", str(timeout), lock, "true")


def log_of(run_dir):
    try:
        with open(os.path.join(run_dir, "log")) as f:
            return f.read()
    except OSError:
        return ""


def run_hook(hook, args, xml, env, stdin_open=False):
    t0 = time.monotonic()
    p = subprocess.Popen([hook, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env)
    if stdin_open:  # a writer that never finishes: the hook must not wait for it
        p.stdin.write(xml)
        p.stdin.flush()
        out, err = p.stdout.read(), p.stderr.read()
        p.wait(timeout=60)
        p.stdin.close()
    else:
        out, err = p.communicate(xml, timeout=60)
    return p.returncode, out, err, time.monotonic() - t0


OPS = ["prepare", "start", "started", "reconnect", "attach", "stopped", "release", "migrate",
       "restore", "unknown-op"]
ACTING = {"started", "reconnect", "attach", "stopped"}


def run_hook_decisions(tool_path, work):
    """Every operation under every condition: status 0, nothing on standard output (libvirt
    reads it as a new XML for some operations), one clear line when it acted or could not,
    and within a bound, whatever nft does."""
    reset = lambda: sh("nft", "delete", "table", "bridge", "vux_accounting", ok=False)
    no_nft = fake_bin(work, "no-nft", {})
    path_without_nft = no_nft + ":/usr/bin:/bin"
    hanging = fake_bin(work, "hanging-nft", {"nft": "exec sleep 30"})
    virsh_trap = fake_bin(work, "virsh-trap",
                          {"virsh": "echo virsh called >> %s/virsh-called; exit 1" % work})
    base_path = virsh_trap + ":" + os.environ["PATH"]
    xml = hook_xml("web-5", ["tap0005-0"])
    conditions = [
        # name, settings (None: no file), program, PATH, stderr wanted of an acting op
        # (None: nothing, as the change is applied in the background)
        ("configured", "-uplink uplink0", tool_path, base_path, None),
        ("unconfigured", "", tool_path, base_path,
         r"not configured \(no -uplink in VUX_TRANSIT_RULES_OPTS of /etc/default/"
         r"vux-transit-rules\); no rule touched$"),
        ("no settings file", None, tool_path, base_path, r"not configured"),
        # The settings file is read, never run: what else it holds does nothing.
        ("settings file with commands", "-uplink uplink0\"\nexit 3\nsleep 100\nif then fi",
         tool_path, base_path, None),
        ("nft missing", "-uplink uplink0", tool_path, path_without_nft,
         r'exec: "nft": executable file not found in \$PATH; the change stays recorded in '
         r".*/run-nft-missing for a later run$"),
        # The background run finds nft hung; the next hook says so.
        ("nft hanging", "-uplink uplink0", tool_path, hanging + ":" + base_path,
         r"the last run applying recorded changes failed: nft did not answer in time \(see "
         r".*/run-nft-hanging/log\); this change is recorded and tried again$"),
        ("program gone", "-uplink uplink0", os.path.join(work, "removed", "vux-transit-rules"),
         base_path, r"vux-transit-rules hook: .*/removed/vux-transit-rules is not installed; "
                    r"no rule touched$"),
    ]
    for cname, opts, program, path, wanted in conditions:
        run_dir = os.path.join(work, "run-" + cname.replace(" ", "-"))
        if opts is not None and "-uplink" in opts:
            opts = opts.replace("-uplink uplink0", "-uplink uplink0 -run-dir " + run_dir, 1)
        defaults = settings(work, "defaults-" + cname.replace(" ", "-"), opts)
        if opts is None:
            os.unlink(defaults)
        hook = hook_script(work, "hook-" + cname.replace(" ", "-"), program, defaults)
        env = dict(os.environ, PATH=path)
        first_acting = True
        for op in OPS:
            reset()
            rc, out, err, took = run_hook(hook, ["web-5", op, "begin", "-"], xml, env)
            wait_lock_free(run_dir, 60)
            what = "hook %s under %s" % (op, cname)
            lines = err.strip().splitlines()
            check(rc == 0 and out == "" and took < 8, "%s exits 0 at once, silent on stdout "
                  "(%d, %.1fs, %r)" % (what, rc, took, out[:80]))
            if op not in ACTING:
                check(err == "", "%s returns before reading anything: %r" % (what, err[:200]))
                continue
            if wanted is None:
                want = four("tap0005-0") if op != "stopped" else []
                check(err == "" and comments() == want, "%s: the domain's rules %s: %r" % (
                    what, "are in place" if want else "stay absent", err))
                continue
            if cname == "nft hanging" and first_acting:
                check(err == "" and "timed out" in log_of(run_dir),
                      "%s: the background run logs the hung nft: %r" % (what, err))
                first_acting = False
                continue
            check(len(lines) == 1 and re.search(wanted, lines[0]) is not None,
                  "%s says why in one line: %r" % (what, err.strip()[:300]))
    check(not os.path.exists(os.path.join(work, "virsh-called")), "the hook never ran virsh")
    reset()


def run_hook_input_bounds(tool_path, work):
    """A silent, endless or hostile standard input: status 0, a line, no rule touched."""
    run_dir = os.path.join(work, "run-input")
    hook = hook_script(work, "hook-input", tool_path,
                       settings(work, "defaults-input", "-uplink uplink0 -run-dir " + run_dir))
    env = dict(os.environ)
    laughs = "<?xml version='1.0'?>\n<!DOCTYPE domain [\n<!ENTITY a0 'tap0006-0'>\n"
    for i in range(1, 30):
        laughs += "<!ENTITY a%d '%s'>\n" % (i, ("&a%d;" % (i - 1)) * 10)
    laughs += "]>\n<domain><name>&a29;</name><devices/></domain>\n"
    sh("nft", "delete", "table", "bridge", "vux_accounting", ok=False)
    cases = [
        ("a silent standard input", hook_xml("web-6", ["tap0006-0"]), True,
         "no whole domain XML on standard input within 3000 ms"),
        ("a DTD declaring nested entities", laughs, False, "document type declaration"),
        ("an endless XML", "<domain><name>x</name><devices>" + "<x/>" * (1 << 20), False,
         "the domain XML is larger than"),
        ("malformed XML", "<domain><name>x</name><devices><interface><target dev='tap0009-0'/>"
                          "</devices></domain>", False, "cannot read the domain XML"),
        ("no XML", "", False, "cannot read the domain XML"),
    ]
    for what, xml, keep_open, wanted in cases:
        rc, out, err, took = run_hook(hook, ["web-6", "started", "begin", "-"], xml, env,
                                      stdin_open=keep_open)
        check(rc == 0 and out == "" and took < 8 and wanted in err
              and len(err.strip().splitlines()) == 1 and comments() == [],
              "hook given %s: status 0 in %.1fs, one line, no rule touched: %r"
              % (what, took, err.strip()[:200]))


def only_uncounted_vnet3(err):
    """The hook of web-7 says, and says only, that its vnet3 is not counted."""
    lines = err.splitlines()
    return len(lines) == 1 and lines[0].split(" ", 2)[2].startswith(
        'hook "web-7" started: VM "web-7" has interface "vnet3", which the exporter does not '
        'count')


def run_hook_cases(tool, tool_path, work):
    reset_clean(tool)
    # The installed hook script, pointed at this build and a defaults file of its own.
    run_dir = os.path.join(work, "run")
    defaults = settings(work, "defaults", "-uplink uplink0 -run-dir " + run_dir)
    hook = hook_script(work, "vux-transit-rules", tool_path, defaults)
    # The hook must never call virsh: a virsh that fails loudly comes first on its PATH.
    fakebin = fake_bin(work, "fakebin",
                       {"virsh": "echo virsh called >> %s/virsh-called\nexit 1" % work})
    env = dict(os.environ, PATH=fakebin + ":" + os.environ["PATH"])

    def run(args, xml):
        rc, _, err, took = run_hook(hook, args, xml, env)
        wait_applied(run_dir)
        return rc, err, took

    xml = hook_xml("web-7", ["tap0007-0", "vnet3", "tap0008-0"])
    for op in ("prepare", "start"):
        rc, err, _ = run(["web-7", op, "begin", "-"], xml)
        check(rc == 0 and err == "", "hook ignores %s" % op)
    rc, err, took = run(["web-7", "started", "begin", "-"], xml)
    have = comments()
    check(rc == 0 and only_uncounted_vnet3(err)
          and all(c in have for c in four("tap0007-0") + four("tap0008-0")),
          "hook started adds the domain's rules (%.2fs): %r" % (took, err))
    log = log_of(run_dir)
    check(log.count("added ") == 8 and re.match(r"^\d{4}/\d\d/\d\d ", log) is not None,
          "the background run logs each change: %r" % log[:300])
    check(len(have) == 24, "hook started leaves the other domains' rules")
    in7 = next(r for r in listing() if r[1] == "tap0007-0-transit-in")
    check('"%s"' % nshost.mac_of("tap0007-0") in in7[2],
          "the hook's in-rules match the MAC address of the domain XML")
    before = rules()
    rc, err, _ = run(["web-7", "started", "begin", "-"], xml)
    check(rc == 0 and rules() == before and only_uncounted_vnet3(err),
          "hook started again changes nothing and says only what it cannot count: %r" % err)
    rc, err, _ = run(["web-7", "stopped", "end", "-"], xml)
    check(rc == 0 and comments() == sorted(c for t in ["tap0000-0", "tap0001-0", "tap0002-0",
                                                       "tap0003-0"] for c in four(t)),
          "hook stopped removes just that domain's rules")
    # A MAC address that is not one: the tap still gets its rules, without the address,
    # and both the hook and the run applying it say so.
    bad_mac = hook_xml("web-9", ["tap0009-0"], {"tap0009-0": "52:54:00:zz:00:09'; x"})
    rc, err, _ = run(["web-9", "started", "begin", "-"], bad_mac)
    in9 = [r for r in listing() if r[1].startswith("tap0009-0-transit-in")]
    check(rc == 0 and len(err.strip().splitlines()) == 1
          and 'tap tap0009-0 has MAC address "52:54:00:zz:00:09\'; x"' in err
          and len(in9) == 2 and all('"daddr"' not in r[2] for r in in9)
          and 'tap tap0009-0 of VM "web-9" has no MAC address' in log_of(run_dir),
          "a domain XML with an invalid MAC address: in-rules without it and a line: %r" % err)
    run(["web-9", "stopped", "end", "-"], bad_mac)
    before = rules()
    rc, err, _ = run(["plain", "started", "begin", "-"], hook_xml("plain", ["vnet0"]))
    check(rc == 0 and rules() == before and "no tap interfaces" in err,
          "hook with an XML without taps does nothing: " + err.strip())
    for bad in ("<domain><name>x</name><devices><interface><target dev='tap0009-0'/>"
                "</devices></domain>", "", "not xml"):
        rc, err, _ = run(["x", "started", "begin", "-"], bad)
        check(rc == 0 and "cannot read the domain XML" in err and len(err.splitlines()) == 1
              and rules() == before, "malformed XML: an error line, status 0, no rule touched")
    # A record of the previous format (no MAC addresses) left in the run directory across
    # an upgrade: the in-rules that match the right address stay, counters and all.
    reset_clean(tool)
    before = rules()
    with open(os.path.join(run_dir, "00000000000000000001-0000000001-0.intent"), "w") as f:
        f.write("vux-transit-rules intent 1\nadd\nvm %s\ntap tap0000-0\n" % b"vm-0000".hex())
    rc, err, _ = run(["web-7", "started", "begin", "-"], hook_xml("web-7", ["tap0007-0"]))
    check(rc == 0 and [r for r in rules() if r[1].startswith("tap0000-0")]
          == [r for r in before if r[1].startswith("tap0000-0")]
          and "its in-rules that match an address stay as they are" in log_of(run_dir),
          "a record of the previous format keeps in-rules that match the right MAC address")
    rc, out, _ = tool("-uplink", "uplink0", "sync")
    check(rc == 0 and "deleted tap0000" not in out,
          "and the next sync has nothing to put right for them: %s" % out.strip()[-200:])
    run(["web-7", "stopped", "end", "-"], hook_xml("web-7", ["tap0007-0"]))
    check(not os.path.exists(os.path.join(work, "virsh-called")), "the hook never ran virsh")
    check(sorted(os.listdir(run_dir)) == ["lock", "log"],
          "no record is left behind: %s" % os.listdir(run_dir))


def run_hook_bounded(hook, args, xml, env, timeout=10):
    """As run_hook, but a hook that does not end (or whose standard error stays open)
    within `timeout` is killed and reported as (None, "", "", timeout)."""
    t0 = time.monotonic()
    p = subprocess.Popen([hook, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env)
    try:
        out, err = p.communicate(xml, timeout=timeout)
        return p.returncode, out, err, time.monotonic() - t0
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        for f in (p.stdin, p.stdout, p.stderr):
            try:
                f.close()
            except OSError:
                pass
        return None, "", "", timeout


def run_run_dir(tool, tool_path, work):
    """The run directory is applied as root: one someone else could write, or reached
    through a symbolic link, is refused; nothing in it (a FIFO or a directory named like
    a record, "failed" or "log") can make the hook or its background run wait or loop."""
    xml = hook_xml("web-7", ["tap0007-0"])

    def setup(name, opts=""):
        run_dir = os.path.join(work, name)
        hook = hook_script(work, "hook-" + name, tool_path,
                           settings(work, "defaults-" + name,
                                    "-uplink uplink0 -run-dir %s%s" % (run_dir, opts)))
        return run_dir, hook

    # Refused directories: a line, no rule, nothing created inside.
    def world_writable(d):
        os.makedirs(d)
        os.chmod(d, 0o777)

    def symlinked(d):
        os.makedirs(d + "-real", mode=0o700)
        os.symlink(d + "-real", d)

    def theirs(d):
        os.makedirs(d, mode=0o700)
        try:
            os.chown(d, 65534, 65534)
        except OSError:
            return False  # the user namespace maps no such user
        return True

    refused = [("world-writable", world_writable, "may be written by others than its owner "
                "(mode 0777)"),
               ("symlinked", symlinked, "is a symbolic link"),
               ("theirs", theirs, "belongs to uid 65534")]
    for name, make, why in refused:
        sh("nft", "delete", "table", "bridge", "vux_accounting", ok=False)
        run_dir, hook = setup("rd-" + name)
        if make(run_dir) is False:
            print("skip a run directory of another user: %s" % name)
            continue
        rc, out, err, took = run_hook_bounded(hook, ["web-7", "started", "begin", "-"], xml,
                                              dict(os.environ))
        time.sleep(0.3)
        check(rc == 0 and why in err and "no rule touched" in err and comments() == []
              and not os.path.exists(os.path.join(run_dir, "lock"))
              and not os.path.exists(os.path.join(run_dir, "log")),
              "a run directory that is %s is refused with a line, no rule touched: %r"
              % (name, err.strip()[-200:]))

    # Hostile contents of a good directory.
    record = "00000000000000000001-0000000001-0.intent"
    planted = [
        ("a FIFO named like a record", lambda d: os.mkfifo(os.path.join(d, record)),
         "dropped record %s: " % record),
        ("a FIFO named failed", lambda d: os.mkfifo(os.path.join(d, "failed")), None),
        ("a FIFO named log", lambda d: os.mkfifo(os.path.join(d, "log")), None),
        ("a directory named like a record", lambda d: os.mkdir(os.path.join(d, record)),
         "%s: is a directory; left it, not read again by this run" % record),
    ]
    for what, plant, line in planted:
        sh("nft", "delete", "table", "bridge", "vux_accounting", ok=False)
        run_dir, hook = setup("rd-" + what.replace(" ", "-"))
        os.makedirs(run_dir, mode=0o700)
        plant(run_dir)
        rc, out, err, took = run_hook_bounded(hook, ["web-7", "started", "begin", "-"], xml,
                                              dict(os.environ))
        try:
            applied = rc is not None and wait_for(
                "the rules", lambda: comments() == four("tap0007-0") or None, timeout=10)
        except AssertionError:
            applied = False
        # A run blocked for good holds the lock for good: 20 s say enough.
        free = sh("flock", "-w", "20", os.path.join(run_dir, "lock"), "true", ok=False)
        log = log_of(run_dir) if os.path.isfile(os.path.join(run_dir, "log")) else ""
        check(rc == 0 and took < 8 and applied and free.returncode == 0
              and (line is None or log.count(line) == 1)
              and len(log) < 65536,
              "with %s in the run directory the hook returns at once (%.1fs) and its rules are "
              "applied (%s)%s: %r" % (what, took, bool(applied),
                                      "" if line is None else ", the log saying so once",
                                      log[-300:]))

    # The hook's own lines go to the log too (libvirt's init script may drop its standard
    # error); a multicast address is no NIC's, so its in-rules match the tap alone.
    sh("nft", "delete", "table", "bridge", "vux_accounting", ok=False)
    run_dir, hook = setup("rd-lines")
    bad = hook_xml("web-7", ["tap0007-0"], {"tap0007-0": "01:00:5e:00:00:07"})
    rc, out, err, took = run_hook_bounded(hook, ["web-7", "started", "begin", "-"], bad,
                                          dict(os.environ))
    wait_applied(run_dir)
    said = 'tap tap0007-0 has MAC address "01:00:5e:00:00:07", which is a multicast address'
    in7 = [r for r in listing() if r[1].startswith("tap0007-0-transit-in")]
    check(rc == 0 and said in err and said in log_of(run_dir) and len(in7) == 2
          and all('"daddr"' not in r[2] for r in in7),
          "a multicast MAC address is refused for the in-rules, and the hook's line is in the "
          "run directory's log too: %r" % err.strip()[-200:])

    # A domain with so many NICs that its record would pass what a reader takes.
    many = ["tap%d-0" % i for i in range(2500)]
    rc, out, err, took = run_hook_bounded(hook, ["big", "started", "begin", "-"],
                                          hook_xml("big", many), dict(os.environ))
    wait_lock_free(run_dir)
    check(rc == 0 and len(err.strip().splitlines()) == 1 and "the record of 2500 taps would be"
          in err and "no rule touched" in err and not any(
              n.endswith(".intent") for n in os.listdir(run_dir)),
          "a record over 64 KiB is refused when written, with the hook's line: %r"
          % err.strip()[-250:])
    sh("nft", "delete", "table", "bridge", "vux_accounting", ok=False)


def run_late_stop(tool, tool_path, work):
    """Tap names are reused: a late `stopped` of an older domain on the tap another VM now
    has leaves that VM's rules; its own stop removes them."""
    sh("nft", "delete", "table", "bridge", "vux_accounting", ok=False)
    run_dir = os.path.join(work, "run-late")
    hook = hook_script(work, "hook-late", tool_path,
                       settings(work, "defaults-late", "-uplink uplink0 -run-dir " + run_dir))
    env = dict(os.environ)
    now = hook_xml("vm-new", ["tap0007-0"])
    old = hook_xml("vm-old", ["tap0007-0"], {"tap0007-0": "52:54:00:00:77:77"})
    steps = [
        ("started", now, "vm-new starts on the tap", four("tap0007-0")),
        ("stopped", old, "a late stop of vm-old, which had the tap before", four("tap0007-0")),
        ("stopped", now, "vm-new's own stop", []),
    ]
    for op, xml, what, want in steps:
        run_hook(hook, [("vm-new" if xml is now else "vm-old"), op, "end", "-"], xml, env)
        wait_applied(run_dir)
        check(comments() == want, "%s: %d rules" % (what, len(comments())))
    check("left the rules of tap tap0007-0 alone: VM \"vm-old\" stopped" in log_of(run_dir),
          "the background run says why it left them")


SLOW_NFT = """#!/bin/sh
# nft, but `nft -f` says which session it runs in and waits 2 s first.
case " $* " in
*" -f "*) awk '{print $6}' /proc/$$/stat > %(sid)s.tmp; mv %(sid)s.tmp %(sid)s; sleep 2 ;;
esac
exec %(real)s "$@"
"""


def run_killed_apply(tool, tool_path, work):
    """The background run killed while its `nft -f` works: that nft still commits, so the
    lock stays held until it has, and a sync right after adds nothing twice."""
    real = sh("sh", "-c", "command -v nft").stdout.strip()
    for rnd in range(3):
        sh("nft", "delete", "table", "bridge", "vux_accounting", ok=False)
        run_dir = os.path.join(work, "run-killed-%d" % rnd)
        hook = hook_script(work, "hook-killed", tool_path,
                           settings(work, "defaults-killed", "-uplink uplink0 -run-dir " + run_dir))
        slow = fake_bin(work, "slow-nft", {})
        sid = os.path.join(work, "nft-sid-%d" % rnd)
        with open(os.path.join(slow, "nft"), "w") as f:
            f.write(SLOW_NFT % {"sid": sid, "real": real})
        os.chmod(os.path.join(slow, "nft"), 0o755)
        env = dict(os.environ, PATH=slow + ":" + os.environ["PATH"])
        run_hook(hook, ["vm-0000", "started", "begin", "-"], hook_xml("vm-0000", ["tap0000-0"]),
                 env)
        try:
            got = wait_for("nft -f of the background run",
                           lambda: os.path.exists(sid) or None, timeout=10)
        except AssertionError:
            got = False
        if got:
            with open(sid) as f:
                os.kill(int(f.read().strip()), 9)  # the background run leads its session
        rc, out, err = tool("-run-dir", run_dir, "-uplink", "uplink0", "sync")
        time.sleep(2.5)  # an orphaned nft would have committed by now
        mine = sorted(c for c in comments() if c.startswith("tap0000-0"))
        check(got and rc == 0 and mine == four("tap0000-0"),
              "round %d: the background run killed during nft -f, then a sync: each rule once "
              "(%d rules): %s" % (rnd, len(mine), out.strip()[-200:]))


def run_crowd(tool, tool_path, work):
    """sync and hooks at once, ten rounds: they are serialised, so no rule is made twice
    and none is missing, whoever comes first."""
    run_dir = os.path.join(work, "run-crowd")
    hook = hook_script(work, "hook-crowd", tool_path,
                       settings(work, "defaults-crowd", "-uplink uplink0 -run-dir " + run_dir))
    domains = [("vm-0000", ["tap0000-0"]), ("--vm 'one'; list", ["tap0001-0"]),
               ("vm-0002", ["tap0002-0", "tap0003-0"])]
    want = sorted(c for _, taps in domains for t in taps for c in four(t))
    for rnd in range(10):
        sh("nft", "delete", "table", "bridge", "vux_accounting", ok=False)
        procs = [subprocess.Popen([tool.path, "-uplink", "uplink0", "-run-dir", run_dir,
                                   "sync"], env=tool.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)]
        for name, taps in domains * 2:
            p = subprocess.Popen([hook, name, "reconnect", "begin", "-"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            p.stdin.write(hook_xml(name, taps))
            p.stdin.close()
            procs.append(p)
        codes = [p.wait(timeout=120) for p in procs]
        wait_applied(run_dir)
        got = comments()
        check(codes == [0] * len(codes) and got == want,
              "round %d of sync and 8 hooks at once: every rule once (%d rules, %d distinct)"
              % (rnd, len(got), len(set(got))))


def run_listing_cap(tool, work):
    """A listing larger than the exporter would read (64 MiB) is cut, not held: the run
    fails and says so. Real nft would need millions of rules, hence the scripted one."""
    huge = fake_bin(work, "huge-nft", {"nft": "exec head -c 200000000 /dev/zero"})
    big = Tool(tool.path, tool.env["LIBVIRT_DEFAULT_URI"])
    big.env["PATH"] = huge + ":" + os.environ["PATH"]
    for cmd, status in (("check", 2), ("sync", 1)):
        before = rules()
        rc, out, err = big("-uplink", "uplink0", cmd)
        check(rc == status and "output exceeds 67108864 bytes" in err and rules() == before,
              "%s cuts a listing over 64 MiB and fails (%d): %s" % (cmd, rc, err.strip()[-200:]))


def run_failed_transaction(tool_path, work):
    """A user namespace refuses a transaction of 800 rules: nothing may be applied."""
    node = os.path.join(work, "many.xml")
    with open(node, "w") as f:
        f.write(domain_xml([("vm-%04x" % i, ["tap%04x-1" % i]) for i in range(200)]))
    tool = Tool(tool_path, "test://" + node)
    before = rules()
    rc, out, err = tool("-uplink", "uplink0", "sync")
    check(rc != 0 and "nothing was applied" in err and rules() == before and out == "",
          "a failed nft -f applies nothing, says so and exits non-zero (%d, %r): %s"
          % (rc, out, err.strip()))


def run_many_batches(tool_path, work):
    """Long domain names need more than one virsh run (one argument is at most 128 KiB):
    every domain's taps must still be found, each under its own domain."""
    node = os.path.join(work, "long.xml")
    names = ["vm-%04d-" % i + "x" * 180 for i in range(800)]
    with open(node, "w") as f:
        f.write(domain_xml([(n, ["tap%04d-2" % i]) for i, n in enumerate(names)]))
    tool = Tool(tool_path, "test://" + node)
    rc, out, err = tool("-uplink", "uplink0", "-dry-run", "sync")
    adds = [l for l in out.splitlines() if l.startswith("add rule")]
    check(rc == 0 and len(adds) == 3200 and err == ""
          and all(('"tap%04d-2"' % i) in "".join(adds[4 * i:4 * i + 4]) for i in range(800)),
          "800 domains with long names over several virsh runs: every tap found (%d rules)"
          % len(adds))


# ---------------------------------------------------------------- in ip netns, 1,000 taps

def at_scale(tool_path):
    ns = "vuxtr%d" % os.getpid()
    work = tempfile.mkdtemp()
    node = os.path.join(work, "node.xml")
    with open(node, "w") as f:
        f.write(domain_xml([("vm-%04x" % i, ["tap%04x-0" % i, "tap%04x-1" % i])
                            for i in range(500)]))
    sh("ip", "netns", "add", ns)
    try:
        tool = Tool("ip", "test://" + node)
        base = ["netns", "exec", ns, tool_path, "-run-dir", RUN_DIR, "-uplink", "uplink0"]
        t0 = time.monotonic()
        rc, out, err = tool(*base, "sync")
        took = time.monotonic() - t0
        n = sh("ip", "netns", "exec", ns, "nft", "-a", "list", "chain", *TABLE).stdout
        check(rc == 0 and n.count("counter") == 4000,
              "sync of 1,000 taps (500 domains) from empty in one transaction: %.2f s (%s)"
              % (took, err.strip()))
        rc, out, _ = tool(*base, "sync")
        n2 = sh("ip", "netns", "exec", ns, "nft", "-a", "list", "chain", *TABLE).stdout
        check(rc == 0 and out.startswith("no change") and n2 == n,
              "a second sync of 1,000 taps changes nothing")
    finally:
        sh("ip", "netns", "del", ns, ok=False)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3])
    else:
        tool, daemon, nshost = sys.argv[1:4]
        p = subprocess.run([nshost, "-n", "4", "-t", "2", "-c", "1", "--uplink", "--",
                            sys.executable, os.path.abspath(__file__), "--inside", tool, daemon],
                           timeout=500)
        check(p.returncode == 0, "namespace host cases ran")
        if not os.environ.get("VUX_TRANSIT_CASES"):
            at_scale(tool)
    if failures:
        print("%d failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    try:
        main()
    except Exception:
        import traceback
        traceback.print_exc()
        sys.exit(1)
