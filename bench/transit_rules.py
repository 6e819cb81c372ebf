#!/usr/bin/python3
"""vux-transit-rules at scale, in an `ip netns` namespace (as root: a user namespace
refuses nft transactions of thousands of rules) with libvirt's test driver.

    transit_rules.py TOOL [TAPS...]        (default 1000 4000; two taps per domain)
    transit_rules.py --hooks TOOL          (the libvirt hook's latency, alone and in a crowd)

Per size: sync from an empty chain, a second sync that changes nothing, and check, each
the median of 3 runs (the empty-chain sync on a fresh namespace each time). The floor is
the same external work without the tool: `virsh list`, the same multi-command virsh run,
`nft -j list chain` and `nft -f` of the very transaction the tool prints with -dry-run.
At the first size it also times the exporter's way of asking virsh (one run per domain)
on a sample of domains, to show why the tool asks for all of them at once.
"""
import os
import shutil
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


HOOK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "transit-rules",
                    "vux-transit-rules.hook.in")


def hook_xml(name, taps):
    return ("<domain type='kvm'><name>%s</name><devices>" % name
            + "".join("<interface type='bridge'><source bridge='br0'/><target dev='%s'/>"
                      "</interface>" % t for t in taps) + "</devices></domain>\n")


def install_hook(tool, work):
    """The packaged hook script, pointed at `tool` and a settings file in `work`."""
    run_dir = os.path.join(work, "run")
    defaults = os.path.join(work, "defaults")
    with open(defaults, "w") as f:
        f.write('VUX_TRANSIT_RULES_OPTS="-uplink uplink0 -run-dir %s"\n' % run_dir)
    with open(HOOK) as f:
        script = f.read().replace("@VUX_TRANSIT_RULES_BIN@", tool).replace(
            "/etc/default/vux-transit-rules", defaults)
    hook = os.path.join(work, "hook")
    with open(hook, "w") as f:
        f.write(script)
    os.chmod(hook, 0o755)
    return hook, run_dir


def count_rules(inns):
    p = subprocess.run(inns + ["nft", "list", "chain", *TABLE], capture_output=True, text=True)
    return p.stdout.count("counter")


