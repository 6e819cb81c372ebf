#!/usr/bin/python3
"""What the package ships besides the binary, checked from the source tree: the version the
changelog names, the service unit's required settings and its exposure score, the settings
file, and the example accounting rule set."""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

ARGS = None
COMMENT = re.compile(r"^(tap[^-]+-\d+)-transit-(out|in)(-v6)?$")
SCORE = re.compile(r"Overall exposure level for \S+: (\d+\.\d+) ")


def source(*parts):
    return os.path.join(ARGS.source, *parts)


def unit_settings():
    """(section, key) -> list of values, in file order."""
    settings, section = {}, None
    with open(source("packaging", "vux-bw-exporter.service")) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            key, _, value = line.partition("=")
            settings.setdefault((section, key), []).append(value)
    return settings


class Version(unittest.TestCase):
    def test_changelog_names_the_cmake_version(self):
        got = subprocess.run(["dpkg-parsechangelog", "-l", source("debian", "changelog"),
                              "-SVersion"], capture_output=True, text=True, check=True).stdout
        self.assertEqual(got.strip(), ARGS.version,
                         "run scripts/changelog.sh to add the entry for " + ARGS.version)


class Unit(unittest.TestCase):
    def test_required_settings(self):
        settings = unit_settings()
        want = {
            "User": "vux-bw-exporter",
            "EnvironmentFile": "-/etc/default/vux-bw-exporter",
            "ExecStart": "/usr/bin/vux-bw-exporter $ARGS",
            "Restart": "on-failure",
            "AmbientCapabilities": "CAP_NET_ADMIN",
            "CapabilityBoundingSet": "CAP_NET_ADMIN",
            "NoNewPrivileges": "yes",
            "ProtectSystem": "strict",
            "ProtectHome": "yes",
            "PrivateTmp": "yes",
            "PrivateDevices": "yes",
            "RestrictAddressFamilies": "AF_UNIX AF_INET AF_INET6 AF_NETLINK",
            "RestrictNamespaces": "yes",
            "RestrictRealtime": "yes",
            "MemoryDenyWriteExecute": "yes",
            "UMask": "0077",
        }
        for key, value in want.items():
            self.assertEqual(settings.get(("Service", key)), [value], key)
        self.assertIn(("Service", "SystemCallFilter"), settings)
        # virsh run by a user other than root would pick that user's session connection;
        # the system connection's read-only socket needs no group (the hypervisor suite
        # runs the daemon through it).
        uri = "qemu+unix:///system?socket=/run/libvirt/libvirt-sock-ro"
        self.assertIn("LIBVIRT_DEFAULT_URI=" + uri, settings[("Service", "Environment")])
        # Settings that would cut the daemon off from what it reads: the host's network
        # namespace (tap statistics, nft), /proc/stat (process start time), and
        # capabilities that count in the host's user namespace.
        for key in ("PrivateNetwork", "PrivateUsers", "ProcSubset", "DynamicUser"):
            self.assertNotIn(("Service", key), settings)

    def test_exposure_score_is_ok(self):
        p = subprocess.run(["systemd-analyze", "security", "--offline=true", "--threshold=20",
                            source("packaging", "vux-bw-exporter.service")],
                           capture_output=True, text=True)
        m = SCORE.search(p.stdout)
        self.assertIsNotNone(m, p.stdout + p.stderr)
        self.assertLessEqual(float(m.group(1)), 2.0, p.stdout)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


def service_settings(name):
    """(section, key) -> values of another unit of packaging/."""
    settings, section = {}, None
    with open(source("packaging", name)) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line.strip("[]")
            elif line and not line.startswith("#"):
                key, _, value = line.partition("=")
                settings.setdefault((section, key), []).append(value)
    return settings


