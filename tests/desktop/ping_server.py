#!/usr/bin/env python3
"""A usage endpoint for the ping tests: HTTPS on 127.0.0.1 with the given certificate.

Prints "PORT <n>" once listening and appends one JSON line per request to the log file.
Modes: ok (200), error (500), garbage (bytes that are not HTTP), slow (answers after a minute).
"""
import argparse
import http.server
import json
import ssl
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--mode", default="ok")
args = parser.parse_args()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        with open(args.log, "a") as f:
            f.write(json.dumps({
                "method": "POST",
                "path": self.path,
                "user_agent": self.headers.get("User-Agent"),
                "content_type": self.headers.get("Content-Type"),
                "body": body.decode("latin-1"),
            }) + "\n")
        if args.mode == "garbage":
            self.wfile.write(b"\x00\x01 not http at all\r\n\r\n")
            self.wfile.flush()
            self.close_connection = True
            return
        if args.mode == "slow":
            time.sleep(60)
        status = 200 if args.mode in ("ok", "slow") else 500
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *a):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(args.cert, args.key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
sys.stdout.flush()
server.serve_forever()
