#!/usr/bin/python3
"""The namespace host: a throw-away KVM host made of network namespaces, for tests, the demo
and the benchmarks. Tap interfaces (some with a guest namespace at the other end), optionally
on a bridge with an uplink to an "internet" namespace, the bridge table vux_accounting whose
forward chain counts each tap's transit traffic, and the libvirt test-driver node.xml naming
the VMs and their taps. The transit rule comments and node.xml are written here only.

Rootless (default): re-enters itself in a fresh user+network+mount namespace with its own
sysfs (so /sys/class/net and `nft` show this host only), builds the host there and runs
COMMAND in it; everything dies with COMMAND. Named (--named PREFIX): builds PREFIX-host,
PREFIX-inet and PREFIX-vmN with `ip netns` (as root) and leaves them; --down removes them.

    nshost.py [options] [-- COMMAND [ARGS...]]
    nshost.py --named PREFIX [options]
    nshost.py --named PREFIX --down

  -n TAPS         taps by count: VM i is "vm-%04x" with taps "tap%04x-K" (default 4)
  --per-vm K      taps per counted VM (default 1)
  --vms FILE      VMs from FILE instead ("-": standard input), one "name account tap..." a line
  -t GUESTS       how many taps (the first ones) get a guest namespace PREFIX-vmN with an
                  address (198.51.100.N/24, 2001:db8::N/64); the rest are plain tap devices
                  (default: all)
  --first-nic N   N of the first guest, so that several hosts can differ (default 1)
  --uplink        uplink0 on the bridge, paired with eth0 of PREFIX-inet (198.51.100.254/24,
                  2001:db8::fe/64); transit rules then count tap <-> uplink0 only
  --no-bridge     taps stand alone (no br0); needs -t 0 and no --uplink
  --no-rules      the chain stays empty
  --preset        rule counters start at preset values (tap i: packets 7+i, bytes 1000*i+1)
  -c PINGS        traffic: pings each guest sends each other guest (and the internet side)
                  over IPv4 and IPv6 (default 0)
  -b BATCH        rules per `nft -f` run (default 200; a user namespace refuses batches of
                  thousands with "Message too long")
  --work DIR      writes node.xml, vms.tsv ("name account"), nics.tsv ("netns tap IPv4
                  IPv6" per guest) and rules.nft there
  --prefix P      namespace prefix in the rootless mode (default nshost)

COMMAND sees VUX_NSHOST_TAPS (space-separated taps) and VUX_NSHOST_VMS (each tap's VM).
Without a COMMAND the rootless mode prints one "VM TAP" line per tap.
"""
import argparse
import hashlib
import os
import subprocess
import sys
import uuid
from typing import List, NamedTuple, Optional
from xml.sax.saxutils import escape

TABLE = "bridge vux_accounting"
CHAIN = "forward"
BRIDGE = "br0"
UPLINK = "uplink0"
INET_V4, INET_V6 = "198.51.100.254", "2001:db8::fe"


class VM(NamedTuple):
    name: str
    account: str
    taps: List[str]


def read_vms(lines):
    """VMs from "name account tap..." lines; blank lines and "#" comments are skipped."""
    vms = []
    for line in lines:
        fields = line.split()
        if fields and not fields[0].startswith("#"):
            vms.append(VM(fields[0], fields[1], fields[2:]))
    return vms


def counted(n, per_vm=1, vm="vm-{v:04x}", tap="tap{v:04x}-{k}", account=""):
    """n taps, per_vm to a VM, named by the two formats (v: VM index, k: tap index in it)."""
    return [VM(vm.format(v=v), account,
               [tap.format(v=v, k=k) for k in range(min(per_vm, n - v * per_vm))])
            for v in range((n + per_vm - 1) // per_vm)]


def transit_comment(tap, inbound, v6):
    """A transit rule's comment: "<tap>-transit-{out,in}[-v6]", direction seen from the VM."""
    return f"{tap}-transit-{'in' if inbound else 'out'}{'-v6' if v6 else ''}"


def transit_rules(taps, uplink=None, preset=False):
    """Four `add rule` lines per tap, as an operator would write them: what the tap sends
    (enters the bridge from it) is "out", what it receives (leaves through it) is "in"."""
    rules = []
    for i, tap in enumerate(taps):
        counter = f"counter packets {7 + i} bytes {1000 * i + 1}" if preset else "counter"
        for family, v6 in (("ip", False), ("ip6", True)):
            for inbound in (False, True):
                ends = [f'iifname "{tap}"'] + ([f'oifname "{uplink}"'] if uplink else [])
                if inbound:
                    ends = ([f'iifname "{uplink}"'] if uplink else []) + [f'oifname "{tap}"']
                rules.append(f"add rule {TABLE} {CHAIN} {' '.join(ends)} meta protocol {family} "
                             f"{counter} comment \"{transit_comment(tap, inbound, v6)}\"")
    return rules


def domain_uuid(name):
    """The UUID of the VM `name` in node.xml. Fixed, as a real domain's is: the test driver
    makes up a new one for each connection otherwise, and the daemon and the rules tool ask
    for a domain's interfaces by its UUID."""
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "vux-nshost:" + name))