class WithoutSystemd(unittest.TestCase):
    """The init script and the cron job say what the units say (the package check runs
    them for real)."""

    def test_init_script_starts_the_daemon_as_the_unit_does(self):
        unit = unit_settings()
        with open(source("packaging", "vux-bw-exporter.init")) as f:
            init = f.read()
        self.assertTrue(os.path.islink(source("debian", "vux-bw-exporter.init")))
        self.assertEqual(os.readlink(source("debian", "vux-bw-exporter.init")),
                         "../packaging/vux-bw-exporter.init")
        user = unit[("Service", "User")][0]
        self.assertEqual(unit[("Service", "Group")], [user])
        self.assertIn("\nUSER=%s\n" % user, init)
        self.assertIn("--reuid=\"$USER\" --regid=\"$USER\" --clear-groups --no-new-privs", init)
        caps = unit[("Service", "AmbientCapabilities")][0]
        self.assertEqual(unit[("Service", "CapabilityBoundingSet")], [caps])
        self.assertIn("\nCAPS=-all,+%s\n" % caps.lower().replace("cap_", ""), init)
        for flag in ("--inh-caps", "--ambient-caps", "--bounding-set"):
            self.assertIn('%s="$CAPS"' % flag, init)
        env = [e for e in unit[("Service", "Environment")] if e.startswith("LIBVIRT_DEFAULT_URI=")]
        self.assertEqual(len(env), 1)
        key, _, uri = env[0].partition("=")
        self.assertIn("%s='%s'" % (key, uri), init)
        settings = unit[("Service", "EnvironmentFile")][0].lstrip("-")
        self.assertIn("\nSETTINGS=%s\n" % settings, init)
        self.assertIn("umask %s" % unit[("Service", "UMask")][0], init)
        exe, _, args = unit[("Service", "ExecStart")][0].partition(" ")
        self.assertIn("\nDAEMON=%s\n" % exe, init)
        self.assertIn('-- "$DAEMON" %s\n' % args, init)
        self.assertEqual(subprocess.run(["sh", "-n", source("packaging", "vux-bw-exporter.init")]
                                        ).returncode, 0)

    def test_cron_job_runs_the_timers_sync_only_without_systemd(self):
        service = service_settings("vux-transit-rules.service")
        timer = service_settings("vux-transit-rules.timer")
        with open(source("packaging", "vux-transit-rules.cron")) as f:
            jobs = [l for l in f.read().splitlines() if l and not l.startswith("#") and
                    not re.match(r"^[A-Z]+=", l)]
        self.assertEqual(len(jobs), 1, jobs)
        fields = jobs[0].split(None, 6)
        # The timer's period, as root, the service's connection and command.
        self.assertEqual(timer[("Timer", "OnUnitActiveSec")], ["5min"])
        self.assertEqual(fields[:6], ["*/5", "*", "*", "*", "*", "root"])
        cmd = fields[6]
        self.assertTrue(cmd.startswith("[ ! -d /run/systemd/system ] && "), cmd)
        self.assertIn(service[("Service", "Environment")][0] + " vux-transit-rules sync", cmd)
        self.assertIn("/usr/sbin/vux-transit-rules $VUX_TRANSIT_RULES_OPTS sync",
                      service[("Service", "ExecStart")])


class SettingsFile(unittest.TestCase):
    def test_args_empty_and_token_commented(self):
        with open(source("packaging", "vux-bw-exporter.default")) as f:
            lines = f.read().splitlines()
        self.assertIn('ARGS=""', lines)
        self.assertIn("#CORVANE_API_TOKEN=", lines)
        active = [l for l in lines if l.strip() and not l.lstrip().startswith("#")]
        self.assertEqual(active, ['ARGS=""'])


