#!/usr/bin/python3
"""vux-bill on samples scraped live: a metrics endpoint of ours scraped every second by
vmagent into VictoriaMetrics and by Prometheus, with a tap that vanishes for a while (both
write staleness markers, which VictoriaMetrics returns as NaN) and comes back with its
counters restarted, and a tap that appears midway. The bill on each store must equal the
step sum of exactly the values that store's scraper was served.

    staleness_test.py VUX_BILL
"""
import http.server
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "..", "testing")]
import stores  # noqa: E402
import vuxtest  # noqa: E402
from vuxtest import check, failures  # noqa: E402

BILL = sys.argv[1]
SCRAPES = 24  # per scraper


class Endpoint:
    """Serves vux_vm_transit_bytes_total for taps a, b and c to each scraper (told apart by
    User-Agent), each with counters of its own that grow on every scrape it makes: b is
    absent from its 8th to its 13th scrape and then starts again from a small value, c
    appears at the 5th. `served[scraper][(tap, direction)]` lists what was served."""

    def __init__(self):
        self.lock = threading.Lock()
        self.scrapes, self.values, self.served = {}, {}, {}
        outer = self
        rng = random.Random(7)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                who = "prometheus" if "Prometheus" in self.headers.get("User-Agent", "") \
                    else "vmagent"
                with outer.lock:
                    n = outer.scrapes[who] = outer.scrapes.get(who, 0) + 1
                    lines = ["# TYPE vux_vm_transit_bytes_total counter"]
                    for tap in ("a", "b", "c"):
                        if (tap == "b" and 8 <= n <= 13) or (tap == "c" and n < 5) or n > SCRAPES:
                            continue
                        for d in ("rx", "tx"):
                            key = (who, tap, d)
                            if tap == "b" and n == 14:
                                outer.values[key] = 0  # the tap was created anew
                            outer.values[key] = outer.values.get(key, 0) + \
                                rng.randrange(100, 100000)
                            outer.served.setdefault(who, {}).setdefault((tap, d), []).append(
                                outer.values[key])
                            lines.append(
                                f'vux_vm_transit_bytes_total{{account="acme",direction="{d}",'
                                f'host="h1",protocol="v4",tap="tap{tap}-0",vm="{tap}"}} '
                                f'{outer.values[key]}')
                body = ("\n".join(lines) + "\n").encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain; version=0.0.4")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.address = f"127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def step_sum(values):
    total, prev = 0, None
    for v in values:
        total += v if prev is None or v < prev else v - prev
        prev = v
    return total


def main():
    missing = [p for p in ("victoria-metrics", "prometheus", "promtool", "vmagent")
               if shutil.which(p) is None]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed", file=sys.stderr)
        sys.exit(77)
    ep = Endpoint()
    start = math.floor(time.time()) - 1
    try:
        with tempfile.TemporaryDirectory(prefix="vux-bill-stale-") as work, \
                stores.VictoriaMetrics(work=work) as vm, \
                stores.VMAgent(vm.url, work=work, targets=[ep.address], interval=1), \
                stores.Prometheus(work=work, targets=[ep.address], interval=1) as prom:
            vuxtest.wait_for("every scrape served",
                             lambda: min(ep.scrapes.get(w, 0) for w in ("vmagent", "prometheus"))
                             > SCRAPES + 3, timeout=120)
            time.sleep(3)  # the last samples written
            vm.flush()
            end = math.floor(time.time())
            raw = stores.instant(vm.url, 'vux_vm_transit_bytes_total{tap="tapb-0"}[10m]', at=end)
            check(any(v == "NaN" for s in raw for _, v in s["values"]),
                  "VictoriaMetrics returns b's staleness markers as NaN", json.dumps(raw)[:2000])
            for engine, url, who in (("victoria-metrics", vm.url, "vmagent"),
                                     ("prometheus", prom.url, "prometheus")):
                p = subprocess.run([BILL, "-url", url, "-from", str(start - 600), "-to", str(end),
                                    "-by", "vm", "-format", "json"], capture_output=True,
                                   text=True, timeout=120)
                check(p.returncode == 0, f"{engine}: vux-bill exits 0", p.stderr)
                if p.returncode != 0:
                    continue
                rows = {(r["vm"], r["direction"]): r["transit_bytes"]
                        for r in json.loads(p.stdout)["rows"]}
                for tap in ("a", "b", "c"):
                    for d in ("rx", "tx"):
                        want = step_sum(ep.served[who][(tap, d)])
                        got = rows.get((tap, d))
                        check(got == want, f"{engine}: {tap} {d} is the step sum of what was "
                              "served", f"got {got} want {want}")
    finally:
        ep.close()
    if failures:
        print(f"{len(failures)} failed", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