def mac_of(tap):
    """The MAC address of the NIC behind `tap`, in node.xml and on the guest's eth0. Fixed,
    as a real domain's is: the test driver makes up a new one for each connection otherwise,
    and the rules tool writes it into the in-rules."""
    h = hashlib.sha256(tap.encode()).digest()
    return "52:54:00:%02x:%02x:%02x" % (h[0], h[1], h[2])


def domain_xml(vm, memory=524288):
    """One VM of node.xml, as whole lines."""
    devs = "".join("      <interface type='ethernet'><mac address='%s'/><target dev='%s'/>"
                   "</interface>\n" % (mac_of(tap), escape(tap, {"'": "&apos;"}))
                   for tap in vm.taps)
    # A line feed stays one in the name (the daemon's tests list such a VM).
    name = escape(vm.name, {"\n": "&#10;"})
    return (f"  <domain type='test'><name>{name}</name><uuid>{domain_uuid(vm.name)}</uuid>"
            f"<memory>{memory}</memory>\n"
            f"    <os><type>hvm</type></os><devices>\n{devs}    </devices></domain>\n")


def node_xml(vms, memory=524288):
    """The libvirt test driver's node description: the VMs and their taps."""
    return "<node>\n" + "".join(domain_xml(vm, memory) for vm in vms) + "</node>\n"


def run(args, stdin=None):
    subprocess.run(args, input=stdin, text=True, check=True)


class Host(NamedTuple):
    ns: Optional[str]  # the host namespace's name; None: the one this process is in
    taps: List[str]
    vms: List[str]  # each tap's VM
    nics: List[tuple]  # (netns, tap, IPv4, IPv6) of each guest


def build(vms, prefix, named=True, bridge=True, guests=None, first_nic=1, uplink=False,
          rules=True, preset=False, pings=0, batch=200, work=None, memory=524288):
    """Builds the host; named: PREFIX-host and friends, else in the present namespace."""
    taps = [t for vm in vms for t in vm.taps]
    owner = [vm.name for vm in vms for _ in vm.taps]
    guests = len(taps) if guests is None else min(guests, len(taps))
    if first_nic + guests - 1 > 253:
        raise ValueError("at most 253 guests, numbered from --first-nic")
    if not bridge and (guests or uplink):
        raise ValueError("guests and the uplink need the bridge")
    host = f"{prefix}-host" if named else None
    ip = ["ip", "-n", host] if named else ["ip"]
    inside = ["ip", "netns", "exec", host] if named else []
    if named:
        run(["ip", "netns", "add", host])
    nics = []
    for i in range(guests):
        n = first_nic + i
        nics.append((f"{prefix}-vm{n}", taps[i], f"198.51.100.{n}", f"2001:db8::{n}"))
    for ns in [f"{prefix}-inet"] * uplink + [g[0] for g in nics]:
        run(["ip", "netns", "add", ns])

    # Every host-side interface in one `ip -batch` run.
    links = ["link set lo up"]
    if bridge:
        links += [f"link add {BRIDGE} type bridge", f"link set {BRIDGE} up"]
    if uplink:
        links += [f"link add {UPLINK} type veth peer name eth0 netns {prefix}-inet",
                  f"link set {UPLINK} master {BRIDGE} up"]
    for i, tap in enumerate(taps):
        if i < guests:
            links.append(f"link add {tap} type veth peer name eth0 address {mac_of(tap)} "
                         f"netns {nics[i][0]}")
        else:
            links.append(f"tuntap add dev {tap} mode tap")
        links.append(f"link set {tap} master {BRIDGE} up" if bridge else f"link set {tap} up")
    run(ip + ["-batch", "-"], "\n".join(links) + "\n")
    ends = [(f"{prefix}-inet", INET_V4, INET_V6)] * uplink + [
        (ns, v4, v6) for ns, _, v4, v6 in nics]
    for ns, v4, v6 in ends:
        run(["ip", "-n", ns, "-batch", "-"],
            f"link set lo up\naddr add {v4}/24 dev eth0\n"
            f"addr add {v6}/64 dev eth0 nodad\nlink set eth0 up\n")

    head = [f"add table {TABLE}",
            f"add chain {TABLE} {CHAIN} {{ type filter hook forward priority 0; policy accept; }}"]
    body = transit_rules(taps, UPLINK if uplink else None, preset) if rules else []
    for chunk in [head] + [body[k:k + batch] for k in range(0, len(body), batch)]:
        run(inside + ["nft", "-f", "-"], "\n".join(chunk) + "\n")

    if work:
        os.makedirs(work, exist_ok=True)
        files = {
            "node.xml": node_xml(vms, memory),
            "vms.tsv": "".join(f"{vm.name}\t{vm.account}\n" for vm in vms if vm.account),
            "nics.tsv": "".join("\t".join(nic) + "\n" for nic in nics),
            "rules.nft": "\n".join(head + body) + "\n",
        }
        for name, text in files.items():
            with open(os.path.join(work, name), "w") as f:
                f.write(text)

    # Traffic across the bridge, guest to guest and guest to the internet side.
    targets = [(INET_V4, INET_V6)] * uplink + [(v4, v6) for _, _, v4, v6 in nics]
    for ns, _, v4, v6 in nics if pings else []:
        for to4, to6 in targets:
            if to4 == v4:
                continue
            for flag, to in (("-4", to4), ("-6", to6)):
                p = subprocess.run(["ip", "netns", "exec", ns, "ping", flag, "-q", "-c",
                                    str(pings), "-i", "0.2", "-W", "2", to],
                                   stdout=subprocess.DEVNULL)
                if p.returncode != 0:
                    print(f"nshost: ping {flag} {ns} -> {to} failed", file=sys.stderr)
    return Host(host, taps, owner, nics)


