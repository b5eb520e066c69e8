#!/usr/bin/env python3
"""A local HTTP(S) server for the client, update and statistics tests. Listens on 127.0.0.1 only.

  http_server.py --root DIR --port-file FILE [--cert PEM --key PEM]

GET  /files/<name>     the file DIR/<name>
GET  /status/<code>    that status, with a short body
GET  /zeros/<n>        n zero bytes
GET  /slow             headers, then nothing for 30 seconds
POST /v1/ping          answered with the status set by GET /_ping/<code> (200 at first)
GET  /_log             every earlier request as JSON: method, path, headers, body
GET  /_reset           forgets the requests and answers pings with 200 again
"""
import argparse
import http.server
import json
import os
import ssl
import threading
import time

log = []
log_lock = threading.Lock()
ping_status = [200]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body=b""):
        with log_lock:
            log.append({"method": self.command, "path": self.path,
                        "headers": [[k, v] for k, v in self.headers.items()],
                        "body": body.decode("utf-8", "replace")})

    def answer(self, code, body, reason=None):
        self.send_response(code, reason)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path == "/_log":
            with log_lock:
                body = json.dumps(log).encode()
            return self.answer(200, body)
        if path == "/_reset":
            with log_lock:
                log.clear()
            ping_status[0] = 200
            return self.answer(200, b"ok")
        if path.startswith("/_ping/"):
            ping_status[0] = int(path[len("/_ping/"):])
            return self.answer(200, b"ok")
        self.record()
        if path.startswith("/files/"):
            name = os.path.basename(path[len("/files/"):])
            try:
                with open(os.path.join(self.server.root, name), "rb") as f:
                    data = f.read()
            except OSError:
                return self.answer(404, b"no such file")
            return self.answer(200, data)
        if path.startswith("/status/"):
            return self.answer(int(path[len("/status/"):]), b"status body")
        if path.startswith("/zeros/"):
            n = int(path[len("/zeros/"):])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = bytes(1 << 20)
            try:
                while n > 0:
                    k = min(n, len(chunk))
                    self.wfile.write(chunk[:k])
                    n -= k
            except OSError:
                pass  # the client stopped reading
            return
        if path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.flush()
            time.sleep(30)
            return
        return self.answer(404, b"not found")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.record(body)
        if self.path == "/v1/ping":
            return self.answer(ping_status[0], b"thanks")
        return self.answer(404, b"not found")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = a.root
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, a.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
