#!/usr/bin/python3
"""Runs the real daemon binary: command line, fatal exits, and HTTP over real TCP."""
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = os.environ.get("VUX_BINARY", "")
LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
PAGE = (b'<html><body><h1>VUX BW Exporter</h1><p><a href="/metrics">Metrics</a></p>'
        b'</body></html>')
USAGE = ("Usage of {}:\n"
         "  -corvane-url string\n"
         "    \tCorvane base URL (e.g. https://host)\n"
         "  -listen string\n"
         "    \tAddress to listen on for metrics (default \":9101\")\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


class Daemon:
    def __init__(self, nofile=None):
        self.env = Env()
        self.log = open(os.path.join(self.env.dir.name, "log"), "w+")
        self.port = free_port()
        limit = None
        if nofile:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen([BINARY, "-listen", "127.0.0.1:%d" % self.port],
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
                    self.assertEqual(h["content-length"], "87")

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
                             (200, "text/html; charset=utf-8", "87"))
            # No body: the next reply on the connection follows at once.
            s.sendall(b"GET /next HTTP/1.1\r\nHost: x\r\n\r\n")
            status, h, body = read_reply(s, rest)
            self.assertEqual(status, 200)

    def test_redirect_to_canonical_path(self):
        with self.d.connect() as s:
            for target, location in ((b"//metrics", "/metrics"),
                                     (b"/a/../metrics?x=1", "/metrics?x=1"),
                                     (b"/foo//", "/foo/")):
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


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
