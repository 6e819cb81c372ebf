"""What the Python tests and benchmarks share: checks that report every failure of a run,
a free port, waiting for a condition, plain HTTP gets, a Prometheus to scrape the daemon and its queries, and the
transit counters as root reads them.

Import it beside nshost:
    sys.path[:0] = [os.path.join(ROOT, "testing"), os.path.join(ROOT, "testing", "nshost")]
"""
import json
import os
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request


# What the checks of a scripted test found wrong, in the order found. A test runs on after a
# failed check, so that one run shows every failure, and ends by counting this list.
failures = []


def check(cond, what, detail=""):
    """Prints "ok" or "FAIL" and `what` (with `detail` when it failed); a failure is added
    to `failures`."""
    print(("ok   " if cond else "FAIL ") + what + ("" if cond or not detail else "\n" + detail),
          flush=True)
    if not cond:
        failures.append(what)


def free_port(host="127.0.0.1"):
    """A TCP port nobody listens on at the moment (another process may take it later)."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout=30, interval=0.25):
    """The first true value `check` gives within `timeout` seconds; an exception counts as a
    not yet. Raises AssertionError naming `what` and the last answer on expiry."""
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        try:
            last = check()
            if last:
                return last
        except Exception as e:  # the thing waited for may not answer yet
            last = e
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}: {last!r}")


def http_get(url, headers=None, timeout=30):
    """(status, headers as a dict, body) of a GET; an error status raises HTTPError."""
    req = urllib.request.Request(url, headers=headers or {})
    with urllib.request.urlopen(req, timeout=timeout) as resp:
        return resp.status, dict(resp.headers), resp.read()


def start_prometheus(work, listen, targets, interval=1.0, rule_files=(), args=()):
    """A Prometheus listening on `listen` that scrapes `targets` as job "vux" every
    `interval` seconds (and evaluates `rule_files` as often), its data in a new folder
    under `work`. The caller kills and waits for the process it gets."""
    data = tempfile.mkdtemp(dir=work)
    config = os.path.join(data, "prometheus.yml")
    lines = ["global:", f"  scrape_interval: {interval:g}s", f"  scrape_timeout: {interval:g}s"]
    if rule_files:
        lines.append(f"  evaluation_interval: {interval:g}s")
        lines.append("rule_files:")
        lines += [f"  - {path}" for path in rule_files]
    lines += ["scrape_configs:", "  - job_name: vux", "    static_configs:",
              "      - targets: [" + ", ".join(f"'{t}'" for t in targets) + "]"]
    with open(config, "w") as f:
        f.write("\n".join(lines) + "\n")
    return subprocess.Popen(
        ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={data}/tsdb",
         f"--web.listen-address={listen}", *args],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def prometheus_api(address, path, **params):
    """The data of a successful answer of the HTTP API at `address` (host:port)."""
    query = urllib.parse.urlencode(params)
    _, _, body = http_get(f"http://{address}/api/v1/{path}?{query}")
    data = json.loads(body)
    assert data["status"] == "success", data
    return data["data"]


def promql(address, query, at=None):
    """The result of an instant query, at the time `at` (seconds) or now."""
    params = {"query": query}
    if at is not None:
        params["time"] = f"{at:.3f}"
    return prometheus_api(address, "query", **params)["result"]


def nft_rule_counters(chain=("bridge", "vux_accounting", "forward"), timeout=30):
    """{comment: (bytes, packets)} of the chain's rules that have a comment and a counter,
    as `nft -j` lists them in this network namespace."""
    out = subprocess.run(["nft", "-j", "list", "chain", *chain], check=True,
                         capture_output=True, text=True, timeout=timeout).stdout
    counters = {}
    for item in json.loads(out)["nftables"]:
        rule = item.get("rule")
        if not rule or "comment" not in rule:
            continue
        for expr in rule["expr"]:
            if "counter" in expr:
                counters[rule["comment"]] = (expr["counter"]["bytes"], expr["counter"]["packets"])
    return counters
