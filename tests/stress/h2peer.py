"""Tools for driving the running greeter server from the outside.

- Server: starts the built binary on a free loopback port (optionally under a
  file-descriptor limit) and reads its memory and CPU use from /proc.
- RawConn: one HTTP/2 connection over a plain socket, with a frame writer, a
  frame reader and an HPACK encoder that only emits literal fields without
  indexing (RFC 7541 §6.2.2), so that what the server's decoder sees is exactly
  what a test wrote. Header blocks the server sends are decoded with the
  Debian python3-hpack package.
- HealthyCaller: a well-behaved gRPC client (python3-grpcio) that keeps
  calling SayHello in the background while an attack runs.

Everything talks to 127.0.0.1 only, and every wait is bounded.
"""

import collections
import ctypes
import os
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import hpack

PATH = b"/helloworld.Greeter/SayHello"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

# Frame types and flags (RFC 9113 §6).
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, \
    WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM = 0x1
ACK = 0x1
END_HEADERS = 0x4

# Error codes (RFC 9113 §7).
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR, \
    SETTINGS_TIMEOUT, STREAM_CLOSED, FRAME_SIZE_ERROR, REFUSED_STREAM, \
    CANCEL, COMPRESSION_ERROR, CONNECT_ERROR, ENHANCE_YOUR_CALM = range(12)

SETTINGS_INITIAL_WINDOW_SIZE = 0x4
MAX_WINDOW = 2**31 - 1

# True when the server under test is built with a sanitizer: its memory
# figures then say nothing about the server itself, and it runs slower.
SANITIZED = bool(os.environ.get("STRESS_SANITIZER"))
LONG = os.environ.get("STRESS_LONG") == "1"

MiB = 1 << 20
PR_SET_PDEATHSIG = 1


