#!/usr/bin/python3
"""vux-bill against query APIs that misbehave (real local HTTP servers on free ports): down,
5xx, API errors, time-outs, cut answers, hostile JSON, partial answers, a failure halfway
through the bill; and bad command lines and periods. Each must end with a clear message on
standard error, nothing on standard output, and the documented exit status.

    errors_test.py VUX_BILL
"""
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                             "testing")]
from vuxtest import check, failures  # noqa: E402

BILL = sys.argv[1]
FROM, TO = "2026-12-01T00:00:00Z", "2026-12-01T01:00:00Z"
EMPTY_VECTOR = {"status": "success", "data": {"resultType": "vector", "result": []}}
EMPTY_MATRIX = {"status": "success", "data": {"resultType": "matrix", "result": []}}
SAMPLE = {"status": "success", "data": {"resultType": "vector", "result": [
    {"metric": {"host": "h", "tap": "t", "vm": "v", "account": "a", "direction": "rx",
                "protocol": "v4"}, "value": [1796083199.999, "1000"]}]}}


class Server:
    """Answers request number n (from 1) with answer(n, path, form): (status, body bytes,
    extra headers), or None to say nothing and hold the connection."""

    def __init__(self, answer):
        outer = self
        self.requests = 0
        self.release = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                form = self.rfile.read(length).decode()
                outer.requests += 1
                got = answer(outer.requests, self.path, form)
                if got is None:
                    outer.release.wait(30)
                    return
                status, body, headers = got
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                if "Content-Length" not in headers:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                if "Connection" in headers:
                    self.close_connection = True

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def bill(url, *args, frm=FROM, to=TO, extra=("-timeout", "2")):
    started = time.monotonic()
    p = subprocess.run([BILL, "-url", url, "-from", frm, "-to", to, *extra, *args],
                       capture_output=True, text=True, timeout=60)
    return p, time.monotonic() - started


def expect(name, p, status, phrase):
    check(p.returncode == status and p.stdout == "" and phrase in p.stderr,
          f"{name}: exit {status}, nothing on stdout, says {phrase!r}",
          f"exit {p.returncode}\nstdout {p.stdout[:300]!r}\nstderr {p.stderr[:600]!r}")


