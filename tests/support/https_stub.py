#!/usr/bin/env python3
"""A scripted HTTPS server on loopback for the relay client's and the video
component download's tests.

Prints its port on the first line of stdout, then serves until stdin closes.
Routes:
  POST /script        {"code", "body", "headers"}: the answer to the next request
  /stall              waits 30 s before answering
  /big/N              200 with N bytes: one JSON string
  /redirect           302 to /echo
  POST /store/NAME    {"base64": base64url bytes}: kept for /files/NAME
  /files/NAME         200 with those bytes
  /zeros/N            200 with N zero bytes
                      (both: "?nolength" sends no length and closes instead)
  /announce/N         200 announcing N bytes, then nothing for 30 s ("?close": closes)
  /trickle            200 announcing 1 MiB, 64 KiB of it, then nothing for 30 s
  /hops/N/PATH        302 to /hops/N-1/PATH, the last one to /PATH
  anything else       200, the request as JSON (method, path, headers, body)
"""
import base64
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


lock = threading.Lock()
scripted = []
stored = {}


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

    def send_bytes(self, data, size, announce=True, stall=0):
        """200 with size bytes cycled from data; sent until the client hangs up."""
        self.send_response(200)
        if announce:
            self.send_header("Content-Length", str(size))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        try:
            if data:
                chunk = memoryview(data * max(1, 65536 // len(data)))
                while size > 0:
                    n = min(size, len(chunk))
                    self.wfile.write(chunk[:n])
                    size -= n
            time.sleep(stall)
        except OSError:
            pass
        if size > 0:
            # Fewer bytes than announced: only the end of the connection says so.
            self.close_connection = True

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if parts[1:2] == ["store"] and self.command == "POST":
            text = json.loads(body)["base64"]
            with lock:
                stored[parts[2]] = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
            return self.answer(204)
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
        announce = url.query != "nolength"
        if parts[1:2] == ["files"]:
            with lock:
                data = stored.get(parts[2])
            if data is None:
                return self.answer(404)
            if not data:
                return self.answer(200) if announce else self.send_bytes(b"", 0, False)
            return self.send_bytes(data, len(data), announce)
        if parts[1:2] == ["zeros"]:
            return self.send_bytes(b"\0", int(parts[2]), announce)
        if parts[1:2] == ["announce"]:
            return self.send_bytes(b"", int(parts[2]), True, stall=0 if url.query == "close" else 30)
        if url.path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            self.wfile.write(b"\0" * 65536)
            self.wfile.flush()
            time.sleep(30)
            self.close_connection = True
            return
        if parts[1:2] == ["hops"]:
            n, rest = int(parts[2]), "/".join(parts[3:])
            target = "/" + rest if n <= 1 else "/hops/%d/%s" % (n - 1, rest)
            return self.answer(302, b"", [("Location", target)])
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