def scaled(ci, long, sanitized=None):
    """The size of a campaign: `long` when STRESS_LONG=1, else `ci` (or
    `sanitized` under a sanitizer build, default a fifth of `ci`)."""
    if LONG:
        return long
    if SANITIZED:
        return sanitized if sanitized is not None else max(1, ci // 5)
    return ci


# ---------------------------------------------------------------- encoding

def frame(ftype, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(
        ">BBI", ftype, flags, stream_id & 0x7FFFFFFF) + payload


def hpack_int(value, prefix_bits, first_byte=0):
    """RFC 7541 §5.1 integer with an N-bit prefix."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first_byte | value])
    # The continuation bytes are the same base-128 form as a protobuf varint.
    return bytes([first_byte | limit]) + varint(value - limit)


def hpack_str(s):
    return hpack_int(len(s), 7) + s


def literal(name, value):
    """Literal header field without indexing, new name (RFC 7541 §6.2.2)."""
    return b"\x00" + hpack_str(name) + hpack_str(value)


def literal_indexed(name, value):
    """Literal header field with incremental indexing, new name (§6.2.1)."""
    return b"\x40" + hpack_str(name) + hpack_str(value)


def indexed(index):
    """Indexed header field (RFC 7541 §6.1)."""
    return hpack_int(index, 7, 0x80)


def request_block(path=PATH, extra=()):
    fields = [(b":method", b"POST"), (b":scheme", b"http"), (b":path", path),
              (b":authority", b"127.0.0.1"),
              (b"content-type", b"application/grpc"), (b"te", b"trailers")]
    fields += list(extra)
    return b"".join(literal(n, v) for n, v in fields)


def indexed_requests():
    """The request headers twice: a first block that enters each field in
    the dynamic table (RFC 7541 §6.2.1), and a six-byte block that refers to
    the six entries, for peers that must send many requests cheaply."""
    fields = [(b":method", b"POST"), (b":scheme", b"http"), (b":path", PATH),
              (b":authority", b"127.0.0.1"),
              (b"content-type", b"application/grpc"), (b"te", b"trailers")]
    first = b"".join(literal_indexed(n, v) for n, v in fields)
    # The last field entered is entry 62; :method, entered first, is 67.
    again = b"".join(indexed(62 + len(fields) - 1 - i) for i in range(len(fields)))
    return first, again


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def hello_request(name):
    """HelloRequest{name} in the length-prefixed message framing."""
    msg = (b"\x0a" + varint(len(name)) + name) if name else b""
    return b"\x00" + struct.pack(">I", len(msg)) + msg


def hello_reply(name):
    """The bytes of the reply message (unframed) that `name` must produce."""
    text = b"Hello " + name
    return b"\x0a" + varint(len(text)) + text


def data_frames(stream, payload, end=True, max_frame=16384):
    """`payload` in DATA frames no larger than the default maximum frame
    size (RFC 9113 §4.2), END_STREAM on the last when `end`."""
    pieces = [payload[i:i + max_frame] for i in range(0, len(payload), max_frame)] or [b""]
    return b"".join(frame(DATA, END_STREAM if end and i == len(pieces) - 1 else 0, stream, p)
                    for i, p in enumerate(pieces))


def settings(pairs=()):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


# ---------------------------------------------------------------- server

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The greeter server as a child process on a free port."""

    def __init__(self, binary, nofile=None):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        def in_child():
            # The server must not outlive a test runner that is killed
            # (a timeout): orphans would keep their ports and threads.
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen([binary, "-port", str(self.port)],
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=self.log, preexec_fn=in_child)
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited at start: " + self.stderr())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("server never listened on %d" % self.port)
                time.sleep(0.05)
        # The port listens before the event loops are all built; figures
        # taken "at start" wait for every loop's thread (one per allowed CPU,
        # plus the accepting one; a sanitizer's runtime may add its own).
        loops = len(os.sched_getaffinity(self.pid))
        while (self.status_number("Threads") or 0) < loops + 1:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("server never started its loops: " + self.stderr())
            time.sleep(0.01)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def status_kib(self, key):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise KeyError(key)

    def status_number(self, key):
        try:
            return self.status_kib(key)
        except (KeyError, OSError):
            return None

    def rss(self):
        """Resident set size in bytes."""
        return self.status_kib("VmRSS") * 1024

    def peak_rss(self):
        return self.status_kib("VmHWM") * 1024

    def cpu_seconds(self):
        """utime + stime of the whole process."""
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stderr(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait(timeout=30)
        self.log.close()


def raise_fd_limit(need):
    """Raises this process's descriptor limit to `need` if the hard limit
    allows; True when it is at least `need` now."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0] >= need


def settle_rss(server, seconds=1.0):
    """RSS after giving the server a moment to release memory."""
    time.sleep(seconds)
    return server.rss()


# ---------------------------------------------------------------- raw peer

def ready(sock, events, timeout):
    """Whether `sock` is ready for `events` within `timeout` seconds (poll,
    not select: test processes hold thousands of descriptors)."""
    p = select.poll()
    p.register(sock, events)
    return bool(p.poll(max(0, int(timeout * 1000))))


class Frame:
    __slots__ = ("type", "flags", "stream", "payload")

    def __init__(self, ftype, flags, stream, payload):
        self.type, self.flags, self.stream, self.payload = ftype, flags, stream, payload

    def error_code(self):
        """The error code of a RST_STREAM or GOAWAY frame."""
        offset = 4 if self.type == GOAWAY else 0
        return struct.unpack(">I", self.payload[offset:offset + 4])[0]

    def __repr__(self):
        return "Frame(type=%d flags=%#x stream=%d len=%d)" % (
            self.type, self.flags, self.stream, len(self.payload))


class Closed(Exception):
    """The server closed the connection."""


class Reply:
    """What the server sent on one stream."""

    def __init__(self):
        self.headers = None
        self.trailers = None
        self.data = b""
        self.rst = None          # error code of a RST_STREAM, if any
        self.ended = False       # END_STREAM seen or RST_STREAM

    def grpc_status(self):
        block = self.trailers if self.trailers is not None else self.headers
        return dict(block or []).get("grpc-status")

    def message(self):
        """The single reply message, unframed (None when malformed)."""
        if len(self.data) < 5 or self.data[0] != 0:
            return None
        n = struct.unpack(">I", self.data[1:5])[0]
        return self.data[5:5 + n] if len(self.data) == 5 + n else None


class RawConn:
    """One HTTP/2 connection to the server, written frame by frame.

    `auto` keeps the peer well-behaved: it acknowledges the server's SETTINGS
    and PINGs and returns flow-control credit for every DATA byte read."""

    def __init__(self, port, preface=True, window=None, auto=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 30
        self.auto = auto
        self.pending_block = None   # (stream, fragments) while CONTINUATION is due
        self.replies = {}
        self.frames = []            # every frame read, in order
        self.acks = collections.Counter()   # ACK frames read, by type
        self.goaway = None
        self.closed = False
        self.owed = None            # answers held back during a flood
        if preface:
            pairs = [(SETTINGS_INITIAL_WINDOW_SIZE, window)] if window else []
            self.send(PREFACE + settings(pairs))
            if window:
                self.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", window - 65535)))

    def send(self, data):
        self.sock.sendall(data)

    def _answer(self, data):
        """A frame the peer owes the server; kept back while a flood is half
        way through a frame, and lost silently once the server has closed,
        since what it sent before closing is still to be read."""
        if self.owed is not None:
            self.owed += data
            return
        try:
            self.sock.sendall(data)
        except OSError:
            pass

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    # -- reading
    def _fill(self, timeout):
        if not ready(self.sock, select.POLLIN, timeout):
            return False
        try:
            chunk = self.sock.recv(1 << 20)
        except (ConnectionResetError, BrokenPipeError):
            chunk = b""
        if not chunk:
            self.closed = True
            raise Closed()
        self.buf += chunk
        return True

    def read_frame(self, timeout=10.0):
        """The next frame, or None when none arrives within `timeout`.
        Raises Closed when the server closed the connection."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 9:
                length = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) >= 9 + length:
                    ftype, flags = self.buf[3], self.buf[4]
                    stream = struct.unpack(">I", self.buf[5:9])[0] & 0x7FFFFFFF
                    payload = bytes(self.buf[9:9 + length])
                    del self.buf[:9 + length]
                    f = Frame(ftype, flags, stream, payload)
                    self._handle(f)
                    return f
            if not self._fill(deadline - time.monotonic()):
                return None

    def _reply(self, stream):
        return self.replies.setdefault(stream, Reply())

    def _handle(self, f):
        self.frames.append(f)
        if f.type in (SETTINGS, PING) and f.flags & ACK:
            self.acks[f.type] += 1
        if f.type == SETTINGS and not f.flags & ACK and self.auto:
            self._answer(frame(SETTINGS, ACK, 0))
        elif f.type == PING and not f.flags & ACK and self.auto:
            self._answer(frame(PING, ACK, 0, f.payload))
        elif f.type == GOAWAY:
            self.goaway = f
        elif f.type == RST_STREAM:
            r = self._reply(f.stream)
            r.rst, r.ended = f.error_code(), True
        elif f.type == DATA:
            r = self._reply(f.stream)
            r.data += f.payload
            if f.flags & END_STREAM:
                r.ended = True
            if self.auto and f.payload:
                credit = struct.pack(">I", len(f.payload))
                self._answer(frame(WINDOW_UPDATE, 0, 0, credit) +
                          frame(WINDOW_UPDATE, 0, f.stream, credit))
        elif f.type in (HEADERS, CONTINUATION):
            self._header_fragment(f)

    def _header_fragment(self, f):
        payload = f.payload
        if f.type == HEADERS:
            flags = f.flags
            if flags & 0x8:                      # PADDED
                pad = payload[0]
                payload = payload[1:len(payload) - pad]
            if flags & 0x20:                     # PRIORITY
                payload = payload[5:]
            self.pending_block = (f.stream, [payload], flags & END_STREAM)
        else:
            self.pending_block[1].append(payload)
        if not f.flags & END_HEADERS:
            return
        stream, fragments, end = self.pending_block
        self.pending_block = None
        fields = self.decoder.decode(b"".join(fragments), raw=False)
        r = self._reply(stream)
        if r.headers is None and not end:
            r.headers = fields
        elif r.headers is None:          # trailers-only answer
            r.headers = r.trailers = fields
        else:
            r.trailers = fields
        if end:
            r.ended = True

    def wait(self, predicate, timeout=20.0):
        """Reads frames until predicate() holds; False on timeout."""
        deadline = time.monotonic() + timeout
        while not predicate():
            if self.read_frame(deadline - time.monotonic()) is None and \
                    time.monotonic() >= deadline:
                return False
        return True

    def handshake(self, timeout=20.0):
        """Waits for the server's SETTINGS (acknowledged when `auto`), so
        that nothing is owed to the server while a test writes a header block
        that must not be interrupted (RFC 9113 §6.10)."""
        return self.wait(lambda: any(f.type == SETTINGS and not f.flags & ACK
                                     for f in self.frames), timeout)

    def wait_reply(self, stream, timeout=20.0):
        self.wait(lambda: stream in self.replies and self.replies[stream].ended, timeout)
        return self.replies.get(stream)

    # -- writing calls
    def start_call(self, stream, name=None, end=True, extra=()):
        """HEADERS (and, when `name` is given, the request message)."""
        out = frame(HEADERS, END_HEADERS | (END_STREAM if end and name is None else 0),
                    stream, request_block(extra=extra))
        if name is not None:
            out += data_frames(stream, hello_request(name), end)
        self.send(out)

    def call(self, stream, name, timeout=20.0):
        self.start_call(stream, name)
        return self.wait_reply(stream, timeout)


def open_and_cancel(conn, count, stream=1, partial=None):
    """Opens `count` streams (HEADERS, then a DATA frame holding `partial`
    when given) and cancels each at once with RST_STREAM CANCEL, in writes of
    500 streams, reading whatever the server sends in between. Returns the
    next unused stream id."""
    for done in range(0, count, 500):
        out = bytearray()
        for _ in range(min(500, count - done)):
            out += frame(HEADERS, END_HEADERS, stream, request_block())
            if partial is not None:
                out += frame(DATA, 0, stream, partial)
            out += frame(RST_STREAM, 0, stream, struct.pack(">I", CANCEL))
            stream += 2
        conn.send(out)
        while conn.read_frame(0) is not None:
            pass
    return stream


def check_reply(test, reply, name):
    """Asserts that `reply` is the complete, correct answer for `name`."""
    test.assertIsNotNone(reply, "no reply")
    test.assertIsNone(reply.rst, "stream reset")
    test.assertTrue(reply.ended, "reply not ended")
    test.assertEqual(reply.message(), hello_reply(name))
    test.assertEqual(reply.grpc_status(), "0")


# ---------------------------------------------------------------- gRPC peer

def grpc_channel(port):
    import grpc
    # A private subchannel pool: each channel gets its own TCP connection.
    return grpc.insecure_channel("127.0.0.1:%d" % port,
                                 options=[("grpc.use_local_subchannel_pool", 1)])


def say_hello_stub(channel):
    return channel.unary_unary(
        "/helloworld.Greeter/SayHello",
        request_serializer=lambda name: (b"\x0a" + varint(len(name)) + name) if name else b"",
        response_deserializer=lambda raw: raw)


class HealthyCaller:
    """Calls SayHello over its own connection, again and again, until stopped;
    counts answers that are exactly right and keeps every failure."""

    def __init__(self, port, pause=0.02):
        self.channel = grpc_channel(port)
        self.say = say_hello_stub(self.channel)
        self.pause = pause
        self.ok = 0
        self.failures = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._one(0)            # connected before the attack starts
        self.thread.start()
        return self

    def _one(self, i):
        name = b"healthy-%d" % i
        try:
            got = self.say(name, timeout=20)
            if got == hello_reply(name):
                self.ok += 1
            else:
                self.failures.append("wrong reply %r" % got[:40])
        except Exception as e:  # every failure is a finding; keep it whole
            self.failures.append(repr(e)[:300])

    def _run(self):
        i = 1
        while not self.stopping.is_set():
            self._one(i)
            i += 1
            self.stopping.wait(self.pause)

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(timeout=60)
        self.channel.close()
        return False

    def check(self, test, at_least=1):
        test.assertEqual(self.failures, [], "healthy client failed")
        test.assertGreaterEqual(self.ok, at_least, "healthy client got no answers")


def flood(conn, chunk, limit_bytes, stall=2.0, drain=False):
    """Writes `chunk` again and again until at least `limit_bytes` are
    written (always ending on a whole chunk) or the server has taken nothing
    for `stall` seconds because it stopped reading. With `drain`, frames the
    server sends meanwhile are read (and kept); without it they are left
    unread. Returns (bytes written, whether it stalled); raises Closed when
    the server closed the connection."""
    sent = 0
    view = memoryview(chunk)
    offset = 0
    conn.owed = bytearray()
    conn.sock.setblocking(False)
    try:
        last_progress = time.monotonic()
        while sent < limit_bytes or offset:
            if drain:
                while conn.read_frame(0) is not None:
                    pass
            if not ready(conn.sock, select.POLLOUT, 0.1):
                if time.monotonic() - last_progress > stall:
                    return sent, True
                continue
            try:
                n = conn.sock.send(view[offset:])
            except BlockingIOError:
                continue
            except (BrokenPipeError, ConnectionResetError):
                conn.closed = True
                raise Closed()
            sent += n
            offset = (offset + n) % len(chunk)
            last_progress = time.monotonic()
            if offset == 0 and conn.owed:   # between frames: pay what is owed
                owed, conn.owed = bytes(conn.owed), bytearray()
                conn.sock.settimeout(10)
                conn.sock.sendall(owed)
                conn.sock.setblocking(False)
    finally:
        conn.sock.settimeout(10)
        owed, conn.owed = conn.owed, None
    if owed and offset == 0:
        conn._answer(bytes(owed))
    return sent, False


# ---------------------------------------------------------------- test base

class ServerTest(unittest.TestCase):
    """A fresh server for each test, which must still be running at its end."""
    binary = None       # set by main() from the command line
    nofile = None       # file-descriptor limit of the server, if any

    def setUp(self):
        self.server = Server(self.binary, nofile=self.nofile)
        self.addCleanup(self.server.stop)

    def tearDown(self):
        self.assertTrue(self.server.alive(), "server died:\n" + self.server.stderr())
        # A thread sanitizer reports races and lets the process go on.
        self.assertNotIn("Sanitizer", self.server.stderr())

    def connect(self, **kw):
        c = RawConn(self.server.port, **kw)
        self.addCleanup(c.close)
        return c

    def assertGrowthBelow(self, start, limit, what):
        """Peak RSS minus `start` below `limit`. Skipped under a sanitizer,
        whose allocator makes the figure say nothing about the server."""
        if SANITIZED:
            return
        grown = self.server.peak_rss() - start
        self.assertLess(grown, limit, "%s: peak RSS grew by %.1f MiB" % (what, grown / MiB))

    def assertReleased(self, start, limit, what, settle=1.0):
        """RSS, after a moment to settle, less than `limit` above `start`."""
        if SANITIZED:
            return
        grown = settle_rss(self.server, settle) - start
        self.assertLess(grown, limit, "%s: RSS still %.1f MiB above its start"
                        % (what, grown / MiB))


def main():
    """Runs the calling module's tests against the binary named by argv[1]."""
    ServerTest.binary = sys.argv.pop(1)
    unittest.main(module="__main__")


# ---------------------------------------------------------------- header blocks

def header_frames(stream, block, flags=0, max_frame=16384):
    """A header block of any size as HEADERS and CONTINUATION frames no larger
    than the default maximum frame size (RFC 9113 §6.10), END_HEADERS on the
    last; `flags` (END_STREAM) go on the HEADERS frame."""
    pieces = [block[i:i + max_frame] for i in range(0, len(block), max_frame)] or [b""]
    out = []
    for i, piece in enumerate(pieces):
        last = END_HEADERS if i == len(pieces) - 1 else 0
        out.append(frame(HEADERS, flags | last, stream, piece) if i == 0
                   else frame(CONTINUATION, last, stream, piece))
    return b"".join(out)
