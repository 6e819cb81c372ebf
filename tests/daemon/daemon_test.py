#!/usr/bin/python3
"""Runs the real daemon binary: command line, fatal exits, and HTTP over real TCP."""
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TESTING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing")
sys.path[:0] = [TESTING, os.path.join(TESTING, "nshost")]
import nshost  # noqa: E402  (node.xml is written there only)
from vuxtest import free_port  # noqa: E402

BINARY = os.environ.get("VUX_BINARY", "")
LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
PAGE = (b'<html><body><h1>VUX BW Exporter</h1><p><a href="/metrics">Metrics</a></p>'
        b'</body></html>')
USAGE = ("Usage of {}:\n"
         "  -corvane-url string\n"
         "    \tCorvane base URL (e.g. https://host)\n"
         "  -listen string\n"
         "    \tAddress to listen on for metrics (default \":9101\")\n")


class Env:
    """A temp dir with a PATH holding recording fakes of the external tools, so that a
    test can tell whether the daemon ran any of them."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.bin = os.path.join(self.dir.name, "bin")
        self.ran = os.path.join(self.dir.name, "ran")
        os.mkdir(self.bin)
        for tool in ("virsh", "nft"):
            path = os.path.join(self.bin, tool)
            with open(path, "w") as f:
                f.write("#!/bin/sh\necho %s >> %s\n" % (tool, self.ran))
            os.chmod(path, 0o755)
        self.env = {k: v for k, v in os.environ.items() if k != "CORVANE_API_TOKEN"}
        self.env["PATH"] = self.bin + ":/usr/bin:/bin"
        self.env["LIBVIRT_DEFAULT_URI"] = "test:///default"

    def close(self):
        self.dir.cleanup()

    def tools_run(self):
        return os.path.exists(self.ran)


def run(args, env=None, timeout=60):
    e = env or Env()
    p = subprocess.run([BINARY] + args, env=e.env, capture_output=True, timeout=timeout)
    if env is None:
        e.close()
    return p.returncode, p.stderr.decode()


def messages(stderr):
    out = []
    for line in stderr.splitlines():
        m = LINE.match(line)
        out.append(m.group(1) if m else "UNPREFIXED: " + line)
    return out


class CommandLine(unittest.TestCase):
    def test_help_forms_print_usage_and_exit_0(self):
        for args in (["-h"], ["--help"], ["-help=x"], ["--h"], ["-listen", ":1", "-h"]):
            code, err = run(args)
            self.assertEqual((code, err), (0, USAGE.format(BINARY)), args)

    def test_bad_command_lines_exit_2(self):
        cases = [
            (["-x"], "flag provided but not defined: -x"),
            (["--nope=1"], "flag provided but not defined: -nope"),
            (["-listen"], "flag needs an argument: -listen"),
            (["---x"], "bad flag syntax: ---x"),
            (["-=x"], "bad flag syntax: -=x"),
        ]
        for args, first in cases:
            code, err = run(args)
            self.assertEqual((code, err), (2, first + "\n" + USAGE.format(BINARY)), args)

    def test_missing_token_is_fatal_before_any_work(self):
        port = free_port()
        for token in (None, ""):
            env = Env()
            if token is not None:
                env.env["CORVANE_API_TOKEN"] = token
            code, err = run(["-listen", "127.0.0.1:%d" % port, "-corvane-url", "http://h"], env)
            self.assertEqual(code, 1)
            self.assertEqual(messages(err), [
                "CORVANE_API_TOKEN environment variable is required when -corvane-url is set"])
            self.assertFalse(env.tools_run())
            env.close()

    def test_serving_failures_are_fatal(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            addr = "127.0.0.1:%d" % busy.getsockname()[1]
            code, err = run(["-listen", addr])
            self.assertEqual(code, 1)
            lines = messages(err)
            # The first discovery's line comes first; the listener's two lines end the log.
            self.assertEqual(lines[:-2], ["Updated tap mapping: 0 interfaces"])
            self.assertEqual(lines[-2], "Listening on " + addr)
            self.assertIn("address already in use", lines[-1])
        # The value after -listen is taken as it is, and the account directory stays off.
        code, err = run(["-listen", "-corvane-url"])
        self.assertEqual(code, 1)
        self.assertEqual(messages(err)[-2:], [
            "Listening on -corvane-url",
            "listen tcp: address -corvane-url: missing port in address"])


    def test_empty_account_url_is_no_account_service(self):
        d = Daemon(args=["-corvane-url="])
        try:
            with d.connect() as s:
                self.assertEqual(request(s, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")[0], 200)
            self.assertNotIn("CORVANE", d.text())
        finally:
            d.stop()

    def test_start_up_without_threads_is_a_fatal_line(self):
        def no_threads():
            if os.getuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))
        env = Env()
        os.chmod(env.dir.name, 0o755)
        p = subprocess.run([BINARY, "-listen", "127.0.0.1:%d" % free_port()], env=env.env,
                           capture_output=True, timeout=60, preexec_fn=no_threads)
        env.close()
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 1, err)
        self.assertTrue(all(not m.startswith("UNPREFIXED") for m in messages(err)), err)
        self.assertNotIn("Listening on", err)


class Secrets(unittest.TestCase):
    def test_children_never_see_the_token(self):
        # virsh and nft print their environment; a scrape makes nft run.
        env = Env()
        for tool in ("virsh", "nft"):
            path = os.path.join(env.bin, tool)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nenv >> %s/%s.env\n" % (env.dir.name, tool))
            os.chmod(path, 0o755)
        token = "Tok-Zq81-secret"
        env.env["CORVANE_API_TOKEN"] = token
        env.env["VUX_MARKER"] = "inherited"
        port = free_port()
        p = subprocess.Popen([BINARY, "-listen", "127.0.0.1:%d" % port,
                              "-corvane-url", "http://127.0.0.1:1"],
                             env=env.env, stderr=subprocess.PIPE)
        try:
            deadline = time.time() + 60
            while time.time() < deadline:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                        self.assertEqual(scrape(s)[0], 200)
                    break
                except OSError:
                    time.sleep(0.05)
        finally:
            p.kill()
            err = p.communicate()[1].decode()
        for tool in ("virsh", "nft"):
            with open(os.path.join(env.dir.name, tool + ".env")) as f:
                seen = f.read()
            self.assertIn("VUX_MARKER=inherited", seen, tool)
            self.assertIn("LIBVIRT_DEFAULT_URI=test:///default", seen, tool)
            self.assertNotIn("CORVANE_API_TOKEN", seen, tool)
            self.assertNotIn(token, seen, tool)
        # The token was read all the same: the failed fetch names it masked.
        self.assertIn("/api/v1/internal/***/bandwidth/vm_accounts", err)
        self.assertNotIn(token, err)
        env.close()


class NoThreadForARequest(unittest.TestCase):
    def test_503_when_no_handler_thread_can_start(self):
        # A user of its own whose process limit is the fewest threads the daemon can start
        # with: then no request can get a thread of its own, and each is refused with 503.
        env = Env()
        os.chmod(env.dir.name, 0o755)
        env.env["PATH"] = env.dir.name  # no virsh at all: start-up runs no child
        try:
            for limit in range(2, 24):
                port = free_port()

                def demote():
                    os.setgid(54321)
                    os.setuid(54321)
                    resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
                p = subprocess.Popen([BINARY, "-listen", "127.0.0.1:%d" % port], env=env.env,
                                     stderr=subprocess.PIPE, preexec_fn=demote, cwd="/")
                try:
                    deadline, listening = time.time() + 30, False
                    while time.time() < deadline and p.poll() is None and not listening:
                        try:
                            socket.create_connection(("127.0.0.1", port), timeout=5).close()
                            listening = True
                        except OSError:
                            time.sleep(0.05)
                    if not listening:
                        continue
                    for _ in range(2):
                        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                            out, closed = read_to_close(s)
                        self.assertTrue(out.startswith(b"HTTP/1.1 503 "), out)
                        self.assertTrue(closed)
                    self.assertIsNone(p.poll())
                    return
                finally:
                    p.kill()
                    p.communicate()
            self.fail("the daemon never started under any process limit")
        finally:
            env.close()


class Daemon:
    def __init__(self, nofile=None, args=(), env=None, soft_nofile=None):
        self.env = Env()
        self.env.env.update(env or {})
        self.log = open(os.path.join(self.env.dir.name, "log"), "w+")
        self.port = free_port()
        limit = None
        if nofile:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        elif soft_nofile:
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft_nofile, hard))
        self.proc = subprocess.Popen([BINARY, "-listen", "127.0.0.1:%d" % self.port] + list(args),
                                     env=self.env.env, stderr=self.log, preexec_fn=limit)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("daemon ended: " + self.text())
                time.sleep(0.05)
        raise RuntimeError("daemon never listened: " + self.text())

    def text(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        return s

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()
        self.env.close()


def read_reply(s, buf=b""):
    """Reads one reply with a Content-Length (or headers only for HEAD/301 without body
    length); returns (status, headers, body, rest)."""
    while b"\r\n\r\n" not in buf:
        d = s.recv(65536)
        if not d:
            raise EOFError(buf)
        buf += d
    head, buf = buf.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, v = line.split(": ", 1)
        headers[k.lower()] = v
    return status, headers, buf


def request(s, raw, head=False):
    s.sendall(raw)
    status, headers, buf = read_reply(s)
    if head:
        return status, headers, buf
    n = int(headers.get("content-length", "0"))
    while len(buf) < n:
        d = s.recv(65536)
        if not d:
            break
        buf += d
    return status, headers, buf[:n]


def read_to_close(s):
    out = b""
    while True:
        try:
            d = s.recv(65536)
        except ConnectionResetError:
            return out, True
        if not d:
            return out, True
        out += d


class Http(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Daemon()

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()

    def test_landing_page_for_every_method_and_path(self):
        for method in ("GET", "POST", "DELETE"):
            for path in ("/", "/metrics/", "/foo", "/index.html"):
                with self.d.connect() as s:
                    status, h, body = request(s, b"%s %s HTTP/1.1\r\nHost: x\r\n"
                                              b"Content-Length: 0\r\n\r\n" % (
                                                  method.encode(), path.encode()))
                    self.assertEqual((status, body), (200, PAGE), (method, path))
                    self.assertEqual(h["content-type"], "text/html; charset=utf-8")
                    self.assertEqual(h["content-length"], str(len(PAGE)))

    def test_user_signals_never_end_the_daemon(self):
        import signal
        for sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGUSR2, signal.SIGUSR2):
            self.d.proc.send_signal(sig)
        time.sleep(0.3)
        self.assertIsNone(self.d.proc.poll())
        with self.d.connect() as s:
            self.assertEqual(request(s, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")[0], 200)

    def test_head_has_headers_only(self):
        with self.d.connect() as s:
            status, h, rest = request(s, b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", head=True)
            self.assertEqual((status, h["content-type"], h["content-length"]),
                             (200, "text/html; charset=utf-8", str(len(PAGE))))
            # No body: the next reply on the connection follows at once.
            s.sendall(b"GET /next HTTP/1.1\r\nHost: x\r\n\r\n")
            status, h, body = read_reply(s, rest)
            self.assertEqual(status, 200)

    def test_redirect_to_canonical_path(self):
        with self.d.connect() as s:
            # A backslash goes out encoded: a browser would read "/\\evil" as "//evil".
            for target, location in ((b"//metrics", "/metrics"),
                                     (b"/a/../metrics?x=1", "/metrics?x=1"),
                                     (b"/foo//", "/foo/"),
                                     (b"/./\\evil.example", "/%5Cevil.example")):
                status, h, _ = request(s, b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target)
                self.assertEqual((status, h.get("location")), (301, location), target)

    def test_keep_alive_and_http10(self):
        with self.d.connect() as s:
            for i in range(5):
                status, _, body = request(s, b"GET /%d HTTP/1.1\r\nHost: x\r\n\r\n" % i)
                self.assertEqual((status, body), (200, PAGE))
        with self.d.connect() as s:
            status, h, body = request(s, b"GET / HTTP/1.0\r\n\r\n")
            self.assertEqual((status, body), (200, PAGE))
            self.assertEqual(read_to_close(s), (b"", True))
        with self.d.connect() as s:
            for i in range(2):
                status, h, body = request(s, b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                self.assertEqual((status, body, h["connection"]), (200, PAGE, "keep-alive"))

    def test_oversized_headers_and_malformed_requests_close(self):
        cases = [
            (b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * (1048576 + 4096) + b"\r\n\r\n",
             431, b"431 Request Header Fields Too Large"),
            (b"NOT HTTP AT ALL\r\n\r\n", 400, b"400 Bad Request"),
            (b"GET / HTTP/1.1\r\nNo-Colon-Here\r\n\r\n", 400, b"400 Bad Request"),
        ]
        for raw, want, body in cases:
            with self.d.connect() as s:
                s.sendall(raw)
                out, closed = read_to_close(s)
                self.assertTrue(closed)
                self.assertTrue(out.startswith(b"HTTP/1.1 %d " % want), out[:100])
                self.assertTrue(out.split(b"\r\n\r\n", 1)[1].startswith(body), out[:300])


    def test_expect_100_continue(self):
        with self.d.connect() as s:
            s.settimeout(10)
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                      b"Content-Length: 5\r\n\r\n")
            got = b""
            while b"\r\n\r\n" not in got:
                got += s.recv(100)
            self.assertEqual(got, b"HTTP/1.1 100 Continue\r\n\r\n")
            status, _, body = request(s, b"hello")
            self.assertEqual((status, body), (200, PAGE))

    def test_unknown_expectation_gets_417(self):
        # Neither an interim reply nor the page: the client learns before it sends its body
        # that its expectation cannot be met, and the connection ends.
        for expect in (b"100-continue, x-other", b"200-ok", b"100-continue=1"):
            with self.d.connect() as s:
                s.settimeout(10)
                s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nExpect: " + expect +
                          b"\r\nContent-Length: 5\r\n\r\n")
                out, closed = read_to_close(s)
                self.assertTrue(out.startswith(b"HTTP/1.1 417 Expectation Failed\r\n"), out)
                self.assertTrue(out.endswith(b"\r\n\r\n417 Expectation Failed"), out)
                self.assertTrue(closed)

    def test_every_part_of_a_request_is_bounded(self):
        # A chunk-size line or trailer that never ends, or a body over its limit: a clear
        # status and the end of the connection, long before 64 MiB were taken in.
        chunked = b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        cases = [(chunked + b"1", 400), (chunked + b"0\r\nX: ", 400),
                 (b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413),
                 (chunked + b"200000\r\n", 413)]
        for raw, want in cases:
            with self.d.connect() as s:
                s.settimeout(30)
                s.sendall(raw)
                sent, piece = 0, b"a" * 65536
                out = b""
                s.setblocking(False)
                while sent < 64 << 20 and not out:
                    try:
                        sent += s.send(piece)
                    except BlockingIOError:
                        time.sleep(0.01)
                    except OSError:
                        break
                    try:
                        out = s.recv(65536)
                    except BlockingIOError:
                        pass
                    except OSError:
                        break
                s.setblocking(True)
                rest, closed = read_to_close(s)
                out += rest
                self.assertTrue(out.startswith(b"HTTP/1.1 %d " % want), (raw, out[:200]))
                self.assertTrue(closed)
                self.assertLess(sent, 64 << 20, raw)


class FdExhaustion(unittest.TestCase):
    def test_accept_errors_are_retried(self):
        d = Daemon(nofile=32)
        try:
            clients = []
            for _ in range(40):
                clients.append(d.connect())
            deadline = time.time() + 60
            pat = re.compile(r"http: Accept error: .*too many open files; retrying in 5ms")
            while time.time() < deadline and not pat.search(d.text()):
                time.sleep(0.05)
            self.assertRegex(d.text(), pat)
            for c in clients:
                c.close()
            with d.connect() as s:
                s.settimeout(60)
                status, _, body = request(s, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual((status, body), (200, PAGE))
            self.assertIsNone(d.proc.poll())
        finally:
            d.stop()


class HostileClients(unittest.TestCase):
    """Clients that stall, smuggle or hog descriptors must not take other scrapers down."""

    @classmethod
    def setUpClass(cls):
        cls.d = Daemon()

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()

    def scrape_time(self):
        t0 = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.d.port), timeout=5) as s:
            status, _, body, _ = scrape(s)
        self.assertEqual(status, 200)
        self.assertIn(b"promhttp_metric_handler_requests_total", body)
        return time.monotonic() - t0

    def test_a_client_that_never_reads_stalls_nobody(self):
        for raw in (b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
                    b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"):
            stalled = socket.socket()
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled.connect(("127.0.0.1", self.d.port))
            stalled.setblocking(False)
            # Requests back to back, replies never read, until the daemon stops taking
            # them for a second (bounded in time).
            batch, blocked_since, deadline = raw * 200, None, time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    stalled.send(batch)
                    blocked_since = None
                except BlockingIOError:
                    blocked_since = blocked_since or time.monotonic()
                    if time.monotonic() - blocked_since > 1:
                        break
                    time.sleep(0.01)
            self.assertIsNotNone(blocked_since, raw)
            self.assertLess(self.scrape_time(), 2, raw)
            stalled.close()

    def test_ambiguous_bodies_get_501_and_nothing_after_them(self):
        smuggled = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
        for coding in (b"xchunked", b"chunked, gzip", b"gzip"):
            with self.d.connect() as s:
                s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: %s\r\n\r\n%s"
                          % (coding, smuggled))
                out, closed = read_to_close(s)
                self.assertTrue(closed, coding)
                self.assertTrue(out.startswith(b"HTTP/1.1 501 Not Implemented\r\n"), out)
                self.assertEqual(out.split(b"\r\n\r\n", 1)[1],
                                 b"501 Not Implemented: unsupported transfer encoding")
                self.assertEqual(out.count(b"HTTP/1.1"), 1, out)
        with self.d.connect() as s:
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
                      b"Content-Length: 3\r\n\r\nabc" + smuggled)
            out, closed = read_to_close(s)
            self.assertTrue(out.startswith(b"HTTP/1.1 400 "), out)
            self.assertEqual(out.count(b"HTTP/1.1"), 1, out)

    def test_head_deadline(self):
        # One byte of the head every 5 s: the connection ends 30 s after the first byte,
        # unanswered, while others are served.
        with self.d.connect() as s:
            s.settimeout(0.1)
            t0 = time.monotonic()
            closed_at = None
            for c in b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 20:
                try:
                    s.send(bytes([c]))
                except OSError:
                    closed_at = time.monotonic()
                    break
                end = time.monotonic() + 5
                while closed_at is None and time.monotonic() < end:
                    try:
                        got = s.recv(100)
                        self.assertEqual(got, b"")
                        closed_at = time.monotonic()
                    except socket.timeout:
                        pass
                    except ConnectionResetError:
                        closed_at = time.monotonic()
                if closed_at:
                    break
                self.assertLess(self.scrape_time(), 2)
            self.assertIsNotNone(closed_at)
            self.assertGreaterEqual(closed_at - t0, 29)
            self.assertLess(closed_at - t0, 40)


class SlowGatherings(unittest.TestCase):
    """A daemon whose nft takes a second and notes each run: what a scrape costs."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.runs = os.path.join(cls.dir.name, "runs")
        bin_dir = os.path.join(cls.dir.name, "bin")
        os.mkdir(bin_dir)
        for tool, script in (("nft", "echo run >> %s\nsleep 1\n" % cls.runs), ("virsh", "")):
            with open(os.path.join(bin_dir, tool), "w") as f:
                f.write("#!/bin/sh\n" + script)
            os.chmod(os.path.join(bin_dir, tool), 0o755)
        cls.d = Daemon(env={"PATH": bin_dir + ":/usr/bin:/bin"})

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        cls.dir.cleanup()

    def nft_runs(self):
        try:
            with open(self.runs) as f:
                return len(f.read().split())
        except FileNotFoundError:
            return 0

    def test_a_burst_of_abandoned_scrapes_costs_about_one(self):
        # 300 scrapes sent and reset within a moment: work for clients that are gone is
        # not started, and scrapes that overlap share one gathering.
        before = self.nft_runs()
        t0 = time.monotonic()
        clients = []
        for _ in range(300):
            c = socket.create_connection(("127.0.0.1", self.d.port), timeout=10)
            c.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            clients.append(c)
        for c in clients:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
            c.close()
        burst = time.monotonic() - t0
        time.sleep(3)
        runs = self.nft_runs() - before
        t0 = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.d.port), timeout=30) as s:
            status, _, body, _ = scrape(s)
        after = time.monotonic() - t0
        sys.stderr.write("\nburst of 300 sent and reset in %.2f s: %d nft runs; the next "
                         "scrape took %.2f s\n" % (burst, runs, after))
        self.assertEqual(status, 200)
        self.assertLessEqual(runs, 10)

    def test_overlapping_scrapes_share_a_gathering_and_count_each(self):
        before = self.nft_runs()
        import threading
        results = []

        def one():
            with socket.create_connection(("127.0.0.1", self.d.port), timeout=30) as s:
                results.append(scrape(s))
        threads = [threading.Thread(target=one) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([r[0] for r in results], [200] * 8)
        self.assertLessEqual(self.nft_runs() - before, 3)
        # Each reply shows the scrapes in flight at its own moment, itself among them.
        for r in results:
            flight = int(sample_values(r[2].decode())["promhttp_metric_handler_requests_in_flight"])
            self.assertGreaterEqual(flight, 1)
        with socket.create_connection(("127.0.0.1", self.d.port), timeout=30) as s:
            values = sample_values(scrape(s)[2].decode())
        self.assertEqual(values["promhttp_metric_handler_requests_in_flight"], "1")

    def test_many_header_fields_cost_about_their_size(self):
        # 20 scrapes held in their gathering, each with 250,000 empty header fields (1 MB).
        head = (b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + b"a:\r\n" * 250000 + b"\r\n")
        clients = []
        for _ in range(20):
            c = socket.create_connection(("127.0.0.1", self.d.port), timeout=30)
            c.sendall(head)
            clients.append(c)
        for c in clients:
            status, _, buf = read_reply(c)
            self.assertEqual(status, 200)
            c.close()
        peak = vm_hwm_kib(self.d.proc.pid)
        sys.stderr.write("\n20 held scrapes of 250,000 header fields each: peak %d MiB\n"
                         % (peak // 1024))
        if not os.environ.get("VUX_SANITIZED"):
            self.assertLess(peak, 150 * 1024)


class ConnectionFlood(unittest.TestCase):
    """Many connections each holding a partial head of 12 KB: what they hold together is
    bounded by the head budget, and what they freed goes back once they are gone."""

    CONNECTIONS, HEAD = 15000, 12000
    BUDGET_KIB = 128 * 1024

    def test_partial_heads_are_bounded_in_total_and_given_back(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = self.CONNECTIONS + 1000
        if hard != resource.RLIM_INFINITY and hard < need:
            self.skipTest("hard descriptor limit below %d" % need)
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
        d = Daemon(nofile=need)
        clients = []
        try:
            with d.connect() as s:
                self.assertEqual(scrape(s)[0], 200)
            base = wait_rss_kib(d.proc.pid, 0, 0)
            head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * self.HEAD
            for _ in range(self.CONNECTIONS):
                c = socket.socket()
                c.connect(("127.0.0.1", d.port))
                try:
                    c.sendall(head)
                except OSError:
                    pass  # refused with 503 already: the budget is taken
                clients.append(c)
            time.sleep(2)  # every head read, as far as the budget lets
            held = proc_status(d.proc.pid, "VmRSS")
            for c in clients:
                c.close()
            clients = []
            # Back near the level before the flood. What stays is under 3 KiB a connection:
            # the I/O library keeps a small record of every socket once open at the same
            # time for reuse, and each pins the page it sits on.
            kept = self.CONNECTIONS * 3
            after = wait_rss_kib(d.proc.pid, base + kept)
            sys.stderr.write("\n%d connections with %d-byte partial heads: resident %d MiB "
                             "before, %d MiB while held, %d MiB after they closed\n" %
                             (self.CONNECTIONS, self.HEAD, base // 1024, held // 1024,
                              after // 1024))
            with d.connect() as s:
                self.assertEqual(scrape(s)[0], 200)
            if not os.environ.get("VUX_SANITIZED"):
                # The heads' buffers within the budget, the sessions a few KiB each.
                self.assertLess(held - base, self.BUDGET_KIB + self.CONNECTIONS * 5)
                self.assertLessEqual(after - base, kept)
        finally:
            for c in clients:
                c.close()
            d.stop()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class ManyScrapesOneGathering(unittest.TestCase):
    """A daemon whose nft takes 3 s: scrapes that pile up behind one gathering."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        bin_dir = os.path.join(cls.dir.name, "bin")
        os.mkdir(bin_dir)
        for tool, script in (("nft", "sleep 3\n"), ("virsh", "")):
            with open(os.path.join(bin_dir, tool), "w") as f:
                f.write("#!/bin/sh\n" + script)
            os.chmod(os.path.join(bin_dir, tool), 0o755)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        cls.limits = (soft, hard)
        if hard == resource.RLIM_INFINITY or hard >= 4096:
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), hard))
        cls.d = Daemon(env={"PATH": bin_dir + ":/usr/bin:/bin"})

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        cls.dir.cleanup()
        resource.setrlimit(resource.RLIMIT_NOFILE, cls.limits)

    def burst(self, n, headers=b""):
        """n scrapes sent at once; returns (most threads seen meanwhile, replies)."""
        clients = []
        for _ in range(n):
            c = socket.create_connection(("127.0.0.1", self.d.port), timeout=60)
            c.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + headers + b"\r\n")
            clients.append(c)
        threads = proc_status(self.d.proc.pid, "Threads")
        replies = []
        for c in clients:
            status, h, buf = read_reply(c)
            threads = max(threads, proc_status(self.d.proc.pid, "Threads"))
            replies.append((status, h))
            c.close()
        return threads, replies

    def test_scrapes_that_share_a_gathering_wait_without_threads(self):
        with self.d.connect() as s:
            self.assertEqual(scrape(s)[0], 200)
        idle = proc_status(self.d.proc.pid, "Threads")
        threads, replies = self.burst(600)
        sys.stderr.write("\n600 scrapes at once on one 3 s gathering: %d threads (%d idle)\n"
                         % (threads, idle))
        self.assertEqual([r[0] for r in replies], [200] * 600)
        # The gathering's own thread and its children's, not one per scrape.
        self.assertLess(threads, idle + 20)

    def test_concurrent_gzip_scrapes_leave_a_few_compressors(self):
        with self.d.connect() as s:
            self.assertEqual(scrape(s)[0], 200)
        base = proc_status(self.d.proc.pid, "VmRSS")
        _, replies = self.burst(300, b"Accept-Encoding: gzip\r\n")
        self.assertEqual({(r[0], r[1].get("content-encoding")) for r in replies},
                         {(200, "gzip")})
        after = wait_rss_kib(self.d.proc.pid, base + 8 * 1024)
        sys.stderr.write("\n300 concurrent gzip scrapes: resident %d MiB before, %d MiB after\n"
                         % (base // 1024, after // 1024))
        if not os.environ.get("VUX_SANITIZED"):
            # A few idle compressors of 270 KiB stay, not one for each scrape.
            self.assertLess(after - base, 8 * 1024)


class NeverReadingReader(unittest.TestCase):
    def test_reset_at_the_stall_time_though_the_kernel_holds_the_reply(self):
        # The whole reply fits into the kernel's buffers; the reader takes nothing of it.
        # It is reset once it acknowledged nothing for 60 s, not kept for the idle time.
        d = Daemon()
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            s.connect(("127.0.0.1", d.port))
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            t0, state = time.monotonic(), None
            while time.monotonic() - t0 < 120:
                state = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
                if state == 7:  # TCP_CLOSE: reset by the daemon
                    break
                time.sleep(1)
            self.assertEqual(state, 7)
            self.assertGreater(time.monotonic() - t0, 55)
            s.close()
        finally:
            d.stop()


class LowDescriptorLimit(unittest.TestCase):
    def test_idle_connections_and_scrapes_under_a_low_soft_limit(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < 1024:
            self.skipTest("hard descriptor limit too low")
        d = Daemon(soft_nofile=64)
        idle = []
        try:
            for _ in range(200):
                idle.append(d.connect())
            for _ in range(5):
                with socket.create_connection(("127.0.0.1", d.port), timeout=10) as s:
                    status, _, body, _ = scrape(s)
                    self.assertEqual(status, 200)
                    self.assertIn(b"process_open_fds", body)
            for c in idle:  # every idle connection is still served
                self.assertEqual(request(c, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")[0], 200)
            self.assertNotIn("Accept error", d.text())
        finally:
            for c in idle:
                c.close()
            d.stop()


def read_chunked(s, buf):
    """Reads a chunked body that starts in buf; returns (body, chunk count, rest)."""
    body, chunks = b"", 0
    while True:
        while b"\r\n" not in buf:
            d = s.recv(65536)
            if not d:
                raise EOFError(body)
            buf += d
        size_line, buf = buf.split(b"\r\n", 1)
        size = int(size_line, 16)
        while len(buf) < size + 2:
            d = s.recv(65536)
            if not d:
                raise EOFError(body)
            buf += d
        if size == 0:
            return body, chunks, buf[2:]
        body, chunks, buf = body + buf[:size], chunks + 1, buf[size + 2:]


def scrape(s, method="GET", headers=()):
    """One request for /metrics on connection s; returns (status, headers, body, chunks)."""
    extra = "".join("%s: %s\r\n" % h for h in headers)
    s.sendall(("%s /metrics HTTP/1.1\r\nHost: x\r\n%s\r\n" % (method, extra)).encode())
    status, h, buf = read_reply(s)
    if method == "HEAD":
        return status, h, buf, 0
    if h.get("transfer-encoding") == "chunked":
        body, chunks, _ = read_chunked(s, buf)
        return status, h, body, chunks
    n = int(h["content-length"])
    while len(buf) < n:
        buf += s.recv(65536)
    return status, h, buf[:n], 0


def sample_values(text):
    """The samples of a text exposition as {series: value text}."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            out[series] = value
    return out


TEXT = "text/plain; version=0.0.4; charset=utf-8; escaping="
PB = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding="
DOMAINS, TAPS_PER_DOMAIN = 10, 6


def run_in_namespace(test, name):
    """Runs the test class `name` of this file in a user, network and mount namespace of
    its own, and fails `test` unless all of it passed."""
    p = subprocess.run(["unshare", "-rnm", sys.executable, os.path.abspath(__file__), BINARY,
                        name], env=dict(os.environ, VUX_IN_NAMESPACE="1"),
                       capture_output=True, timeout=500)
    err = p.stderr.decode()
    test.assertEqual(p.returncode, 0, err[-6000:])
    test.assertTrue(err.rstrip().endswith("\nOK") and "skipped" not in err, err[-3000:])


class MetricsEndpoint(unittest.TestCase):
    """Runs MetricsInNamespace in a user, network and mount namespace of its own."""

    def test_metrics_endpoint_in_namespace(self):
        run_in_namespace(self, "MetricsInNamespace")


class HostileHostEndpoint(unittest.TestCase):
    """Runs HostileHost in a user, network and mount namespace of its own."""

    def test_hostile_host_in_namespace(self):
        run_in_namespace(self, "HostileHost")


class NamesEndpoint(unittest.TestCase):
    def test_names_in_namespace(self):
        run_in_namespace(self, "Names")


@unittest.skipUnless(os.environ.get("VUX_IN_NAMESPACE"), "runs inside NamesEndpoint")
class Names(unittest.TestCase):
    """VMs whose names virsh would read as another domain when asked by name: "3" is the
    id of "x", " alpha" trimmed is "alpha", and a name with a line feed lists as the two
    names "beta" and "3". Each VM sends its own number of frames through its tap, and
    each is billed exactly its own, under its own (trimmed) name."""

    VMS = [("3", "tap3-0"), ("beta", "tapbeta-0"), ("x", "tapx-0"), (" alpha", "tapsp-0"),
           ("alpha", "tapalpha-0"), ("beta\n3", "tapnl-0")]
    FRAME = 200

    @classmethod
    def setUpClass(cls):
        subprocess.run(["mount", "-t", "sysfs", "sysfs", "/sys"], check=True)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # No IPv6 chatter of the interfaces' own: the taps carry only the frames sent here.
        for conf in ("all", "default"):
            with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % conf, "w") as f:
                f.write("1")
        for i, (_, tap) in enumerate(cls.VMS):
            subprocess.run(["ip", "link", "add", tap, "type", "veth", "peer", "name",
                            "peer%d" % i], check=True)
            for dev in (tap, "peer%d" % i):
                subprocess.run(["ip", "link", "set", dev, "up"], check=True)
            # What the guest at the peer end sends, the tap receives: VM i sends i + 1 frames.
            with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as s:
                s.bind(("peer%d" % i, 0))
                frame = b"\xff" * 6 + b"\x02\0\0\0\0\x01" + b"\x88\xb5"  # local experimental type
                for _ in range(i + 1):
                    s.send(frame + bytes(cls.FRAME - len(frame)))
        cls.dir = tempfile.TemporaryDirectory()
        node = os.path.join(cls.dir.name, "node.xml")
        with open(node, "w") as f:
            f.write(nshost.node_xml([nshost.VM(vm, "", [tap]) for vm, tap in cls.VMS],
                                    memory=8192))
        cls.d = Daemon(env={"PATH": "/usr/sbin:/usr/bin:/bin",
                            "LIBVIRT_DEFAULT_URI": "test://" + node})

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        cls.dir.cleanup()

    def test_each_vm_is_billed_its_own_traffic(self):
        with self.d.connect() as s:
            status, _, body, _ = scrape(s)
        self.assertEqual(status, 200)
        sent = re.compile(r'^vux_vm_bytes_total\{account="unknown",direction="tx",host="[^"]*",'
                          r'tap="([^"]*)",vm="((?:[^"\\]|\\.)*)"\} (\d+)$')
        got = sorted(m.groups() for m in map(sent.match, body.decode().splitlines()) if m)
        want = sorted((tap, vm.strip().replace("\n", "\\n"), str((i + 1) * self.FRAME))
                      for i, (vm, tap) in enumerate(self.VMS))
        self.assertEqual(got, want)
        self.assertNotIn("failed", self.d.text())


def proc_status(pid, field):
    """A number from /proc/PID/status (kB for memory figures), or -1."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def vm_hwm_kib(pid):
    return proc_status(pid, "VmHWM")


def wait_rss_kib(pid, bound, seconds=30):
    """Resident memory once it is at most `bound` KiB, or where it stands after `seconds`
    (what is freed goes back on a worker, a moment after the connections end)."""
    deadline = time.monotonic() + seconds
    while True:
        rss = proc_status(pid, "VmRSS")
        if rss <= bound or time.monotonic() > deadline:
            return rss
        time.sleep(0.2)


@unittest.skipUnless(os.environ.get("VUX_IN_NAMESPACE"), "runs inside HostileHostEndpoint")
class HostileHost(unittest.TestCase):
    """A host whose libvirt lists one tap twice under one name, through two domains whose
    names differ only by a leading blank, beside a domain whose name holds a line feed
    that a listing of names would split into an existing name (the test driver accepts
    it), and whose nft prints far more than a listing may hold."""

    @classmethod
    def setUpClass(cls):
        subprocess.run(["mount", "-t", "sysfs", "sysfs", "/sys"], check=True)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "link", "add", "tapa-0", "type", "veth", "peer", "name", "pa-0"],
                       check=True)
        cls.dir = tempfile.TemporaryDirectory()
        node = os.path.join(cls.dir.name, "node.xml")
        with open(node, "w") as f:
            f.write(nshost.node_xml([nshost.VM("vmA", "", ["tapa-0"]),
                                     nshost.VM(" vmA", "", ["tapa-0"]),
                                     nshost.VM("vmA\nvmA", "", [])], memory=8192))
        # An nft that prints 100 MB: a listing that never closes.
        cls.bin = os.path.join(cls.dir.name, "bin")
        os.mkdir(cls.bin)
        with open(os.path.join(cls.bin, "nft"), "w") as f:
            f.write("#!/bin/sh\nprintf '{\"nftables\": ['\n"
                    "yes '{\"rule\": {\"comment\": \"tapa-0-transit-in\"}},' "
                    "| head -c 100000000\n")
        os.chmod(os.path.join(cls.bin, "nft"), 0o755)
        cls.d = Daemon(env={"PATH": cls.bin + ":/usr/sbin:/usr/bin:/bin",
                            "LIBVIRT_DEFAULT_URI": "test://" + node})

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        cls.dir.cleanup()

    def test_duplicate_tap_records_and_a_huge_listing(self):
        for _ in range(3):
            with self.d.connect() as s:
                status, _, body, _ = scrape(s)
            self.assertEqual(status, 200, body[-2000:])
            ours = [l for l in body.decode().splitlines() if l.startswith("vux_vm_")]
            self.assertEqual(len(ours), 4, ours)
            self.assertTrue(all('tap="tapa-0"' in l and 'vm="vmA"' in l for l in ours), ours)
        # The dump still shows the list as discovered.
        self.d.proc.send_signal(signal.SIGUSR2)
        deadline = time.time() + 30
        while "Tap mapping (2 entries):" not in self.d.text() and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn("Tap mapping (2 entries):", self.d.text())
        # Each of the 100 MB listings was cut at the cap: no transit samples above, nothing
        # logged for them, and the peak stays far below one listing's worth of copies.
        self.assertNotIn("nft", self.d.text())
        # A sanitizer's shadow memory and quarantine change the figure, not the cut.
        if not os.environ.get("VUX_SANITIZED"):
            self.assertLess(vm_hwm_kib(self.d.proc.pid), 200 * 1024)


@unittest.skipUnless(os.environ.get("VUX_IN_NAMESPACE"), "runs inside MetricsEndpoint")
class MetricsInNamespace(unittest.TestCase):
    """The metrics endpoint of the real daemon on a namespace host whose taps are veth
    interfaces, owned by the VMs of libvirt's test driver: enough samples to stream."""

    @classmethod
    def setUpClass(cls):
        subprocess.run(["mount", "-t", "sysfs", "sysfs", "/sys"], check=True)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        cls.dir = tempfile.TemporaryDirectory()
        vms = []
        for d in range(DOMAINS):
            taps = ["tap%d-%d" % (d, k) for k in range(TAPS_PER_DOMAIN)]
            for k, tap in enumerate(taps):
                subprocess.run(["ip", "link", "add", tap, "type", "veth", "peer", "name",
                                "p%d-%d" % (d, k)], check=True)
            vms.append(nshost.VM("vm%d" % d, "", taps))
        node = os.path.join(cls.dir.name, "node.xml")
        with open(node, "w") as f:
            f.write(nshost.node_xml(vms, memory=8192))
        cls.d = Daemon(env={"PATH": "/usr/sbin:/usr/bin:/bin",
                            "LIBVIRT_DEFAULT_URI": "test://" + node})

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        cls.dir.cleanup()

    def count_200(self):
        with self.d.connect() as s:
            body = scrape(s)[2].decode()
        return int(sample_values(body)['promhttp_metric_handler_requests_total{code="200"}'])

    def test_1_first_scrape_streams_every_tap(self):
        with self.d.connect() as s:
            status, h, body, chunks = scrape(s)
        self.assertEqual((status, h["content-type"]), (200, TEXT + "underscores"))
        self.assertNotIn("content-encoding", h)
        self.assertGreater(chunks, 1)
        values = sample_values(body.decode())
        self.assertEqual(values["promhttp_metric_handler_requests_in_flight"], "1")
        for code in ("200", "500", "503"):
            self.assertEqual(values['promhttp_metric_handler_requests_total{code="%s"}' % code],
                             "0")
        host = os.uname().nodename
        for d in range(DOMAINS):
            for k in range(TAPS_PER_DOMAIN):
                for family in ("bytes", "packets"):
                    for direction in ("rx", "tx"):
                        series = ('vux_vm_%s_total{account="unknown",direction="%s",host="%s",'
                                  'tap="tap%d-%d",vm="vm%d"}' % (family, direction, host, d, k, d))
                        self.assertEqual(values.get(series), "0", series)

    def test_value_formatting(self):
        with self.d.connect() as s:
            values = sample_values(scrape(s)[2].decode())
        number = re.compile(r"^-?\d(\.\d*[1-9])?e[+-]\d{2,3}$|^-?\d+(\.\d*[1-9])?$")
        for series, text in values.items():
            if text in ("NaN", "+Inf", "-Inf"):
                continue
            self.assertRegex(text, number, series)
            v = abs(float(text))
            self.assertEqual("e" in text, v != 0 and (v < 1e-4 or v >= 1e6), series + " " + text)
            self.assertEqual(float(text), float(repr(float(text))))
        self.assertRegex(values["process_start_time_seconds"], r"^\d\.\d+e\+09$")

    def test_accept_negotiation(self):
        cases = [
            ("", TEXT + "underscores", b"# HELP "),
            ("application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.6,"
             "text/plain;version=0.0.4;q=0.5", TEXT + "allow-utf-8", b"# HELP "),
            ("application/openmetrics-text", TEXT + "underscores", b"# HELP "),
            ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
             "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3", PB + "delimited; "
             "escaping=underscores", None),
            ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
             "encoding=text;escaping=dots", PB + "text; escaping=dots", b'name: "'),
            ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
             "encoding=compact-text", PB + "compact-text; escaping=underscores", b'name: "'),
        ]
        with self.d.connect() as s:
            for accept, content_type, start in cases:
                headers = [("Accept", accept)] if accept else []
                status, h, body, _ = scrape(s, headers=headers)
                self.assertEqual((status, h["content-type"]), (200, content_type), accept)
                if start is None:  # delimited: a varint length, then a family named first
                    self.assertEqual(body[1:2] if body[0] < 0x80 else body[2:3], b"\n")
                    self.assertIn(b"cxx_info", body[:200])
                else:
                    self.assertTrue(body.startswith(start), body[:80])

    def test_gzip_decodes(self):
        import gzip
        with self.d.connect() as s:
            _, plain_h, plain, _ = scrape(s)
            status, h, body, _ = scrape(s, headers=[("Accept-Encoding", "gzip")])
            self.assertEqual((status, h.get("content-encoding")), (200, "gzip"))
            text = gzip.decompress(body)
            self.assertLess(len(body), len(text) / 4)
            self.assertEqual(text[text.index(b"# HELP vux_vm"):],
                             plain[plain.index(b"# HELP vux_vm"):])
            for value in ("gzip, identity", "*", "br", "GZIP"):
                status, h, body, _ = scrape(s, headers=[("Accept-Encoding", value)])
                self.assertNotIn("content-encoding", h, value)
                self.assertTrue(body.startswith(b"# HELP "), value)

    def test_head_gathers_and_sends_headers_only(self):
        before = self.count_200()
        with self.d.connect() as s:
            status, h, rest, _ = scrape(s, method="HEAD")
            self.assertEqual((status, h["content-type"]), (200, TEXT + "underscores"))
            self.assertNotIn("transfer-encoding", h)
            # No body follows: the next reply on the connection comes at once.
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(read_reply(s, rest)[0], 200)
        self.assertEqual(self.count_200(), before + 2)  # the HEAD and the first count

    def test_other_methods_get_metrics(self):
        with self.d.connect() as s:
            for method in ("POST", "DELETE"):
                status, h, body, _ = scrape(s, method=method)
                self.assertEqual((status, h["content-type"]), (200, TEXT + "underscores"))
                self.assertIn(b"vux_vm_bytes_total{", body)

    def test_scrapers_that_leave_mid_reply(self):
        for _ in range(20):
            s = self.d.connect()
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            s.recv(100)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
            s.close()  # a reset while the reply streams
        with self.d.connect() as s:
            status, _, body, _ = scrape(s)
        self.assertEqual(status, 200)
        self.assertIn(b"vux_vm_bytes_total{", body)
        self.assertIsNone(self.d.proc.poll())


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
