#!/usr/bin/python3
"""The manual pages against the programs: every option the program's usage text lists is
in the page's OPTIONS with the same default, the page lists no option the program lacks,
and each exit status a program gives in a table of situations is documented for that
situation, with no status documented that none of them gives.

The pages are rendered with groff (no hyphenation, long lines) and read as text, so the
check does not depend on which macros a page uses for its lists, only on its section
names and on options being list items."""
import argparse
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def render(page):
    """Section name -> rendered text lines of a manual page."""
    out = subprocess.run(["groff", "-man", "-Tutf8", "-P", "-cbou", "-rLL=400n", "-rHY=0",
                          page], capture_output=True, text=True, check=True).stdout
    sections, name = {}, None
    for line in out.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            name = line.strip()
            sections[name] = []
        elif name is not None and line.strip():
            sections[name].append(line.replace("\u2010", "-").replace("\u2212", "-"))
    return sections


def page_options(lines):
    """Option name -> its item's text, from the list items of an OPTIONS section (a tag line
    at the list's indent beginning with '-', the body indented deeper or on the same line)."""
    items, names, body = {}, [], ""

    def flush():
        for n in names:
            items[n] = body

    for line in lines:
        indent = len(line) - len(line.lstrip())
        text = line.strip()
        if indent <= 7 and text.startswith("-"):
            flush()
            tag, _, body = re.sub(r"\s{2,}", "\0", text, count=1).partition("\0")
            names = [n.split()[0].lstrip("-") for n in tag.split(", ") if n.startswith("-")]
        elif indent > 7 and names:
            body += " " + text
        else:
            flush()
            names, body = [], ""
    flush()
    return items


def usage_options(program):
    """Option name -> default (None when the usage text gives none), from `program -h`."""
    got = subprocess.run([program, "-h"], capture_output=True, text=True, timeout=30)
    options, name = {}, None
    for line in got.stderr.splitlines():
        m = re.match(r"^  -(\S+)", line)
        if m:
            name = m.group(1)
            options[name] = None
            continue
        m = re.search(r'\(default "?(.*?)"?\)$', line)
        if m and name is not None:
            options[name] = m.group(1)
    return got.returncode, options


def exit_statuses(lines):
    """Status -> the words documenting it: list items tagged with a number, or prose in
    which each status number starts the description that runs to the next one."""
    text = " ".join(l.strip() for l in lines)
    parts = re.split(r"(?:^|(?<=[\s,;(]))(\d{1,3})(?=\s)", text)
    statuses = {}
    for i in range(1, len(parts) - 1, 2):
        statuses.setdefault(int(parts[i]), "")
        statuses[int(parts[i])] += " " + parts[i + 1].lower()
    return statuses


def run(argv, env=None, netns_setup=None, timeout=60):
    """Exit status of argv; with netns_setup, inside a fresh network namespace (an unprivileged
    user namespace) after those nft commands."""
    if netns_setup is not None:
        script = "".join(f"nft {shlex.quote(c)} || exit 99\n" for c in netns_setup)
        script += 'exec "$@"\n'
        argv = ["unshare", "-rn", "sh", "-c", script, "sh"] + argv
    got = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)
    assert got.returncode != 99, f"namespace set-up failed: {got.stderr}"
    return got.returncode, got.stderr + got.stdout


class ManPage:
    """Shared checks; subclasses name the page, the program and the situations."""
    page = program = None

    @classmethod
    def setUpClass(cls):
        cls.sections = render(os.path.join(ARGS.source, "packaging", cls.page))

    def test_options_and_defaults_match_the_usage_text(self):
        code, usage = usage_options(self.program())
        self.assertEqual(code, 0, "-h must succeed")
        self.assertTrue(usage, "the usage text lists no option")
        documented = page_options(self.sections.get("OPTIONS", []))
        for name, default in usage.items():
            with self.subTest(option=name):
                self.assertIn(name, documented, f"-{name} is not in the page's OPTIONS")
                body = documented[name]
                if default:
                    self.assertRegex(body, r"(?i)default", f"-{name}: the default is not stated")
                    self.assertIn(default, body, f"-{name}: the default {default!r} is not stated")
                else:
                    self.assertNotRegex(body, r"\(default \S", f"-{name} has no default")
        extra = set(documented) - set(usage) - {"h", "help"}
        self.assertEqual(extra, set(), "options in the page that the program does not have")

    def test_exit_statuses(self):
        documented = exit_statuses(self.sections.get("EXIT STATUS", []))
        self.assertTrue(documented, "no EXIT STATUS section")
        seen = set()
        for what, argv, env, netns, words in self.situations():
            with self.subTest(situation=what):
                code, output = run(argv, env=env, netns_setup=netns)
                seen.add(code)
                self.assertIn(code, documented,
                              f"{what}: exits {code}, which the page does not document\n{output}")
                self.assertTrue(any(w in documented[code] for w in words),
                                f"{what}: exits {code}, documented as {documented[code]!r}; "
                                f"expected one of {words}\n{output}")
        self.assertEqual(set(documented) - seen, set(),
                         "statuses documented that no situation gives")


def env_with(**extra):
    env = {k: v for k, v in os.environ.items() if k != "CORVANE_API_TOKEN"}
    env.update(extra)
    return env


