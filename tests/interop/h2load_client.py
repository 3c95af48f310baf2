#!/usr/bin/python3
"""A short load of SayHello calls from h2load against the server on
GREETER_PORT: every request must complete with a 2xx status, grpc-status 0
and exactly the expected reply message. h2load counts HTTP statuses only, so
its connections pass through a relay that reads what the server sends, as a
gRPC client would, and keeps each stream's reply and trailers."""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading

import hpack

SERVER_PORT = int(os.environ.get("GREETER_PORT", "50051"))
WORLD = b"\x00\x00\x00\x00\x07\x0a\x05world"
# The length-prefixed HelloReply with message "Hello world".
HELLO_WORLD = b"\x00\x00\x00\x00\x0d\x0a\x0bHello world"
REQUESTS = 20000
CONNECTIONS = 16

DATA, HEADERS, CONTINUATION = 0x0, 0x1, 0x9
END_STREAM, END_HEADERS, PADDED, PRIORITY = 0x1, 0x4, 0x8, 0x20


class Reply:
    def __init__(self):
        self.headers = None
        self.data = b""
        self.trailers = None


class ServerFrames:
    """The frames the server sends on one connection, read as the client
    reads them (one HPACK decoder for the connection)."""

    def __init__(self):
        self.buf = bytearray()
        self.decoder = hpack.Decoder()
        self.block = None        # (stream, fragments, END_STREAM) while CONTINUATION is due
        self.replies = {}

    def feed(self, chunk):
        self.buf += chunk
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + length:
                return
            ftype, flags = self.buf[3], self.buf[4]
            stream = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            payload = bytes(self.buf[9:9 + length])
            del self.buf[:9 + length]
            self._frame(ftype, flags, stream, payload)

    def _frame(self, ftype, flags, stream, payload):
        if ftype in (DATA, HEADERS) and flags & PADDED:
            payload = payload[1:len(payload) - payload[0]]
        if ftype == DATA:
            self.replies.setdefault(stream, Reply()).data += payload
        elif ftype == HEADERS:
            if flags & PRIORITY:
                payload = payload[5:]
            self.block = (stream, [payload], flags & END_STREAM)
        elif ftype == CONTINUATION:
            self.block[1].append(payload)
        if ftype in (HEADERS, CONTINUATION) and flags & END_HEADERS:
            stream, fragments, end = self.block
            self.block = None
            fields = self.decoder.decode(b"".join(fragments), raw=False)
            r = self.replies.setdefault(stream, Reply())
            if r.headers is None:
                r.headers = fields
                if end:                 # trailers only
                    r.trailers = fields
            else:
                r.trailers = fields


def pump(src, dst, frames=None):
    """Copies src to dst until src ends, reading the bytes as frames too
    when `frames` is given."""
    try:
        while True:
            chunk = src.recv(1 << 16)
            if not chunk:
                break
            dst.sendall(chunk)
            if frames is not None:
                frames.feed(chunk)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Relay:
    """Accepts h2load's connections on a free loopback port and joins each
    to a connection of its own to the server."""

    def __init__(self, server_port):
        self.server_port = server_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = []       # ServerFrames, one per connection
        self.threads = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.server_port), timeout=60)
            server.settimeout(None)
            frames = ServerFrames()
            self.connections.append(frames)
            for args in ((client, server), (server, client, frames)):
                t = threading.Thread(target=pump, args=args, daemon=True)
                t.start()
                self.threads.append(t)

    def close(self):
        self.listener.close()
        for t in self.threads:
            t.join(timeout=60)


def wrong_replies(relay):
    """Texts for the replies that are not exactly right, and the count of
    replies seen."""
    wrong, seen = [], 0
    for i, conn in enumerate(relay.connections):
        for stream, r in sorted(conn.replies.items()):
            seen += 1
            status = dict(r.trailers or []).get("grpc-status")
            head = dict(r.headers or []).get(":status")
            if head != "200" or r.data != HELLO_WORLD or status != "0":
                wrong.append("connection %d stream %d: :status %s, reply %r, grpc-status %s"
                             % (i, stream, head, r.data[:40], status))
    return wrong, seen


def main():
    relay = Relay(SERVER_PORT)
    url = "http://127.0.0.1:%d/helloworld.Greeter/SayHello" % relay.port
    with tempfile.NamedTemporaryFile() as data:
        data.write(WORLD)
        data.flush()
        out = subprocess.run(
            ["h2load", "-n", str(REQUESTS), "-c", str(CONNECTIONS), "-m", "10", "-d", data.name,
             "-H", "content-type: application/grpc", "-H", "te: trailers", url],
            capture_output=True, text=True, timeout=300).stdout
    relay.close()
    print(out)
    want = [
        r"requests: %d total, %d started, %d done, %d succeeded, 0 failed, 0 errored, 0 timeout" % ((REQUESTS,) * 4),
        r"status codes: %d 2xx, 0 3xx, 0 4xx, 0 5xx" % REQUESTS,
    ]
    failures = ["missing from h2load's summary: " + w for w in want if not re.search(w, out)]
    wrong, seen = wrong_replies(relay)
    if seen != REQUESTS:
        failures.append("the relay saw %d replies, not %d" % (seen, REQUESTS))
    failures += wrong[:20]
    if len(wrong) > 20:
        failures.append("... %d wrong replies in all" % len(wrong))
    for f in failures:
        print(f, file=sys.stderr)
    print("relay: %d replies over %d connections, %d wrong" % (seen, len(relay.connections), len(wrong)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