def js(obj):
    return json.dumps(obj).encode()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    p, _ = bill(f"http://127.0.0.1:{free_port()}")
    expect("store down", p, 1, "connect")

    store_cases = [
        ("HTTP 500 without a body", lambda n, path, form: (500, b"", {}), "HTTP status 500"),
        ("HTTP 503 with the API's error",
         lambda n, path, form: (503, js({"status": "error", "errorType": "unavailable",
                                         "error": "storage is starting"}), {}),
         "HTTP status 503: unavailable: storage is starting"),
        ("HTTP 422 too many samples",
         lambda n, path, form: (422, js({"status": "error", "errorType": "execution",
                                         "error": "query processing would load too many "
                                                  "samples into memory"}), {}),
         "too many samples"),
        ("an HTML error page", lambda n, path, form: (502, b"<html>Bad Gateway</html>", {}),
         "HTTP status 502: \"<html>Bad Gateway</html>\""),
        ("a redirect is not followed",
         lambda n, path, form: (302, b"", {"Location": "http://127.0.0.1:1/"}), "HTTP status 302"),
        ("a cut answer",
         lambda n, path, form: (200, b'{"status":"success","data":{"resultType":"vector","res',
                                {"Content-Length": "1000", "Connection": "close"}),
         "cut short"),
        ("truncated JSON",
         lambda n, path, form: (200, b'{"status":"success","data":{"resultType":"vector","res', {}),
         "unexpected end of JSON input"),
        ("not JSON", lambda n, path, form: (200, b"hello", {}), "not valid JSON"),
        ("deep nesting", lambda n, path, form: (200, b"[" * 100000 + b"]" * 100000, {}),
         "exceeded max depth"),
        ("a value of the wrong type",
         lambda n, path, form: (200, js({"status": "success", "data": {"resultType": "vector",
                                         "result": [{"metric": {"a": 5},
                                                     "value": [1, "1"]}]}}), {}),
         "label \"a\" is not a string"),
        ("a scalar answer",
         lambda n, path, form: (200, js({"status": "success", "data": {"resultType": "scalar",
                                         "result": [1, "1"]}}), {}),
         "not a vector or a matrix"),
        ("a partial answer (VictoriaMetrics cluster)",
         lambda n, path, form: (200, js({"status": "success", "isPartial": True,
                                         "data": {"resultType": "vector", "result": []}}), {}),
         "partial"),
        ("a warning (a remote read that failed)",
         lambda n, path, form: (200, js({"status": "success",
                                         "warnings": ["remote_read: connection refused"],
                                         "data": {"resultType": "vector", "result": []}}), {}),
         "may be incomplete: \"remote_read: connection refused\""),
        ("a 200 with the API's error",
         lambda n, path, form: (200, js({"status": "error", "errorType": "bad_data",
                                         "error": "parse error"}), {}),
         "bad_data: parse error"),
        ("a negative counter",
         lambda n, path, form: (200, js(SAMPLE).replace(b'"1000"', b'"-5"'), {}),
         "not a counter of bytes"),
        ("an unknown direction",
         lambda n, path, form: (200, js(SAMPLE).replace(b'"rx"', b'"up"'), {}),
         "direction \"up\""),
        ("no answer in time", lambda n, path, form: None, "no answer within 2 s"),
        # The bridges and the first chunk's queries succeed, then the store fails: no bill.
        ("a failure halfway",
         lambda n, path, form: (200, js(SAMPLE if n <= 2 else EMPTY_MATRIX), {}) if n <= 3
         else (500, b"", {}), "HTTP status 500"),
    ]
    for name, answer, phrase in store_cases:
        with Server(answer) as s:
            p, took = bill(s.url)
            expect(name, p, 1, phrase)
            if name == "no answer in time":
                check(took < 10, "the time limit holds", f"{took:.1f} s")

    # A query string in -url goes with every query.
    forms = []
    with Server(lambda n, path, form: forms.append(form) or
                (200, js(EMPTY_MATRIX if "query_range" in path else EMPTY_VECTOR), {})) as s:
        p, _ = bill(s.url + "/?extra_label=dc%3Dfra1")
        expect("a query string in -url", p, 3, "no samples")
        check(forms and all(f.endswith("&extra_label=dc%3Dfra1") for f in forms),
              "the query string goes with every query", str(forms[:3]))

    # A password in the URL never shows.
    with Server(lambda n, path, form: (500, b"", {})) as s:
        p, _ = bill(s.url.replace("http://", "http://bill:s3cr3t@"))
        expect("password in -url", p, 1, "HTTP status 500")
        check("s3cr3t" not in p.stderr, "the password is not shown", p.stderr)

    # No data: every answer empty.
    with Server(lambda n, path, form: (200, js(EMPTY_MATRIX if "query_range" in path
                                               else EMPTY_VECTOR), {})) as s:
        p, _ = bill(s.url)
        expect("no data", p, 3, "no samples of vux_vm_transit_bytes_total")

    usage_cases = [
        ("no -url", [BILL, "-from", FROM, "-to", TO], "-url is required"),
        ("a bad -from", [BILL, "-url", "http://x", "-from", "yesterday", "-to", TO],
         "invalid time"),
        ("-from after -to", [BILL, "-url", "http://x", "-from", TO, "-to", FROM],
         "period is empty"),
        ("-from equal to -to", [BILL, "-url", "http://x", "-from", FROM, "-to", FROM],
         "period is empty"),
        ("a period in the future",
         [BILL, "-url", "http://x", "-from", FROM, "-to", str(int(time.time()) + 3600)], "future"),
        ("a bad -by", [BILL, "-url", "http://x", "-from", FROM, "-to", TO, "-by", "host"],
         "-by must be"),
        ("a bad -format", [BILL, "-url", "http://x", "-from", FROM, "-to", TO, "-format", "xml"],
         "-format must be"),
        ("an unknown option", [BILL, "-url", "http://x", "-from", FROM, "-to", TO, "-x", "1"],
         "-x"),
        ("a stray argument", [BILL, "-url", "http://x", "-from", FROM, "-to", TO, "extra"],
         "unexpected argument"),
        ("a URL of another scheme", [BILL, "-url", "ftp://x", "-from", FROM, "-to", TO],
         "http:// or https://"),
    ]
    for name, argv, phrase in usage_cases:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        expect(name, p, 2, phrase)

    if failures:
        print(f"{len(failures)} failed", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
