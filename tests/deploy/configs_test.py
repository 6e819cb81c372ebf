#!/usr/bin/python3
"""The long-term store's files in deploy/victoriametrics/, checked by the programs that
read them: the settings files' ARGS (as the units pass them) with each program's own
check, the scrape configuration, the Alertmanager example and Prometheus's remote-write
snippet. The /etc paths in ARGS point at the files of the tree.

    configs_test.py --source TREE
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def source(*parts):
    return os.path.join(os.path.abspath(ARGS.source), *parts)


def settings_args(name, work):
    """The ARGS of deploy/victoriametrics/NAME.default as the shell (and so systemd's
    EnvironmentFile, which takes the same quoting here) splits them, the installed paths
    replaced by the tree's and state folders by `work`."""
    out = subprocess.run(["sh", "-c", '. "$0" && printf "%s\\n" $ARGS',
                          source("deploy", "victoriametrics", f"{name}.default")],
                         check=True, capture_output=True, text=True).stdout.split("\n")
    paths = {"/etc/victoria-metrics/": source("deploy", "victoriametrics") + "/",
             "/etc/prometheus/": source("deploy", "prometheus") + "/",
             "/var/lib/": work + "/"}
    args = []
    for arg in filter(None, out):
        for installed, tree in paths.items():
            arg = arg.replace(installed, tree)
        args.append(arg)
    return args


class Configs(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vux-deploy-")
        self.addCleanup(shutil.rmtree, self.work)

    def check(self, args):
        p = subprocess.run(args, capture_output=True, text=True, timeout=60, cwd=self.work)
        self.assertEqual(p.returncode, 0, f"{shlex.join(args)}:\n{p.stdout}{p.stderr}")
        return p.stdout + p.stderr

    def test_settings_files_are_accepted_by_their_programs(self):
        cases = [("vmagent", ["-dryRun"]), ("vmalert", ["-dryRun"]),
                 ("victoria-metrics", ["-version"])]
        for program, check in cases:
            with self.subTest(program=program):
                if not shutil.which(program):
                    self.skipTest(f"{program} is not installed")
                args = settings_args(program, self.work)
                self.check([program, *args, *check])
                if program == "vmalert":
                    # Both rule files, unchanged, and the store's address for all three.
                    rules = [a for a in args if a.startswith("-rule=")]
                    self.assertEqual(len(rules), 2, args)
                    self.assertTrue(all(os.path.isfile(a.split("=", 1)[1]) for a in rules))
                    for flag in ("-datasource.url=", "-remoteWrite.url=", "-remoteRead.url=",
                                 "-notifier.url="):
                        self.assertTrue([a for a in args if a.startswith(flag)], flag)
                if program == "victoria-metrics":
                    self.assertIn("-search.latencyOffset=0s", args)
                    self.assertTrue([a for a in args if a.startswith("-retentionPeriod=")])

    def test_scrape_alerting_and_remote_write_configs(self):
        d = source("deploy", "victoriametrics")
        with open(os.path.join(d, "vmagent.yml")) as f:
            self.assertIn("job_name: vux", f.read())
        cases = [["amtool", "check-config", os.path.join(d, "alertmanager.yml")],
                 ["promtool", "check", "config", os.path.join(d, "prometheus-remote-write.yml")]]
        for args in cases:
            with self.subTest(tool=args[0]):
                if not shutil.which(args[0]):
                    self.skipTest(f"{args[0]} is not installed")
                self.check(args)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
