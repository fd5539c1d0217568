#!/usr/bin/env python3
"""Linux programs for test suites that cannot start them themselves (the
Windows build, under Wine): a real quillmar-relay on loopback, and zbarimg.

Usage: linux_helper.py RELAY_BINARY
Prints its port on the first line of stdout, then serves until stdin closes.
Each TCP connection takes commands, one per line, each answered on one line:
  "relay"            starts this connection's relay, with its own data folder:
                     {"url", "grantKey", "ca"}: where it listens, its grant
                     key, and the development CA (PEM) the client must trust
  "account NAME"     the sign-in link of a new account of that relay
  "stop"             stops the relay; answers "stopped"
  "decode-qr B64"    the text of the QR code in an image (unpadded base64url
                     of a PGM, PNG or BMP file); empty when none is found
The relay stops and its folder goes when the connection closes.
"""
import base64
import json
import os
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading

relay = ""


def first_line(args):
    done = subprocess.run([relay, *args], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          timeout=60, check=False, text=True)
    return done.stdout.split("\n", 1)[0]


def decode_qr(image):
    with tempfile.NamedTemporaryFile(prefix="quillmar-qr-") as f:
        f.write(image)
        f.flush()
        done = subprocess.run(["zbarimg", "--quiet", "--raw", f.name], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=60, check=False, text=True)
    return done.stdout.strip().replace("\n", " ")


class Relay:
    def __init__(self):
        self.data = tempfile.mkdtemp(prefix="quillmar-relay-")
        self.grant_key = first_line(["key", "--data", self.data])
        self.server = subprocess.Popen(
            [relay, "serve", "--data", self.data, "--listen", "127.0.0.1:0", "--stop-on-stdin-close"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.server.stdout.readline().strip()
        prefix = "listening on "
        self.url = line[len(prefix):] if line.startswith(prefix) else ""

    def account_link(self, name):
        return first_line(["account", "add", name, "--data", self.data, "--listen", "127.0.0.1:1"])

    def stop(self):
        if self.server is None:
            return
        self.server.stdin.close()
        try:
            self.server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self.server = None

    def remove(self):
        self.stop()
        shutil.rmtree(self.data, ignore_errors=True)


class Handler(socketserver.StreamRequestHandler):
    def send(self, text):
        self.wfile.write((text + "\n").encode())
        self.wfile.flush()

    def handle(self):
        r = None
        try:
            for raw in self.rfile:
                command = raw.decode("utf-8", "replace").strip()
                if command == "relay" and r is None:
                    r = Relay()
                    ca_file = os.path.join(r.data, "dev-ca.pem")
                    ca = open(ca_file, encoding="ascii").read() if os.path.exists(ca_file) else ""
                    self.send(json.dumps({"url": r.url, "grantKey": r.grant_key, "ca": ca}))
                elif command.startswith("account ") and r is not None:
                    self.send(r.account_link(command[len("account "):]))
                elif command == "stop" and r is not None:
                    r.stop()
                    self.send("stopped")
                elif command.startswith("decode-qr "):
                    data = command[len("decode-qr "):]
                    self.send(decode_qr(base64.urlsafe_b64decode(data + "=" * (-len(data) % 4))))
                else:
                    self.send("unknown command")
        finally:
            if r is not None:
                r.remove()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global relay
    relay = os.path.abspath(sys.argv[1])
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
