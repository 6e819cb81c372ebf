#!/usr/bin/python3
"""Prints a per-VM traffic table from one scrape of the daemon (text format on stdin)."""
import collections
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    totals = collections.defaultdict(lambda: collections.defaultdict(float))
    accounts = {}
    for family in text_string_to_metric_families(sys.stdin.read()):
        if not family.name.startswith("vux_vm_"):
            continue
        for sample in family.samples:
            labels = sample.labels
            vm = labels["vm"]
            accounts[vm] = labels["account"]
            kind = family.name.replace("vux_vm_", "")
            totals[vm][(kind, labels["direction"])] += sample.value
    header = f"{'VM':<10} {'account':<9} {'sent B':>10} {'recv B':>10} {'sent pkt':>9} " \
             f"{'recv pkt':>9} {'transit sent B':>15} {'transit recv B':>15}"
    print(header)
    for vm in sorted(totals):
        t = totals[vm]
        print(f"{vm:<10} {accounts[vm]:<9} {t[('bytes', 'tx')]:>10.0f} {t[('bytes', 'rx')]:>10.0f} "
              f"{t[('packets', 'tx')]:>9.0f} {t[('packets', 'rx')]:>9.0f} "
              f"{t[('transit_bytes', 'tx')]:>15.0f} {t[('transit_bytes', 'rx')]:>15.0f}")


if __name__ == "__main__":
    main()
