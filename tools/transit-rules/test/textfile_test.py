#!/usr/bin/python3
"""vux-transit-rules's outcome as node_exporter serves it: sync and check with -textfile-dir
on VMs that have a tap, a NIC libvirt named itself and one of another name,
the settings file read by hand as the hook and the timer read it, and a real node_exporter
serving the files, whose scrape `promtool check metrics` passes. Real nft and libvirt's test
driver in a user and network namespace of its own (node_exporter listens in it too).

    textfile_test.py TOOL VERSION
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "..", "testing")
sys.path[:0] = [TESTING, os.path.join(TESTING, "nshost")]
import nshost  # noqa: E402  (node.xml is written there only)
from vuxtest import check, failures, free_port, wait_for  # noqa: E402

# libvirt keeps no name of its reserved prefixes (vnet, macvtap, ...) from a domain's XML;
# the test driver calls such a NIC testnetN, as a real libvirtd calls it vnetN.
VMS = [("web", ["tapweb-0"]), ("stock", ["vnet0"]), ("mixed", ["tapmix-0", "eth-mixed0"])]
NODE_EXPORTER = "prometheus-node-exporter"
SAMPLE = re.compile(r"^([a-z_]+)(\{[^}]*\})? (\S+)$")


def samples(text):
    """'name{labels}' -> value of every sample line."""
    out = {}
    for line in text.splitlines():
        m = SAMPLE.match(line)
        if m:
            out[m.group(1) + (m.group(2) or "")] = float(m.group(3))
    return out


def read(path):
    with open(path) as f:
        return f.read()


def inside(tool, version):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory() as work:
        node = os.path.join(work, "node.xml")
        with open(node, "w") as f:
            f.write(nshost.node_xml([nshost.VM(vm, "", devs) for vm, devs in VMS], 65536))
        textdir = os.path.join(work, "textfile")
        os.mkdir(textdir)
        run_dir = os.path.join(work, "run")
        env = dict(os.environ, LIBVIRT_DEFAULT_URI="test://" + node, VUX_TRANSIT_RULES_SETTINGS="")

        def run(*args, env=env):
            p = subprocess.run([tool, "-run-dir", run_dir, *args], capture_output=True,
                               text=True, env=env, timeout=120)
            return p.returncode, p.stdout + p.stderr

        sync_file = os.path.join(textdir, "vux-transit-rules-sync.prom")
        check_file = os.path.join(textdir, "vux-transit-rules-check.prom")

        rc, out = run("-version")
        check(rc == 0 and out == "vux-transit-rules %s\n" % version, "-version names " + version,
              out)

        # Before any rule: the chain is missing, and said so before the rules it lacks.
        rc, out = run("-uplink", "uplink0", "-textfile-dir", textdir, "check")
        check(rc == 1 and out.startswith("no-chain: chain bridge vux_accounting forward does "
                                         "not exist"), "check says the chain is missing", out)
        got = samples(read(check_file))
        check(got.get('vux_transit_rules_check_findings{kind="no-chain"}') == 1
              and got.get('vux_transit_rules_check_findings{kind="missing"}') == 8,
              "the check's file counts no-chain and missing", read(check_file))

        rc, out = run("-uplink", "uplink0", "-textfile-dir", textdir, "sync")
        check(rc == 0 and "applied: 8 added, 0 deleted, 0 kept (2 taps of 3 VMs)" in out,
              "sync adds the taps' rules", out)
        for vm, nic in (("stock", 'interface "testnet0"'), ("mixed", 'interface "eth-mixed0"')):
            check('VM "%s" has %s, which the exporter does not count' % (vm, nic) in out,
                  "sync names %s's uncounted interface" % vm, out)
        got = samples(read(sync_file))
        check(got.get("vux_transit_rules_sync_success") == 1
              and got.get('vux_transit_rules_sync_rules{change="added"}') == 8
              and abs(got.get("vux_transit_rules_sync_timestamp_seconds", 0) - time.time()) < 60,
              "the sync's file: when, success, rules added", read(sync_file))
        check(got.get('vux_transit_rules_uncounted_interface{command="sync",vm="stock",'
                      'interface="testnet0"}') == 1, "the sync's file names stock's NIC",
              read(sync_file))

        rc, out = run("-uplink", "uplink0", "-textfile-dir", textdir, "check")
        lines = out.splitlines()
        check(rc == 1 and sum(line.startswith("uncounted: ") for line in lines) == 2
              and lines[-1] == "2 findings: 2 uncounted (2 taps, 8 rules)",
              "check after sync: only the two uncounted interfaces, exit 1", out)
        got = samples(read(check_file))
        check(got.get('vux_transit_rules_check_findings{kind="uncounted"}') == 2
              and got.get('vux_transit_rules_check_findings{kind="no-chain"}') == 0
              and got.get('vux_transit_rules_check_findings{kind="missing"}') == 0,
              "the check's file counts the uncounted interfaces", read(check_file))
        check(got.get('vux_transit_rules_uncounted_interface{command="check",vm="mixed",'
                      'interface="eth-mixed0"}') == 1, "the check's file names mixed's eth-mixed0")

        # The settings file, as the hook and the timer read it; the command line wins.
        settings = os.path.join(work, "settings")
        other = os.path.join(work, "textfile-other")
        os.mkdir(other)
        with open(settings, "w") as f:
            f.write('# as shipped, then set\nVUX_TRANSIT_RULES_OPTS="-uplink uplink0 '
                    '-textfile-dir %s"\n' % other)
        rc, out = run("-settings", settings, "sync")
        check(rc == 0 and "no change: 0 added, 0 deleted, 8 kept" in out,
              "sync without -uplink takes it from the settings file", out)
        check(os.path.exists(os.path.join(other, "vux-transit-rules-sync.prom")),
              "and the settings file's -textfile-dir")
        rc, out = run("-settings", settings, "-textfile-dir", textdir, "-uplink", "uplink0",
                      "check")
        check(rc == 1 and not os.path.exists(os.path.join(other, "vux-transit-rules-check.prom")),
              "an option on the command line wins over the file's", out)
        with open(settings, "w") as f:
            f.write('VUX_TRANSIT_RULES_OPTS=""\n')
        rc, out = run("-settings", settings, "-textfile-dir", textdir, "sync")
        check(rc == 3 and "VUX_TRANSIT_RULES_OPTS of %s" % settings in out,
              "unconfigured: status 3, naming the file it read", out)
        got = samples(read(sync_file))
        check(got.get("vux_transit_rules_sync_success") == 0
              and got.get("vux_transit_rules_sync_configured") == 0,
              "the sync's file says unconfigured", read(sync_file))
        with open(settings, "w") as f:
            f.write('VUX_TRANSIT_RULES_OPTS="-uplink uplink0 sync"\n')
        rc, out = run("-settings", settings, "check")
        check(rc == 2 and "VUX_TRANSIT_RULES_OPTS in %s" % settings in out,
              "a settings file holding a command is refused, naming it", out)

        # A sync that fails (no nft) says so in the file, and keeps the old one whole till then.
        bare = os.path.join(work, "bin")
        os.mkdir(bare)
        os.symlink(shutil.which("virsh"), os.path.join(bare, "virsh"))
        rc, out = run("-uplink", "uplink0", "-textfile-dir", textdir, "sync",
                      env=dict(env, PATH=bare))
        got = samples(read(sync_file))
        check(rc == 1 and got.get("vux_transit_rules_sync_success") == 0
              and got.get('vux_transit_rules_sync_rules{change="added"}') == 0,
              "a failed sync: success 0", out + read(sync_file))
        check(sorted(os.listdir(textdir)) == ["vux-transit-rules-check.prom",
                                              "vux-transit-rules-sync.prom"],
              "no temporary file left beside them", str(os.listdir(textdir)))
        # The good sync again, for node_exporter.
        rc, out = run("-uplink", "uplink0", "-textfile-dir", textdir, "sync")

        # node_exporter's textfile collector serves both files; the scrape lints clean.
        port = free_port()
        ne = subprocess.Popen([NODE_EXPORTER, "--collector.disable-defaults", "--collector.textfile",
                               "--collector.textfile.directory=" + textdir,
                               "--web.listen-address=127.0.0.1:%d" % port],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            body = wait_for("node_exporter", lambda: urllib.request.urlopen(
                "http://127.0.0.1:%d/metrics" % port, timeout=5).read().decode())
        finally:
            ne.terminate()
            _, err = ne.communicate(timeout=30)
        got = samples(body)
        check(got.get("node_textfile_scrape_error") == 0, "node_exporter read both files",
              err[-2000:])
        check(got.get("vux_transit_rules_sync_success") == 1
              # node_exporter sorts the labels.
              and got.get('vux_transit_rules_uncounted_interface{command="sync",'
                          'interface="testnet0",vm="stock"}') == 1
              and got.get('vux_transit_rules_check_findings{kind="uncounted"}') == 2
              and got.get('vux_transit_rules_build_info{version="%s"}' % version) == 1,
              "node_exporter serves the tool's series", body)
        lint = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True,
                              text=True)
        check(lint.returncode == 0 and not lint.stdout.strip() and not lint.stderr.strip(),
              "promtool check metrics finds nothing in the scrape", lint.stdout + lint.stderr)
        for name in (sync_file, check_file):
            lint = subprocess.run(["promtool", "check", "metrics"], input=read(name),
                                  capture_output=True, text=True)
            check(lint.returncode == 0 and not (lint.stdout + lint.stderr).strip(),
                  "promtool check metrics finds nothing in " + os.path.basename(name),
                  lint.stdout + lint.stderr)


def main():
    if os.environ.get("VUX_TEXTFILE_INSIDE"):
        inside(sys.argv[1], sys.argv[2])
        return 1 if failures else 0
    if not shutil.which(NODE_EXPORTER) or not shutil.which("promtool"):
        print("needs %s and promtool (scripts/setup.sh installs them)" % NODE_EXPORTER)
        return 77
    p = subprocess.run(["unshare", "-rn", sys.executable, os.path.abspath(__file__),
                        os.path.abspath(sys.argv[1]), sys.argv[2]],
                       env=dict(os.environ, VUX_TEXTFILE_INSIDE="1"))
    return p.returncode


if __name__ == "__main__":
    sys.exit(main())
