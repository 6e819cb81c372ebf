#!/usr/bin/python3
"""The month test: a synthetic December with a known truth (testing/synthetic.py: a host
unreachable across the period's start, a daemon restart with a staleness marker, a
migration, a 2-hour host outage, a host reboot, an account change, a new VM) imported into
VictoriaMetrics (/api/v1/import) and Prometheus (promtool backfill), then billed by
vux-bill against each, per VM and per account.

The bound: every sample lies on the 15 s grid and every event on a scrape instant, so the
only traffic of [from, to) a bill cannot see is that after each counter's last sample
before `to` (`tail`: the last 15 s interval), and the only traffic from before the period
it takes is the part before `from` of the step bridged across it (`head`: the interval
before `from`; half an hour for the host unreachable across it). Asserted per row and
field: truth - tail <= bill <= truth + head, and indeed bill == truth + head - tail,
exactly.
The 95th percentiles (per direction and `max`) equal the generator's to the three
decimals vux-bill prints (bytes per second).

    month_test.py --bill PATH/vux-bill [unittest options]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

TESTING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing")
sys.path[:0] = [TESTING]
import stores  # noqa: E402
import synthetic  # noqa: E402

BILL = None
PERIOD = ["-from", "2026-12-01T00:00:00Z", "-to", "2027-01-01T00:00:00Z"]
P95_DELTA = 0.0005  # half the last printed decimal
FIELDS = {"transit_bytes": "transit", "transit_v4_bytes": "transit_v4",
          "transit_v6_bytes": "transit_v6", "tap_bytes": "tap"}


class Month(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vux-month-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        om = synthetic.OpenMetrics(os.path.join(cls.work, "december.om"))
        lines = os.path.join(cls.work, "december.jsonl")
        with open(lines, "wb") as f:
            cls.month = synthetic.Month(synthetic.december(), [om, synthetic.ImportLines(f)])
        om.finish()
        # Prometheus's backfill (the slower one) runs while VictoriaMetrics imports.
        cls.prometheus = stores.Prometheus(work=cls.work, backfill=om.path)
        cls.addClassCleanup(cls.prometheus.stop)
        failed = []

        def prepare():
            try:
                cls.prometheus.prepare()
            except Exception as e:  # raised again in this thread below
                failed.append(e)
        backfill = threading.Thread(target=prepare)
        backfill.start()
        cls.addClassCleanup(backfill.join)
        cls.victoria = stores.VictoriaMetrics(work=cls.work)
        cls.addClassCleanup(cls.victoria.stop)
        cls.victoria.start()
        with open(lines, "rb") as f:
            cls.victoria.import_series(f)
        cls.victoria.flush()
        backfill.join()
        if failed:
            raise failed[0]
        cls.prometheus.start()  # from this thread: the child dies with the thread that made it
        cls.stores = {"victoriametrics": cls.victoria.url, "prometheus": cls.prometheus.url}
        cls.bills = {}

    def bill(self, engine, by):
        """vux-bill's JSON rows keyed (account, vm or None, direction), run once per pair."""
        if (engine, by) not in self.bills:
            out = subprocess.run([BILL, "-url", self.stores[engine], *PERIOD, "-by", by,
                                  "-format", "json"], capture_output=True, text=True,
                                 timeout=300)
            self.assertEqual(out.returncode, 0, f"{engine} -by {by}: {out.stderr}")
            rows = {}
            for row in json.loads(out.stdout)["rows"]:
                key = (row["account"], row.get("vm") if by == "vm" else None, row["direction"])
                self.assertNotIn(key, rows, f"{engine}: a row twice")
                rows[key] = row
            self.bills[(engine, by)] = rows
        return self.bills[(engine, by)]

    def rows(self, by):
        """The truth's keys for a grouping, each with its `max` row."""
        keys = [k for k in self.month.truth if (k[1] is None) == (by == "account")]
        return sorted(keys + [(a, v, "max") for a, v, d in keys if d == "rx"], key=str)

    def test_1_bytes_equal_the_truth_within_the_edges(self):
        m = self.month
        for engine in self.stores:
            for by in ("vm", "account"):
                with self.subTest(engine=engine, by=by):
                    got = self.bill(engine, by)
                    self.assertEqual(sorted(got, key=str), self.rows(by),
                                     "one row per account (and VM) and direction, no other")
                    for key in self.rows(by):
                        if key[2] == "max":
                            continue
                        truth, head = m.truth[key], m.edges["head"][key]
                        tail = m.edges["tail"][key]
                        for field, name in FIELDS.items():
                            value = got[key][field]
                            where = f"{key} {field}: bill {value}, truth {truth[name]}, " \
                                    f"head {head[name]}, tail {tail[name]}"
                            self.assertLessEqual(truth[name] - tail[name], value, where)
                            self.assertLessEqual(value, truth[name] + head[name], where)
                            self.assertEqual(value, truth[name] + head[name] - tail[name], where)

    def test_2_95th_percentile_equals_the_generators(self):
        for engine in self.stores:
            for by in ("vm", "account"):
                with self.subTest(engine=engine, by=by):
                    got = self.bill(engine, by)
                    for key in self.rows(by):
                        want = self.month.p95[key]
                        value = got[key]["transit_p95_bytes_per_second"]
                        self.assertAlmostEqual(value, want, delta=P95_DELTA + want * 1e-12,
                                               msg=f"{engine} {key}")


def main():
    global BILL
    parser = argparse.ArgumentParser()
    parser.add_argument("--bill", required=True)
    args, rest = parser.parse_known_args()
    BILL = os.path.abspath(args.bill)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
