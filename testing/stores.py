"""Real metric stores and their companions for tests and benchmarks, each started on free
loopback ports with a data folder of its own, waited for until it answers, and stopped with
its folder removed on every way out of its `with` block.

Import it beside vuxtest:
    sys.path[:0] = [os.path.join(ROOT, "testing")]
    import stores

    with stores.VictoriaMetrics() as vm:                  # single node, keeps 100 years
        vm.import_series([{"metric": {"__name__": "up", "job": "x"},
                           "values": [1, 1], "timestamps": [t0_ms, t1_ms]}])
        vm.flush()                                        # imported samples searchable now
        stores.instant(vm.url, "up", at=t1)               # -> result list of /api/v1/query
        stores.query_range(vm.url, "up", t0, t1, 15)      # -> result list of query_range

    with stores.Prometheus(backfill=OPENMETRICS_FILE) as prom:   # blocks made before start
        stores.instant(prom.url, "sum(up)")

    with stores.Webhook() as hook, \\
         stores.Alertmanager(hook.url) as am, \\
         stores.VictoriaMetrics() as vm, \\
         stores.VMAgent(vm.url, targets=["127.0.0.1:9101"], interval=1) as agent, \\
         stores.VMAlert(vm.url, rule_files=[RULES], notifier=am.url, interval=1) as alert:
        hook.wait_for(lambda alerts: any(a["labels"]["alertname"] == "X" for a in alerts))

Every store has `url` (http://127.0.0.1:PORT), `address` (127.0.0.1:PORT), `data` (its
folder), `log()` (what it wrote to stdout and stderr, for assertion messages) and `stop()`
(also what leaving the `with` block does). Extra command-line flags go in `args`; they come
after the defaults, so a flag given there overrides the default one. Each child also dies
when the thread that started it ends (PR_SET_PDEATHSIG), so a test killed by its timeout
leaves no store behind: start stores from the main thread. Slow preparation (a
Prometheus backfill) may run in another thread by calling `prepare()` there first.
`work` puts the data folder under a folder of the caller's instead of the system's temp
folder; either way it is new and removed on stop.

Time arguments of the query helpers are Unix seconds (int or float) or RFC 3339 strings.
"""
import ctypes
import http.server
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import vuxtest

_PR_SET_PDEATHSIG = 1
_LIBC = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # Runs in the child between fork and exec: the kernel sends SIGTERM when the parent dies.
    _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def _post(url, body, content_type="application/octet-stream", timeout=300):
    req = urllib.request.Request(url, data=body, method="POST",
                                 headers={"Content-Type": content_type})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        raise StoreError(f"POST {url} ({len(body)} bytes) answered {e.code}: "
                         f"{e.read()[:1000]!r}") from None


class StoreError(AssertionError):
    """A store did not start or refused a request; the message carries its log's tail."""


