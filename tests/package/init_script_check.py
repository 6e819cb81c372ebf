#!/usr/bin/python3
"""The daemon as the package's init script started it, checked as least_privilege_test.py
checks it under the unit: the service user alone, no other group, no new privileges,
CAP_NET_ADMIN only and never effective, umask 0077, the unit's libvirt connection, and
its settings read (it answers on the address they give). Run by scripts/package-check.sh:

    init_script_check.py PIDFILE LISTEN
"""
import os
import pwd
import re
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from least_privilege_test import (CAP_NET_ADMIN, UNIT, check_service_identity,  # noqa: E402
                                  proc_status, thread_statuses)

PIDFILE = LISTEN = None
SERVICE_USER = "vux-bw-exporter"


class InitScriptDaemon(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(PIDFILE) as f:
            cls.pid = int(f.read().strip())

    def test_runs_the_daemon_itself(self):
        self.assertEqual(os.readlink("/proc/%d/exe" % self.pid), "/usr/bin/vux-bw-exporter")

    def test_privileges_as_the_unit_gives_them(self):
        status = proc_status("/proc/%d/status" % self.pid)
        check_service_identity(self, status, thread_statuses(self.pid),
                               pwd.getpwnam(SERVICE_USER).pw_uid, CAP_NET_ADMIN)
        self.assertEqual({int(g) for g in status["Gid"]}, {pwd.getpwnam(SERVICE_USER).pw_gid})
        self.assertEqual(status["Umask"], ["0077"])

    def test_the_units_libvirt_connection(self):
        with open(UNIT) as f:
            want = re.search(r"^Environment=\"?(LIBVIRT_DEFAULT_URI=[^\"\s]+)", f.read(), re.M)
        with open("/proc/%d/environ" % self.pid, "rb") as f:
            env = f.read().decode().split("\0")
        self.assertIn(want.group(1), env)

    def test_answers_on_the_address_its_settings_give(self):
        with urllib.request.urlopen("http://%s/metrics" % LISTEN, timeout=30) as r:
            self.assertEqual(r.status, 200)
            self.assertIn("promhttp_metric_handler_requests_total", r.read().decode())


if __name__ == "__main__":
    PIDFILE, LISTEN = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
