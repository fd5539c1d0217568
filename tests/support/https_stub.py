#!/usr/bin/env python3
"""A scripted HTTPS server on loopback for the relay client's tests.

Prints its port on the first line of stdout, then serves until stdin closes.
Routes:
  POST /script        {"code", "body", "headers"}: the answer to the next request
  /stall              waits 30 s before answering
  /big/N              200 with N bytes: one JSON string
  /redirect           302 to /echo
  anything else       200, the request as JSON (method, path, headers, body)
"""
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


lock = threading.Lock()
scripted = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        if code != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if code != 204:
            self.wfile.write(body)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if url.path == "/script":
            # The next request, whatever its path, gets this answer.
            with lock:
                scripted.append(json.loads(body))
            return self.answer(204)
        with lock:
            script = scripted.pop(0) if scripted else None
        if script is not None:
            return self.answer(script["code"], script.get("body", "").encode(),
                               list(script.get("headers", {}).items()))
        if url.path == "/stall":
            time.sleep(30)
            return self.answer(200, b"{}")
        if parts[1:2] == ["big"]:
            n = int(parts[2])
            return self.answer(200, b'"' + b'x' * (n - 2) + b'"')
        if url.path == "/redirect":
            return self.answer(302, b"", [("Location", "/echo")])
        seen = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        return self.answer(200, json.dumps(seen).encode())

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