class ExampleRuleSet(unittest.TestCase):
    def test_loads_and_every_rule_counts_one_tap_direction_and_version(self):
        # A network namespace of our own, so the machine's rule set stays untouched.
        script = "nft -f %s && nft -j list chain bridge vux_accounting forward" % source(
            "packaging", "vux_accounting.nft")
        p = subprocess.run(["unshare", "-rn", "sh", "-c", script], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        keys = []
        for item in json.loads(p.stdout)["nftables"]:
            rule = item.get("rule")
            if rule is None:
                continue
            m = COMMENT.match(rule.get("comment", ""))
            self.assertIsNotNone(m, rule)
            self.assertTrue(any("counter" in e for e in rule["expr"]), rule)
            keys.append((m.group(1), m.group(2), m.group(3) or ""))
        self.assertEqual(len(keys), len(set(keys)))
        taps = {k[0] for k in keys}
        self.assertTrue(taps)
        self.assertEqual(set(keys), {(t, d, v) for t in taps for d in ("out", "in")
                                     for v in ("", "-v6")})


# The documentation a reader follows: links that lead nowhere are the first thing to rot.
DOCS = ["README.md", "CHANGELOG.md", "deploy/README.md", "bench/README.md"]
LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchors(path):
    """The anchors a Markdown file offers: its headings as GitHub names them, and <a id>."""
    found = set()
    with open(path) as f:
        for line in f:
            m = re.match(r"^#+\s+(.*?)\s*$", line)
            if m:
                slug = re.sub(r"[^\w\- ]", "", m.group(1).lower()).replace(" ", "-")
                found.add(slug)
            found.update(re.findall(r'<a id="([^"]+)"', line))
    return found


def doc_files():
    files = [f for f in DOCS if os.path.exists(source(f))]
    files += sorted(os.path.join("docs", f) for f in os.listdir(source("docs")) if f.endswith(".md"))
    return files


class Docs(unittest.TestCase):
    def test_every_relative_link_and_anchor_resolves(self):
        for doc in doc_files():
            with open(source(doc)) as f:
                links = LINK.findall(f.read())
            for link in links:
                if re.match(r"^[a-z]+:", link):
                    continue
                with self.subTest(doc=doc, link=link):
                    target, _, anchor = link.partition("#")
                    path = os.path.normpath(os.path.join(os.path.dirname(source(doc)), target)) \
                        if target else source(doc)
                    self.assertTrue(os.path.exists(path), f"{doc}: {link} leads nowhere")
                    if anchor and path.endswith(".md"):
                        self.assertIn(anchor, anchors(path), f"{doc}: no anchor #{anchor}")

    def test_alerts_link_troubleshooting_rows_that_exist(self):
        rows = anchors(source("docs", "troubleshooting.md"))
        with open(source("deploy", "prometheus", "vux-alerts.yml")) as f:
            alerts = f.read()
        # A browser opened from Alertmanager follows only http(s): the link is the docs'
        # address the operator gives as external label vux_docs_url, never a file:// path.
        urls = re.findall(r"runbook_url: \"\{\{ with \$externalLabels\.vux_docs_url \}\}"
                          r"\{\{ \. \}\}/troubleshooting\.md#([\w-]+)\{\{ end \}\}\"", alerts)
        self.assertEqual(len(urls), alerts.count("- alert:"), "an alert without runbook_url")
        self.assertNotIn("file://", alerts)
        for anchor in urls:
            self.assertIn(anchor, rows)
        # The path each description names for a host without a browser is the same row.
        for alert in alerts.split("- alert:")[1:]:
            see = re.findall(r"See /usr/share/doc/vux-bw-exporter/docs/troubleshooting\.md#([\w-]+)",
                             alert)
            link = re.findall(r"troubleshooting\.md#([\w-]+)\{\{ end", alert)
            self.assertEqual(see, link, alert.splitlines()[0])

    def test_installed_with_the_package(self):
        if not ARGS.build:
            self.skipTest("no build tree given")
        with tempfile.TemporaryDirectory(prefix="vux-docs-") as root:
            p = subprocess.run(["cmake", "--install", ARGS.build, "--component", "docs",
                                "--prefix", os.path.join(root, "usr")],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            doc = os.path.join(root, "usr", "share", "doc", "vux-bw-exporter")
            want = ["README.md", "CHANGELOG.md", "vux_accounting.nft",
                    "examples/prometheus/vux-rules.yml", "examples/prometheus/vux-alerts.yml",
                    "examples/grafana/vux-bandwidth.json", "examples/README.md"]
            # Every file the examples' README lists in its table is there beside it; a
            # folder it lists is there with every file the tree has in it.
            with open(os.path.join(doc, "examples", "README.md")) as f:
                listed = re.findall(r"^\| `([\w./-]+)` \|", f.read(), re.M)
            self.assertTrue(listed, "the examples' README lists no file")
            for f in listed:
                if f.endswith("/"):
                    want += [os.path.join("examples", f, g)
                             for g in os.listdir(source("deploy", f.rstrip("/")))]
                else:
                    want.append("examples/" + f)
            want += [f for f in doc_files() if f.startswith("docs/")]
            for f in want:
                with self.subTest(file=f):
                    self.assertTrue(os.path.isfile(os.path.join(doc, f)), f"{f} is not installed")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--build", help="a configured build tree, to install the docs from")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