class Daemon(ManPage, unittest.TestCase):
    page = "vux-bw-exporter.1"

    @staticmethod
    def program():
        return ARGS.exporter

    def situations(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        self.addCleanup(busy.close)
        port = busy.getsockname()[1]
        env = env_with(LIBVIRT_DEFAULT_URI="test:///default")
        exe = self.program()
        cmdline = ["command line", "option"]
        return [
            ("help", [exe, "-h"], env, None, ["usage", "help"]),
            ("help with --help=x", [exe, "--help=x"], env, None, ["usage", "help"]),
            ("undefined option", [exe, "-nosuch"], env, None, cmdline),
            ("option without its value", [exe, "-listen"], env, None, cmdline),
            ("malformed option", [exe, "---x"], env, None, cmdline),
            ("account service without token", [exe, "-corvane-url", "http://127.0.0.1:1"],
             env, None, ["corvane_api_token", "token"]),
            ("listen address in use", [exe, "-listen", f"127.0.0.1:{port}"], env, None,
             ["bound", "bind", "in use", "listen"]),
            ("malformed listen address", [exe, "-listen", "no-port"], env, None,
             ["malformed", "listen"]),
        ]


class TransitRules(ManPage, unittest.TestCase):
    page = "vux-transit-rules.8"

    @staticmethod
    def program():
        return ARGS.transit_rules

    def situations(self):
        exe = self.program()
        ok = env_with(LIBVIRT_DEFAULT_URI="test:///default")
        broken = env_with(LIBVIRT_DEFAULT_URI="test:///" + os.path.join(
            tempfile.gettempdir(), f"manpage-test-{os.getpid()}-absent.xml"))
        # A PATH holding virsh alone: the listing of the chain cannot start.
        bare = tempfile.mkdtemp(prefix=f"manpage-test-{os.getpid()}-")
        self.addCleanup(shutil.rmtree, bare)
        os.symlink(shutil.which("virsh"), os.path.join(bare, "virsh"))
        no_nft = dict(ok, PATH=bare)
        chain = ["add table bridge vux_accounting", "add chain bridge vux_accounting forward"]
        stale = chain + ['add rule bridge vux_accounting forward iifname "tapgone-0" '
                         'oifname "uplink0" meta protocol ip counter comment '
                         '"tapgone-0-transit-out"']
        cmdline = ["command line", "usage"]
        failed = ["could not", "cannot", "fail"]
        return [
            ("help", [exe, "-h"], ok, None, ["usage", "help", "success"]),
            ("undefined option", [exe, "-nosuch", "check"], ok, None, cmdline),
            ("no command", [exe], ok, None, cmdline),
            ("sync without -uplink", [exe, "sync"], ok, None, ["not configured"]),
            ("check, clean", [exe, "check"], ok, chain, ["clean", "no finding", "success"]),
            ("check, a stale rule", [exe, "check"], ok, stale, ["found", "finding"]),
            ("check, no nft to run", [exe, "check"], no_nft, None, failed),
            ("check, virsh fails", [exe, "check"], broken, chain, failed),
            ("sync, done", [exe, "-uplink", "uplink0", "sync"], ok, chain, ["success"]),
            ("sync, virsh fails", [exe, "-uplink", "uplink0", "sync"], broken, chain, failed),
        ]


class QueryAPI:
    """A local query API answering every instant query with `vector` and every range query
    with `matrix` (the result lists); resets() finds none."""

    def __init__(self, vector, matrix):
        import http.server
        import json
        import threading
        import urllib.parse

        def body(path, form):
            kind, result = {"/api/v1/query": ("vector", vector),
                            "/api/v1/query_range": ("matrix", matrix)}.get(path, (None, None))
            if kind is None:
                return b""
            if "resets(" in urllib.parse.parse_qs(form).get("query", [""])[0]:
                result = []
            return json.dumps({"status": "success",
                               "data": {"resultType": kind, "result": result}}).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                form = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
                answer = body(self.path.split("?")[0], form)
                self.send_response(200 if answer else 404)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


class Bill(ManPage, unittest.TestCase):
    page = "vux-bill.1"

    @staticmethod
    def program():
        return ARGS.bill

    def situations(self):
        exe = self.program()
        labels = {"host": "h", "tap": "t", "vm": "v", "account": "a", "direction": "rx",
                  "protocol": "v4"}
        data = QueryAPI([{"metric": labels, "value": [1796083199.999, "1000"]}],
                        [{"metric": labels, "values": [[1796083499.999, "2000"]]}])
        self.addCleanup(data.close)
        empty = QueryAPI([], [])
        self.addCleanup(empty.close)
        down = socket.socket()
        down.bind(("127.0.0.1", 0))
        self.addCleanup(down.close)  # bound, not listening: connections are refused
        period = ["-from", "2026-12-01T00:00:00Z", "-to", "2026-12-01T00:05:00Z"]
        env = env_with()
        cmdline = ["command line", "usage"]
        return [
            ("help", [exe, "-h"], env, None, ["help"]),
            ("a bill", [exe, "-url", data.url, *period], env, None, ["bill was printed"]),
            ("store down", [exe, "-url", f"http://127.0.0.1:{down.getsockname()[1]}", *period],
             env, None, ["could not be reached"]),
            ("undefined option", [exe, "-nosuch"], env, None, cmdline),
            ("no -url", [exe, *period], env, None, cmdline),
            ("empty period", [exe, "-url", data.url, "-from", "1796083200", "-to", "1796083200"],
             env, None, ["empty"]),
            ("no data", [exe, "-url", empty.url, *period], env, None, ["no data"]),
        ]


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    p.add_argument("--exporter", required=True)
    p.add_argument("--transit-rules", required=True)
    p.add_argument("--bill", required=True)
    ARGS, rest = p.parse_known_args()
    for tool in ("groff", "unshare", "nft", "virsh"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed", file=sys.stderr)
            sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