def hooks(tool):
    """The time a hook adds to a VM's start (started, then stopped to undo it), median of
    21, with an empty chain and with 1,000 other taps' rules; then 200 hooks at once (a
    libvirtd restart on a busy host: one reconnect per running VM, none of whose rules
    exists yet) against 4,000 rules: each call's time, and when the rules were complete."""
    work = tempfile.mkdtemp(prefix="rules-bench-")
    ns = "vuxhook%d" % os.getpid()
    inns = ["ip", "netns", "exec", ns]
    node = os.path.join(work, "node.xml")
    with open(node, "w") as f:
        f.write(node_xml(500))
    env = dict(os.environ, LIBVIRT_DEFAULT_URI="test://" + node)
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        hook, run_dir = install_hook(tool, work)
        xml = hook_xml("bench", ["tapbench-0"])

        lock = os.path.join(run_dir, "lock")

        def one(op):
            """The hook's own time, and the time until its background run has applied it."""
            t0 = time.monotonic()
            p = subprocess.run(inns + [hook, "bench", op, "begin", "-"], input=xml, text=True,
                               capture_output=True)
            took = time.monotonic() - t0
            assert p.returncode == 0 and p.stderr == "", p.stderr
            subprocess.run(["flock", lock, "true"], check=True)
            return took, time.monotonic() - t0

        # The floor: what any hook costs here, the script ending at once (an ignored
        # operation) and the program starting and ending (-h), each in the namespace.
        floors = []
        for args in ([hook, "bench", "prepare", "begin", "-"], [tool, "-h"]):
            ts = []
            for _ in range(21):
                t0 = time.monotonic()
                subprocess.run(inns + args, input=xml, text=True, capture_output=True)
                ts.append(time.monotonic() - t0)
            floors.append(1000 * statistics.median(ts))
        print("floor: hook script for an ignored operation %.1f ms, the program's start %.1f ms"
              % tuple(floors))
        print("%-32s %16s %12s %18s" % ("hook started (then stopped)", "hook median ms",
                                        "hook max ms", "rules in place ms"))
        for label, prepare in (("empty chain", None), ("1,000 other taps (4,000 rules)", True)):
            if prepare:
                timed(inns + [tool, "-run-dir", run_dir, "-uplink", "uplink0", "sync"], env)
                assert count_rules(inns) == 4000
            times, applied = [], []
            for _ in range(21):
                t, a = one("started")
                times.append(t)
                applied.append(a)
                one("stopped")
            print("%-32s %16.1f %12.1f %18.1f%s" % (
                label, 1000 * statistics.median(times), 1000 * max(times),
                1000 * statistics.median(applied),
                ("   (<=100 ms per call at 1,000 taps: %s)"
                 % ("met" if statistics.median(times) <= 0.1 else "NOT met")) if prepare else ""),
                flush=True)

        # 200 at once, each a new VM with one tap, against the 4,000 rules; first the floor:
        # 200 hooks of an ignored operation at once (the same processes started, no work).
        crowd = 200

        def at_once(op):
            t0 = time.monotonic()
            procs = []
            for i in range(crowd):
                p = subprocess.Popen(inns + [hook, "crowd-%d" % i, op, "begin", "-"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
                try:  # an ignored operation ends without reading: libvirt ignores EPIPE too
                    p.stdin.write(hook_xml("crowd-%d" % i, ["tapcrowd%d-0" % i]))
                    p.stdin.close()
                except BrokenPipeError:
                    pass
                procs.append((p, time.monotonic()))
            return t0, procs

        t0, procs = at_once("prepare")
        floor_took = []
        for p, started in procs:
            p.wait()
            floor_took.append(time.monotonic() - started)
        floor_all = time.monotonic() - t0
        print("floor: %d hooks of an ignored operation at once: slowest %.2f s, all returned after "
              "%.2f s" % (crowd, max(floor_took), floor_all))
        t0 = time.monotonic()
        procs = []
        for i in range(crowd):
            p = subprocess.Popen(inns + [hook, "crowd-%d" % i, "reconnect", "begin", "-"],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
            # As libvirt does: the XML at once (it fits in the pipe), then end of input.
            p.stdin.write(hook_xml("crowd-%d" % i, ["tapcrowd%d-0" % i]))
            p.stdin.close()
            procs.append((p, time.monotonic()))
        took, codes = [], []
        pending = list(procs)
        while pending:
            for item in list(pending):
                p, started = item
                if p.poll() is not None:
                    took.append(time.monotonic() - started)
                    codes.append(p.returncode)
                    pending.remove(item)
            time.sleep(0.002)
        calls_done = time.monotonic() - t0
        want = 4000 + 4 * crowd
        while count_rules(inns) < want and time.monotonic() - t0 < 120:
            time.sleep(0.05)
        complete = time.monotonic() - t0
        got = count_rules(inns)
        print("%d hooks at once vs 4,000 rules: %d exited 0, slowest call %.2f s, median %.2f s, "
              "all returned after %.2f s; rules complete (%d of %d) after %.2f s" % (
                  crowd, codes.count(0), max(took), statistics.median(took), calls_done,
                  got, want, complete), flush=True)
        print("  every call 0 within 2 s: %s" % (
            "met" if codes.count(0) == crowd and max(took) <= 2 else "NOT met"))
    finally:
        # A background run may still hold the lock: wait for it before the namespace goes.
        lock = os.path.join(work, "run", "lock")
        if os.path.exists(lock):
            subprocess.run(["flock", "-w", "70", lock, "true"])
        subprocess.run(["ip", "netns", "del", ns])
        shutil.rmtree(work, ignore_errors=True)


def main():
    if sys.argv[1] == "--hooks":
        hooks(os.path.abspath(sys.argv[2]))
        return
    tool = os.path.abspath(sys.argv[1])
    sizes = [int(a) for a in sys.argv[2:]] or [1000, 4000]
    work = tempfile.mkdtemp()
    ns = "vuxbench%d" % os.getpid()
    run_dir = ["-run-dir", os.path.join(work, "run")]
    print("%6s %8s %14s %10s %10s %13s %10s %11s" % (
        "taps", "domains", "sync empty s", "floor s", "ours/floor", "sync again s",
        "check s", "4,000 in <5 s"))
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

                t, out = timed(inns + [tool, *run_dir, "-uplink", "uplink0", "sync"], env)
                ours.append(t)
                assert ("%d added" % (4 * taps)) in out, out[-200:]
                t, out = timed(inns + [tool, *run_dir, "-uplink", "uplink0", "sync"], env)
                assert out.startswith("no change"), out[:200]
                again.append(t)
                t0 = time.monotonic()
                p = subprocess.run(inns + [tool, *run_dir, "-uplink", "uplink0", "check"], env=env,
                                   capture_output=True, text=True)
                checks.append(time.monotonic() - t0)
                assert p.returncode == 0, p.stdout[-300:]
            finally:
                subprocess.run(["ip", "netns", "del", ns])
        o, fl = statistics.median(ours), statistics.median(floors)
        print("%6d %8d %14.2f %10.2f %10.2f %13.2f %10.2f %11s" % (
            taps, domains, o, fl, o / fl, statistics.median(again), statistics.median(checks),
            ("met" if o < 5 else "NOT met") if taps == 4000 else "-"), flush=True)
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
