#!/usr/bin/python3
"""vux-transit-rules with VMs whose names virsh would read as another domain when asked by
name: "3" is the id of "x" (the test driver numbers its domains from 1), " alpha" trimmed
is "alpha", and a name with a line feed lists as the two names "beta" and "3". Real nft in
a user and network namespace of its own, libvirt's test driver.

    names_test.py TOOL
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "..", "testing")
sys.path[:0] = [TESTING, os.path.join(TESTING, "nshost")]
import nshost  # noqa: E402  (node.xml is written there only)
from vuxtest import check, failures  # noqa: E402

VMS = [("3", "tap3-0"), ("beta", "tapbeta-0"), ("x", "tapx-0"), (" alpha", "tapsp-0"),
       ("alpha", "tapalpha-0"), ("beta\n3", "tapnl-0")]


def comments():
    p = subprocess.run(["nft", "-j", "list", "chain", "bridge", "vux_accounting", "forward"],
                       capture_output=True, text=True, check=True)
    return sorted(el["rule"].get("comment", "") for el in json.loads(p.stdout)["nftables"]
                  if "rule" in el)


def four(tap):
    return ["%s-transit-%s" % (tap, k) for k in ("in", "in-v6", "out", "out-v6")]


def inside(tool):
    with tempfile.TemporaryDirectory() as work:
        node = os.path.join(work, "node.xml")
        with open(node, "w") as f:
            f.write(nshost.node_xml([nshost.VM(vm, "", [tap]) for vm, tap in VMS], 65536))
        env = dict(os.environ, LIBVIRT_DEFAULT_URI="test://" + node)

        def run(*args):
            p = subprocess.run([tool, "-uplink", "uplink0", *args], capture_output=True,
                               text=True, env=env, timeout=120)
            return p.returncode, p.stdout + p.stderr

        rc, out = run("sync")
        check(rc == 0 and "(6 taps of 6 VMs)" in out, "sync sees each VM's own tap", out)
        for vm, tap in VMS:
            label = vm.strip().replace("\n", "\\n")
            check('added %s-transit-out (VM "%s")' % (tap, label) in out,
                  "%s is added under its VM %r" % (tap, vm))
        check(comments() == sorted(c for _, tap in VMS for c in four(tap)),
              "four rules for every tap, none twice")
        rc, out = run("check")
        check(rc == 0, "check after sync finds nothing", out)

        # VM "3" losing its rules is a finding: asked by name, virsh showed it x's tap.
        handles = subprocess.run(["nft", "-a", "list", "chain", "bridge", "vux_accounting",
                                  "forward"], capture_output=True, text=True, check=True)
        for line in handles.stdout.splitlines():
            if '"tap3-0-transit-' in line:
                subprocess.run(["nft", "delete", "rule", "bridge", "vux_accounting", "forward",
                                "handle", line.rsplit(None, 1)[-1]], check=True)
        rc, out = run("check")
        check(rc == 1 and "tap3-0" in out, "check reports the missing rules of VM 3", out)


def main():
    if os.environ.get("VUX_NAMES_INSIDE"):
        inside(sys.argv[1])
        return 1 if failures else 0
    p = subprocess.run(["unshare", "-rn", sys.executable, os.path.abspath(__file__),
                        os.path.abspath(sys.argv[1])], env=dict(os.environ, VUX_NAMES_INSIDE="1"))
    return p.returncode


if __name__ == "__main__":
    sys.exit(main())
