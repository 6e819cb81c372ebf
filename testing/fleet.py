#!/usr/bin/python3
"""A fleet of namespace hosts for the fleet suites: hosts built by nshost, each joined to
one monitoring namespace by a veth pair (the management network, host i at 192.0.2.4i+2,
the monitoring side at 192.0.2.4i+1), each with its own daemon, account service and host
name. The monitoring namespace is where the scrapers and stores run.

    fleet.py link MONITOR HOST_NAMESPACE...   makes MONITOR and joins each host to it

Import it beside nshost and vuxtest.
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "nshost"))
import nshost  # noqa: E402
from vuxtest import http_get, wait_for  # noqa: E402

PORT = 9101  # every daemon listens on its host's management address


def mgmt_address(i, monitor_side=False):
    return f"192.0.2.{4 * i + (1 if monitor_side else 2)}"


def link(monitor, host_namespaces):
    """Makes the monitoring namespace and joins host i to it (mgmt0 in the host, mgmt-i in
    the monitoring namespace)."""
    run("ip", "netns", "add", monitor)
    run("ip", "-n", monitor, "link", "set", "lo", "up")
    for i, ns in enumerate(host_namespaces):
        run("ip", "link", "add", f"mgmt-{i}", "netns", monitor, "type", "veth", "peer", "name",
            "mgmt0", "netns", ns)
        run("ip", "-n", monitor, "addr", "add", f"{mgmt_address(i, True)}/30", "dev", f"mgmt-{i}")
        run("ip", "-n", monitor, "link", "set", f"mgmt-{i}", "up")
        run("ip", "-n", ns, "addr", "add", f"{mgmt_address(i)}/30", "dev", "mgmt0")
        run("ip", "-n", ns, "link", "set", "mgmt0", "up")


def unlink(monitor):
    """Removes the monitoring namespace and what runs in it."""
    pids = subprocess.run(["ip", "netns", "pids", monitor], capture_output=True,
                          text=True).stdout.split()
    if pids:
        subprocess.run(["kill", *pids], stderr=subprocess.DEVNULL)
    subprocess.run(["ip", "netns", "del", monitor], stderr=subprocess.DEVNULL)


def run(*args):
    subprocess.run(args, check=True, capture_output=True)


def nft(ns, *args):
    return subprocess.run(["ip", "netns", "exec", ns, "nft", *args], check=True,
                          capture_output=True, text=True).stdout


def nics(host_dir):
    """(namespace, tap, IPv4, IPv6) of each guest of a host, from its nics.tsv."""
    with open(os.path.join(host_dir, "nics.tsv")) as f:
        return [tuple(line.rstrip("\n").split("\t")) for line in f if line.strip()]


def nic(host_dir, tap):
    for fields in nics(host_dir):
        if fields[1] == tap:
            return fields
    raise KeyError(tap)


def add_domain(host_dir, vm, account, taps):
    """What libvirt and the account service on a host learn when a VM is defined there."""
    node = os.path.join(host_dir, "node.xml")
    with open(node) as f:
        xml = f.read()
    domain = nshost.domain_xml(nshost.VM(vm, account, list(taps)))
    with open(node + ".tmp", "w") as f:
        f.write(xml.replace("</node>", domain + "</node>"))
    os.rename(node + ".tmp", node)
    with open(os.path.join(host_dir, "vms.tsv"), "a") as f:
        f.write(f"{vm}\t{account}\n")


def remove_domain(host_dir, vm):
    node = os.path.join(host_dir, "node.xml")
    with open(node) as f:
        xml = f.read()
    xml = re.sub(rf"  <domain type='test'><name>{re.escape(vm)}</name>.*?</domain>\n", "", xml,
                 flags=re.S)
    with open(node + ".tmp", "w") as f:
        f.write(xml)
    os.rename(node + ".tmp", node)


def add_transit_rules(ns, tap):
    """The four counting rules of a tap, as an operator (or vux-transit-rules) adds them."""
    subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], check=True, text=True,
                   capture_output=True,
                   input="\n".join(nshost.transit_rules([tap], nshost.UPLINK)) + "\n")


def delete_transit_rules(ns, tap):
    for line in nft(ns, "-a", "list", "chain", "bridge", "vux_accounting",
                    "forward").splitlines():
        m = re.search(rf'comment "{re.escape(tap)}-transit-.*" # handle (\d+)', line)
        if m:
            nft(ns, "delete", "rule", "bridge", "vux_accounting", "forward", "handle", m.group(1))


class Daemon:
    """One host's daemon under its own host name (a UTS namespace of its own), with its own
    account service, both in the host's namespace. `fakes` (a folder) goes first on the
    daemon's PATH, with VUX_E2E_FAIL_DIR for its scripted failures."""

    def __init__(self, ns, name, listen, host_dir, binary, root, work, fakes=None):
        self.ns, self.name, self.listen, self.host_dir = ns, name, listen, host_dir
        self.binary, self.fakes = binary, fakes
        self.dir = tempfile.mkdtemp(dir=work)
        self.fail_dir = os.path.join(self.dir, "fail")
        os.mkdir(self.fail_dir)
        self.token = "fleet-" + os.urandom(6).hex()
        port_file = os.path.join(self.dir, "port")
        self.accounts = subprocess.Popen(
            ["ip", "netns", "exec", ns, os.path.join(root, "demo/account_service.py"),
             os.path.join(host_dir, "vms.tsv"), self.token, port_file])
        wait_for("account service", lambda: os.path.exists(port_file))
        with open(port_file) as f:
            self.accounts_port = f.read()
        self.log = open(os.path.join(self.dir, "daemon.log"), "ab")
        self.proc = None
        self.start()

    def start(self):
        path = os.environ["PATH"] if not self.fakes else f"{self.fakes}:{os.environ['PATH']}"
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, "unshare", "--uts", "sh", "-c",
             'hostname "$0" && exec "$@"', self.name,
             "env", f"PATH={path}",
             "LIBVIRT_DEFAULT_URI=test://" + os.path.join(self.host_dir, "node.xml"),
             f"CORVANE_API_TOKEN={self.token}", f"VUX_E2E_FAIL_DIR={self.fail_dir}",
             self.binary, "-listen", self.listen, "-corvane-url",
             f"http://127.0.0.1:{self.accounts_port}"],
            stderr=self.log, stdout=subprocess.DEVNULL)
        wait_for(f"daemon of {self.name}", lambda: http_get(f"http://{self.listen}/metrics")[2])

    def kill(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    def fail(self, tool, on=True):
        path = os.path.join(self.fail_dir, tool)
        if on:
            open(path, "w").close()
        elif os.path.exists(path):
            os.remove(path)

    def stop(self):
        self.kill()
        self.accounts.kill()
        self.accounts.wait()
        self.log.close()


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "link":
        link(sys.argv[2], sys.argv[3:])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