class _Process:
    """One child process with a fresh data folder, a free port and a readiness probe."""

    name = "store"
    ready_path = "/health"
    start_timeout = 60

    def __init__(self, work=None, args=()):
        self.args = list(args)
        self.data = tempfile.mkdtemp(prefix=f"vux-{self.name}-", dir=work)
        self.proc = None
        self._log = None
        self.port = None
        self._prepared = False

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    @property
    def url(self):
        return f"http://{self.address}"

    def command(self):
        """The command line, for self.port and self.data."""
        raise NotImplementedError

    def prepare(self):
        """Work before the first start (configuration files, backfill); once only."""
        if not self._prepared:
            self._prepared = True
            self._prepare()

    def _prepare(self):
        pass

    def log(self, tail=4000):
        try:
            with open(os.path.join(self.data, "log.txt"), errors="replace") as f:
                return f.read()[-tail:]
        except OSError:
            return ""

    def start(self):
        self.prepare()
        # A port free now may be taken before the child binds it: a few tries with new ports.
        for _ in range(3):
            self.port = vuxtest.free_port()
            self._log = open(os.path.join(self.data, "log.txt"), "ab")
            self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL,
                                         stdout=self._log, stderr=subprocess.STDOUT,
                                         cwd=self.data, preexec_fn=_die_with_parent)
            if self._wait_ready():
                return self
            self._end_process()
            if "address already in use" not in self.log().lower():
                break
        raise StoreError(f"{self.name} did not start: {self.log()}")

    def _wait_ready(self):
        deadline = time.time() + self.start_timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with urllib.request.urlopen(self.url + self.ready_path, timeout=5) as resp:
                    if resp.status == 200:
                        return True
            except (OSError, urllib.error.HTTPError):
                pass
            time.sleep(0.1)
        return False

    def _end_process(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc = None
        if self._log is not None:
            self._log.close()
            self._log = None

    def stop(self):
        """Stops the process (SIGTERM, then SIGKILL after 20 s) and removes its folder."""
        self._end_process()
        shutil.rmtree(self.data, ignore_errors=True)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()
        return False

    def _write(self, name, text):
        path = os.path.join(self.data, name)
        with open(path, "w") as f:
            f.write(text)
        return path


class VictoriaMetrics(_Process):
    """VictoriaMetrics single node. Keeps 100 years (so a past month is not dropped on
    import) and answers queries up to now (-search.latencyOffset=0s); `args` adds flags."""

    name = "victoria-metrics"

    def command(self):
        return ["victoria-metrics", f"-httpListenAddr={self.address}",
                f"-storageDataPath={self.data}/storage", "-retentionPeriod=100y",
                "-search.latencyOffset=0s", "-loggerLevel=WARN", *self.args]

    def import_series(self, series):
        """Imports series through /api/v1/import: an iterable of objects
        {"metric": {"__name__": ..., label: value}, "values": [...], "timestamps": [ms...]}
        or of their JSON lines (str or bytes), sent in batches of about 16 MiB."""
        batch, size = [], 0
        for item in series:
            if isinstance(item, dict):
                item = json.dumps(item, separators=(",", ":"))
            if isinstance(item, str):
                item = item.encode()
            batch.append(item.rstrip(b"\n"))
            size += len(item)
            if size >= 16 << 20:
                self._import(batch)
                batch, size = [], 0
        if batch:
            self._import(batch)

    def _import(self, lines):
        status, body = _post(self.url + "/api/v1/import", b"\n".join(lines) + b"\n")
        if status // 100 != 2:
            raise StoreError(f"import answered {status}: {body[:500]!r}")

    def flush(self):
        """Makes every sample imported so far visible to queries, and drops cached answers."""
        vuxtest.http_get(self.url + "/internal/force_flush")
        vuxtest.http_get(self.url + "/internal/resetRollupResultCache")


class Prometheus(_Process):
    """Prometheus 2 with its TSDB in the data folder, keeping 100 years. `config` is the
    text of prometheus.yml (default: the global block only); or `targets` gives one job
    `job` scraping them every `interval` seconds, with `rule_files` evaluated as often and
    samples sent to every `remote_write` URL. `backfill` is an OpenMetrics file turned into
    blocks by `promtool tsdb create-blocks-from openmetrics` before the start
    (`max_block_duration` of each block)."""

    name = "prometheus"
    ready_path = "/-/ready"

    def __init__(self, work=None, args=(), config=None, targets=(), job="vux", interval=15,
                 rule_files=(), remote_write=(), backfill=None, max_block_duration="744h"):
        super().__init__(work, args)
        self.config, self.targets, self.job, self.interval = config, targets, job, interval
        self.rule_files, self.remote_write = list(rule_files), list(remote_write)
        self.backfill, self.max_block_duration = backfill, max_block_duration

    def _prepare(self):
        if self.config is None:
            lines = ["global:", f"  scrape_interval: {self.interval:g}s",
                     f"  scrape_timeout: {self.interval:g}s",
                     f"  evaluation_interval: {self.interval:g}s"]
            if self.rule_files:
                lines += ["rule_files:"] + [f"  - {p}" for p in self.rule_files]
            if self.targets:
                lines += ["scrape_configs:", f"  - job_name: {self.job}", "    static_configs:",
                          "      - targets: [" + ", ".join(f"'{t}'" for t in self.targets) + "]"]
            if self.remote_write:
                lines += ["remote_write:"] + [f"  - url: {u}" for u in self.remote_write]
            self.config = "\n".join(lines) + "\n"
        self._write("prometheus.yml", self.config)
        os.makedirs(os.path.join(self.data, "tsdb"), exist_ok=True)
        if self.backfill is not None:
            backfill(self.backfill, os.path.join(self.data, "tsdb"), self.max_block_duration)

    def command(self):
        return ["prometheus", f"--config.file={self.data}/prometheus.yml",
                f"--storage.tsdb.path={self.data}/tsdb", "--storage.tsdb.retention.time=100y",
                f"--web.listen-address={self.address}", "--web.enable-remote-write-receiver",
                "--log.level=warn", *self.args]


def backfill(openmetrics, tsdb, max_block_duration="744h"):
    """Turns an OpenMetrics file (ending in "# EOF") into TSDB blocks in the folder `tsdb`,
    as Prometheus reads them on its next start."""
    out = subprocess.run(["promtool", "tsdb", "create-blocks-from", "openmetrics",
                          f"--max-block-duration={max_block_duration}", openmetrics, tsdb],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise StoreError(f"promtool create-blocks-from failed: {out.stderr[-4000:]}")


class VMAgent(_Process):
    """vmagent scraping `targets` as job `job` every `interval` seconds (or scraping as the
    prometheus.yml text `config` says) and writing every sample to `remote_write` (a store's
    base URL; /api/v1/write is appended)."""

    name = "vmagent"

    def __init__(self, remote_write, work=None, args=(), targets=(), job="vux", interval=15,
                 config=None):
        super().__init__(work, args)
        self.remote_write = remote_write
        if config is None:
            config = "\n".join([
                "global:", f"  scrape_interval: {interval:g}s", f"  scrape_timeout: {interval:g}s",
                "scrape_configs:", f"  - job_name: {job}", "    static_configs:",
                "      - targets: [" + ", ".join(f"'{t}'" for t in targets) + "]"]) + "\n"
        self.config = config

    def _prepare(self):
        self._write("scrape.yml", self.config)

    def command(self):
        return ["vmagent", f"-httpListenAddr={self.address}",
                f"-promscrape.config={self.data}/scrape.yml",
                f"-remoteWrite.url={self.remote_write}/api/v1/write",
                f"-remoteWrite.tmpDataPath={self.data}/queue", "-remoteWrite.flushInterval=1s",
                "-loggerLevel=WARN", *self.args]


class VMAlert(_Process):
    """vmalert evaluating `rule_files` every `interval` seconds against `datasource` (a
    store's base URL), writing recorded series and alert states to `remote_write` and
    restoring them from `remote_read` (both default to the datasource), and sending alerts
    to `notifier` (an Alertmanager's base URL; none by default)."""

    name = "vmalert"

    def __init__(self, datasource, rule_files, work=None, args=(), remote_write=None,
                 remote_read=None, notifier=None, interval=15):
        super().__init__(work, args)
        self.datasource, self.rule_files = datasource, list(rule_files)
        self.remote_write = remote_write or datasource
        self.remote_read = remote_read or datasource
        self.notifier, self.interval = notifier, interval

    def command(self):
        cmd = ["vmalert", f"-httpListenAddr={self.address}", f"-datasource.url={self.datasource}",
               f"-remoteWrite.url={self.remote_write}", f"-remoteRead.url={self.remote_read}",
               f"-evaluationInterval={self.interval:g}s", "-loggerLevel=WARN"]
        cmd += [f"-rule={path}" for path in self.rule_files]
        # vmalert refuses to start without a notifier unless told that none is wanted.
        cmd.append(f"-notifier.url={self.notifier}" if self.notifier else "-notifier.blackhole")
        return cmd + self.args


class Alertmanager(_Process):
    """Alertmanager (no cluster) sending every alert to the webhook `receiver` (a URL) at
    once and again every `repeat` seconds; or configured by the alertmanager.yml text
    `config`."""

    name = "alertmanager"
    ready_path = "/-/ready"

    def __init__(self, receiver=None, work=None, args=(), config=None, repeat=3600):
        super().__init__(work, args)
        if config is None:
            config = "\n".join([
                "route:", "  receiver: hook", "  group_by: ['...']", "  group_wait: 0s",
                "  group_interval: 1s", f"  repeat_interval: {repeat:g}s", "receivers:",
                "  - name: hook", "    webhook_configs:", f"      - url: '{receiver}'",
                "        send_resolved: true"]) + "\n"
        self.config = config

    def _prepare(self):
        self._write("alertmanager.yml", self.config)

    def command(self):
        return ["prometheus-alertmanager", f"--config.file={self.data}/alertmanager.yml",
                f"--storage.path={self.data}/am", f"--web.listen-address={self.address}",
                "--cluster.listen-address=", "--log.level=warn", *self.args]


class Webhook:
    """An HTTP server on a free loopback port recording what Alertmanager delivers:
    `posts` holds every body (decoded JSON) in arrival order, `alerts()` their alerts."""

    def __init__(self):
        self.posts = []
        self._lock = threading.Lock()
        self._server = None
        self._thread = None
        self.url = None

    def __enter__(self):
        hook = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                try:
                    payload = json.loads(body)
                except ValueError:
                    payload = {"undecodable": body.decode(errors="replace")}
                with hook._lock:
                    hook.posts.append(payload)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}/"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
        return False

    def alerts(self):
        """Every alert delivered so far (the `alerts` of each post), oldest first."""
        with self._lock:
            return [a for p in self.posts for a in p.get("alerts", [])]

    def wait_for(self, check, timeout=120):
        """The first true value of check(self.alerts()) within `timeout` seconds."""
        return vuxtest.wait_for("a webhook delivery", lambda: check(self.alerts()),
                                timeout=timeout, interval=0.2)


def _seconds(t):
    return t if isinstance(t, str) else f"{t:.3f}"


def api(url, path, timeout=300, **params):
    """The `data` of a successful answer of a Prometheus-compatible HTTP API at `url`
    (its base URL); a failure raises StoreError with the answer's body."""
    query = urllib.parse.urlencode(params)
    try:
        _, _, body = vuxtest.http_get(f"{url}/api/v1/{path}?{query}", timeout=timeout)
    except urllib.error.HTTPError as e:
        raise StoreError(f"{path} {params}: {e.code} {e.read()[:1000]!r}") from None
    data = json.loads(body)
    if data.get("status") != "success":
        raise StoreError(f"{path} {params}: {data}")
    return data["data"]


def instant(url, query, at=None):
    """The result of an instant query at `at` (default now)."""
    params = {"query": query}
    if at is not None:
        params["time"] = _seconds(at)
    return api(url, "query", **params)["result"]


def query_range(url, query, start, end, step):
    """The result of a range query from `start` to `end` every `step` seconds."""
    return api(url, "query_range", query=query, start=_seconds(start), end=_seconds(end),
               step=f"{step:g}s" if not isinstance(step, str) else step)["result"]


def scalar(url, query, at=None):
    """The single value of an instant query as a float (None if its result is empty)."""
    result = instant(url, query, at)
    if not result:
        return None
    if isinstance(result, list):
        assert len(result) == 1, result
        return float(result[0]["value"][1])
    return float(result[1])

