#!/usr/bin/python3
"""A scripted account service for the fetch tests.

The first path segment picks the behaviour; the rest of the path (the
api/v1/internal/<token>/bandwidth/vm_accounts part) is ignored. Prints the port
it listens on, then serves until killed.
"""
import argparse
import gzip
import json
import ssl
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ACCOUNTS = {"vm1": "acme", "vm2": "globex"}
counts = {}
counts_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("http://"):
            # Absolute form: we are being used as a proxy.
            return self.reply(200, json.dumps({"proxied": self.path}).encode())
        parts = self.path.split("/")
        kind = parts[1] if len(parts) > 1 else ""
        arg = parts[2] if len(parts) > 2 else ""
        with counts_lock:
            counts[kind] = counts.get(kind, 0) + 1
        if kind == "ok":
            self.reply(200, json.dumps(ACCOUNTS).encode())
        elif kind == "json":
            self.reply(200, bytes.fromhex(arg))
        elif kind == "gzip":
            self.reply(200, gzip.compress(json.dumps(ACCOUNTS).encode()),
                       [("Content-Encoding", "gzip")])
        elif kind == "badgzip":
            self.reply(200, b"\x1f\x8b\x08\x00garbage-not-gzip-data",
                       [("Content-Encoding", "gzip")])
        elif kind == "status":
            self.reply(int(arg))
        elif kind == "redirect":
            left = int(arg)
            rest = "/".join(parts[3:])
            target = f"/redirect/{left - 1}/{rest}" if left > 1 else f"/ok/{rest}"
            self.reply(302, b"moved", [("Location", target)])
        elif kind == "loop":
            self.reply(302, b"", [("Location", self.path)])
        elif kind == "moved":
            self.reply(302, b"", [("Location", bytes.fromhex(arg).decode("latin-1"))])
        elif kind == "endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b" " * (1 << 20)
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
        elif kind == "bomb":
            # A small gzip body that inflates to <arg> MiB of zeros.
            body = gzip_bomb(int(arg))
            self.reply(200, body, [("Content-Encoding", "gzip")])
        elif kind == "bigname":
            # One account name of <arg> MiB, sent as it is made.
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"n" * (1 << 20)
            try:
                self.wfile.write(b'{"vm1":"')
                for _ in range(int(arg)):
                    self.wfile.write(chunk)
                self.wfile.write(b'"}')
            except OSError:
                pass
            self.close_connection = True
        elif kind == "noloc":
            self.reply(302)
        elif kind == "slowheaders":
            time.sleep(float(arg))
            self.reply(200, json.dumps(ACCOUNTS).encode())
        elif kind == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b'{"vm1":')
            self.wfile.flush()
            time.sleep(float(arg))
        elif kind == "cut":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b'{"vm1":')
            self.wfile.flush()
            self.close_connection = True
        elif kind == "echo":
            headers = {k.lower(): v for k, v in self.headers.items()}
            self.reply(200, json.dumps(headers).encode())
        elif kind == "count":
            with counts_lock:
                self.reply(200, json.dumps({arg: str(counts.get(arg, 0))}).encode())
        else:
            self.reply(404)


bombs = {}


def gzip_bomb(mib):
    if mib not in bombs:
        z = zlib.compressobj(9, zlib.DEFLATED, 31)
        zeros = b"\0" * (1 << 20)
        bombs[mib] = b"".join(z.compress(zeros) for _ in range(mib)) + z.flush()
    return bombs[mib]


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hung up early is part of the script


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
