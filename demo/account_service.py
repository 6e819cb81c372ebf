#!/usr/bin/python3
"""A stand-in for the account service: answers the VM-to-account table of a demo host.

usage: account_service.py VMS_TSV TOKEN PORT_FILE
Listens on a free port of 127.0.0.1, writes that port to PORT_FILE, and serves
GET /api/v1/internal/TOKEN/bandwidth/vm_accounts with one JSON object of VM name to
account name, read anew from VMS_TSV (name<TAB>account per line) on every request, so a
test can change the table while the daemon runs. Any other path or token gets 404.
"""
import http.server
import json
import os
import sys


def main():
    vms_tsv, token, port_file = sys.argv[1:4]
    expected = f"/api/v1/internal/{token}/bandwidth/vm_accounts"

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path != expected:
                self.send_error(404)
                return
            table = {}
            with open(vms_tsv, encoding="utf-8") as f:
                for line in f:
                    if line.strip():
                        name, account = line.rstrip("\n").split("\t")
                        table[name] = account
            body = json.dumps(table).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
