#!/usr/bin/python3
"""vux-transit-rules at scale, in an `ip netns` namespace (as root: a user namespace
refuses nft transactions of thousands of rules) with libvirt's test driver.

    transit_rules.py TOOL [TAPS...]        (default 1000 4000; two taps per domain)

Per size: sync from an empty chain, a second sync that changes nothing, and check, each
the median of 3 runs (the empty-chain sync on a fresh namespace each time). The floor is
the same external work without the tool: `virsh list`, the same multi-command virsh run,
`nft -j list chain` and `nft -f` of the very transaction the tool prints with -dry-run.
At the first size it also times the exporter's way of asking virsh (one run per domain)
on a sample of domains, to show why the tool asks for all of them at once.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing",
                                "nshost"))
import nshost  # noqa: E402  (node.xml is written there only)

TABLE = ["bridge", "vux_accounting", "forward"]


def node_xml(domains):
    """Domains vm-%04x, each with taps tap%04x-0 and tap%04x-1."""
    return nshost.node_xml(nshost.counted(2 * domains, 2), 65536)


def timed(args, env, stdin=None):
    t0 = time.monotonic()
    p = subprocess.run(args, env=env, input=stdin, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("%s: %s" % (args[:6], p.stderr[-500:]))
    return time.monotonic() - t0, p.stdout


def main():
    tool = os.path.abspath(sys.argv[1])
    sizes = [int(a) for a in sys.argv[2:]] or [1000, 4000]
    work = tempfile.mkdtemp()
    ns = "vuxbench%d" % os.getpid()
    print("%6s %8s %14s %10s %10s %13s %10s %11s" % (
        "taps", "domains", "sync empty s", "floor s", "ours/floor", "sync again s",
        "check s", "1,000 in <5 s"))
    per_domain = None
    for taps in sizes:
        domains = taps // 2
        node = os.path.join(work, "node-%d.xml" % taps)
        with open(node, "w") as f:
            f.write(node_xml(domains))
        env = dict(os.environ, LIBVIRT_DEFAULT_URI="test://" + node)
        inns = ["ip", "netns", "exec", ns]
        ours, floors, again, checks = [], [], [], []
        for _ in range(3):
            subprocess.run(["ip", "netns", "add", ns], check=True)
            try:
                script = timed(inns + [tool, "-uplink", "uplink0", "-dry-run", "sync"], env)[1]
                # The floor: the external commands alone, with the same inputs.
                t_list, names = timed(["virsh", "list", "--name"], env)
                batch = "".join("echo M %d; echo --err M %d; domiflist --domain '%s'; "
                                % (i, i, n) for i, n in enumerate(names.split()))
                t_virsh = timed(["virsh", batch], env)[0]
                t0 = time.monotonic()  # the chain is absent: nft says so and fails
                subprocess.run(inns + ["nft", "-j", "list", "chain", *TABLE], capture_output=True)
                t_nftlist = time.monotonic() - t0
                t_apply = timed(inns + ["nft", "-f", "-"], env, script)[0]
                subprocess.run(inns + ["nft", "delete", "table", *TABLE[:2]], check=True)
                floors.append(t_list + t_virsh + t_nftlist + t_apply)

                t, out = timed(inns + [tool, "-uplink", "uplink0", "sync"], env)
                ours.append(t)
                assert ("%d added" % (4 * taps)) in out, out[-200:]
                t, out = timed(inns + [tool, "-uplink", "uplink0", "sync"], env)
                assert out.startswith("no change"), out[:200]
                again.append(t)
                t0 = time.monotonic()
                p = subprocess.run(inns + [tool, "-uplink", "uplink0", "check"], env=env,
                                   capture_output=True, text=True)
                checks.append(time.monotonic() - t0)
                assert p.returncode == 0, p.stdout[-300:]
            finally:
                subprocess.run(["ip", "netns", "del", ns])
        o, fl = statistics.median(ours), statistics.median(floors)
        print("%6d %8d %14.2f %10.2f %10.2f %13.2f %10.2f %11s" % (
            taps, domains, o, fl, o / fl, statistics.median(again), statistics.median(checks),
            ("met" if o < 5 else "NOT met") if taps == 1000 else "-"), flush=True)
        if per_domain is None:
            sample = 20
            t0 = time.monotonic()
            for i in range(sample):
                subprocess.run(["virsh", "domiflist", "--domain", "vm-%04x" % i], env=env,
                               capture_output=True, check=True)
            per_domain = (time.monotonic() - t0) / sample
            print("       one virsh per domain (the exporter's way): %.1f ms each, %.1f s for "
                  "%d domains" % (per_domain * 1000, per_domain * domains, domains))


if __name__ == "__main__":
    main()