def down(prefix):
    """Removes every namespace build() made with this prefix, and what runs in them."""
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for ns in (line.split()[0] for line in listed.splitlines() if line.strip()):
        rest = ns[len(prefix) + 1:] if ns.startswith(prefix + "-") else ""
        if rest in ("host", "inet") or (rest[:2] == "vm" and rest[2:].isdigit()):
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True,
                                  text=True).stdout.split()
            if pids:
                subprocess.run(["kill", *pids], stderr=subprocess.DEVNULL)
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


def main(argv):
    command = []
    if "--" in argv:
        command = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    p = argparse.ArgumentParser(usage=__doc__.split("\n\n")[2], add_help=False)
    p.add_argument("-h", "--help", action="store_true")
    p.add_argument("-n", type=int, default=4, dest="taps")
    p.add_argument("--per-vm", type=int, default=1)
    p.add_argument("--vms")
    p.add_argument("-t", type=int, dest="guests")
    p.add_argument("--first-nic", type=int, default=1)
    p.add_argument("--uplink", action="store_true")
    p.add_argument("--no-bridge", action="store_true")
    p.add_argument("--no-rules", action="store_true")
    p.add_argument("--preset", action="store_true")
    p.add_argument("-c", type=int, default=0, dest="pings")
    p.add_argument("-b", type=int, default=200, dest="batch")
    p.add_argument("--work")
    p.add_argument("--named")
    p.add_argument("--prefix", default="nshost")
    p.add_argument("--down", action="store_true")
    a = p.parse_args(argv)
    if a.help:
        print(__doc__)
        return 0
    if a.down:
        if not a.named:
            p.error("--down needs --named PREFIX")
        down(a.named)
        return 0
    if not a.named and not os.environ.get("VUX_NSHOST_INSIDE"):
        # Re-enter in new namespaces; everything built lives and dies with them.
        os.execvpe("unshare", ["unshare", "-rnm", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), *sys.argv[1:]],
                   dict(os.environ, VUX_NSHOST_INSIDE="1"))
    if a.vms:
        if a.vms == "-":
            vms = read_vms(sys.stdin)
        else:
            with open(a.vms) as f:
                vms = read_vms(f)
    else:
        vms = counted(a.taps, a.per_vm)
    if not a.named:
        # A sysfs of this network namespace, and a private home for the guest namespaces.
        run(["mount", "-t", "sysfs", "sysfs", "/sys"])
        os.makedirs("/run/netns", exist_ok=True)
        run(["mount", "-t", "tmpfs", "tmpfs", "/run/netns"])
    try:
        host = build(vms, a.named or a.prefix, named=bool(a.named), bridge=not a.no_bridge,
                     guests=a.guests, first_nic=a.first_nic, uplink=a.uplink,
                     rules=not a.no_rules, preset=a.preset, pings=a.pings, batch=a.batch,
                     work=a.work)
    except (subprocess.CalledProcessError, ValueError) as e:
        print(f"nshost: {e}", file=sys.stderr)
        if a.named:
            down(a.named)
        return 1
    if a.named:
        return 0
    os.environ["VUX_NSHOST_TAPS"] = " ".join(host.taps)
    os.environ["VUX_NSHOST_VMS"] = " ".join(host.vms)
    if not command:
        for vm, tap in zip(host.vms, host.taps):
            print(vm, tap)
        return 0
    sys.stdout.flush()
    os.execvp(command[0], command)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
