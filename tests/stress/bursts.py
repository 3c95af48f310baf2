"""Bursts that make the server work hard for each byte a peer sends, shared by
test_work.py (bounds on the server's CPU time, the answers the attacker gets)
and bench/abuse.py (how long a healthy call on the same loop waits).

- LeanConn: a RawConn that counts what it reads instead of keeping it, for
  attacks of millions of streams.
- Set-ups: replies held back by flow control, many open streams.
- Attacks: each writes its frames and returns an Attack record (bytes, frames
  or streams sent, what came back); `flood()` writes until the server closes
  the connection, a time runs out, or the frames run out.
- FrameTap: a loopback proxy that reads the frames both ways, to see whether
  a real client's connection ever got a GOAWAY.

Everything talks to 127.0.0.1 only, and every wait is bounded.
"""

import collections
import itertools
import socket
import struct
import threading
import time

import h2peer as h

REQUEST_FIELDS = [(b":method", b"POST"), (b":scheme", b"http"), (b":path", h.PATH),
                  (b":authority", b"127.0.0.1"), (b"content-type", b"application/grpc"),
                  (b"te", b"trailers")]
UNKNOWN_FRAME_TYPE = 0x20
SETTINGS_MAX_FRAME_SIZE = 0x5
# As many six-byte entries as fit in one frame of the default maximum size.
ENTRIES_PER_FRAME = 16384 // 6
HEADER_LIST_LIMIT = 16777216


def cheap_requests(extra=()):
    """A header block that enters the request fields (and `extra`) in the
    dynamic table, and the block of one-byte indexes that repeats them."""
    fields = REQUEST_FIELDS + list(extra)
    first = b"".join(h.literal_indexed(n, v) for n, v in fields)
    again = b"".join(h.indexed(62 + len(fields) - 1 - i) for i in range(len(fields)))
    return first, again


class LeanConn(h.RawConn):
    """A RawConn that counts the frames it reads (by type, RST_STREAM by error
    code) and keeps only the GOAWAY; header blocks are not decoded. SETTINGS
    and PING are acknowledged and DATA is credited back, as RawConn does.
    `settings_sent` counts our SETTINGS frames, so that sync() knows how many
    acknowledgements to wait for."""

    def __init__(self, port, **kw):
        self.counts = collections.Counter()
        self.resets = collections.Counter()
        self.settings_sent = 1          # the preface's
        self.written = 0                # bytes sent through send()
        self.data_frames = []           # (stream, length) of each DATA frame
        self.ended = set()              # streams the server ended (END_STREAM)
        super().__init__(port, **kw)

    def send(self, data):
        super().send(data)
        self.written += len(data)

    def _handle(self, f):
        self.counts[f.type] += 1
        if f.type in (h.HEADERS, h.DATA) and f.flags & h.END_STREAM:
            self.ended.add(f.stream)
        if f.type == h.DATA:
            self.data_frames.append((f.stream, len(f.payload)))
        if f.type == h.RST_STREAM:
            self.resets[f.error_code()] += 1
        elif f.type == h.GOAWAY:
            self.goaway = f
        elif f.type in (h.SETTINGS, h.PING) and f.flags & h.ACK:
            self.acks[f.type] += 1
        elif f.type == h.SETTINGS:
            self._answer(h.frame(h.SETTINGS, h.ACK, 0))
        elif f.type == h.PING:
            self._answer(h.frame(h.PING, h.ACK, 0, f.payload))
        elif f.type == h.DATA and f.payload:
            credit = struct.pack(">I", len(f.payload))
            self._answer(h.frame(h.WINDOW_UPDATE, 0, 0, credit) +
                         h.frame(h.WINDOW_UPDATE, 0, f.stream, credit))

    def handshake(self, timeout=20.0):
        return self.wait(lambda: self.counts[h.SETTINGS] > self.acks[h.SETTINGS], timeout)

    def drain(self):
        """Reads whatever has arrived, without waiting."""
        while self.read_frame(0) is not None:
            pass

    def sync(self, timeout=120.0, frame=None):
        """Sends a SETTINGS frame (`frame`, else an empty one) and waits for
        every SETTINGS sent so far to be acknowledged: the server has then
        acted on all that came before. False on timeout; True at once when
        the connection ended."""
        self.send(frame or h.settings())
        self.settings_sent += 1
        try:
            return self.wait(lambda: self.acks[h.SETTINGS] >= self.settings_sent
                             or self.goaway is not None, timeout)
        except h.Closed:
            return True

    def outcome(self):
        """(how the connection ended: GOAWAY code and debug data, "closed
        without GOAWAY" or None; streams refused; other RST_STREAMs)."""
        end = None
        if self.goaway is not None:
            code = self.goaway.error_code()
            end = "GOAWAY %s %r" % (ERROR_NAMES.get(code, code),
                                    self.goaway.payload[8:].decode(errors="replace"))
        elif self.closed:
            end = "closed without GOAWAY"
        refused = self.resets[h.REFUSED_STREAM]
        return end, refused, sum(self.resets.values()) - refused

    def got_back(self):
        return describe([self.outcome()])


def describe(outcomes):
    """What the server answered on one or more connections, in a few words."""
    ends = collections.Counter(end for end, _, _ in outcomes if end)
    parts = [end if n == 1 else "%dx %s" % (n, end) for end, n in ends.items()]
    refused = sum(r for _, r, _ in outcomes)
    others = sum(o for _, _, o in outcomes)
    if refused:
        parts.append("%d refused" % refused)
    if others:
        parts.append("%d RST_STREAM" % others)
    return ", ".join(parts) or "nothing"


ERROR_NAMES = {h.NO_ERROR: "NO_ERROR", h.PROTOCOL_ERROR: "PROTOCOL_ERROR",
               h.FLOW_CONTROL_ERROR: "FLOW_CONTROL_ERROR", h.REFUSED_STREAM: "REFUSED_STREAM",
               h.CANCEL: "CANCEL", h.ENHANCE_YOUR_CALM: "ENHANCE_YOUR_CALM"}


class Attack:
    """What one attack sent and what it got back."""

    def __init__(self, conns, sent=0, units=0, unit="frames"):
        self.sent = sent        # bytes written
        self.units = units      # frames or streams written
        self.unit = unit
        self.outcomes = [c.outcome() for c in conns]

    def got_back(self):
        return describe(self.outcomes)


def flood(conn, chunks, seconds):
    """Writes the chunks `chunks` yields, each made of whole frames, reading
    what the server sends meanwhile (h2peer.flood, which also pays what the
    server is owed between chunks), until they run out, `seconds` pass, or
    the server sends GOAWAY or closes. Returns (bytes written, chunks written
    whole)."""
    written = whole = 0
    deadline = time.monotonic() + seconds
    try:
        for chunk in chunks:
            n, stalled = h.flood(conn, chunk, len(chunk), stall=60, drain=True)
            written += n
            if stalled:
                raise AssertionError("the server took nothing for 60 s")
            whole += 1
            if conn.goaway is not None or time.monotonic() > deadline:
                break
    except h.Closed:
        pass
    return written, whole


def finish(conn, timeout=120.0):
    """After an attack: reads until the server has acted on everything sent
    (sync), or until it closes the connection it sent GOAWAY on."""
    try:
        if conn.goaway is None and not conn.closed:
            conn.sync(timeout)
        if conn.goaway is not None:
            conn.wait(lambda: False, timeout)
    except h.Closed:
        pass


# ---------------------------------------------------------------- set-ups

def open_streams(conn, count, extra=(), chunk=4000):
    """Opens `count` streams whose requests never end (HEADERS without
    END_STREAM, fields from the dynamic table). Returns their ids."""
    first, again = cheap_requests(extra)
    ids = list(range(1, 2 * count, 2))
    for at in range(0, count, chunk):
        conn.send(b"".join(h.frame(h.HEADERS, h.END_HEADERS, s, first if s == 1 else again)
                           for s in ids[at:at + chunk]))
        conn.drain()
    conn.sync()
    return ids


def blocked_replies(conn, count, chunk=2000):
    """Makes `count` calls whose replies the server cannot send: the peer's
    initial stream window is 0, so each reply's DATA waits for a
    WINDOW_UPDATE that never comes. Returns once every reply's HEADERS came."""
    conn.send(h.settings([(h.SETTINGS_INITIAL_WINDOW_SIZE, 0)]))
    conn.settings_sent += 1
    first, again = cheap_requests()
    body = h.hello_request(b"x")
    for at in range(0, count, chunk):
        out = bytearray()
        for s in range(2 * at + 1, 2 * min(count, at + chunk) + 1, 2):
            out += h.frame(h.HEADERS, h.END_HEADERS, s, first if s == 1 else again)
            out += h.frame(h.DATA, h.END_STREAM, s, body)
        conn.send(out)
        conn.drain()
    if not conn.wait(lambda: conn.counts[h.HEADERS] >= count, 120):
        raise AssertionError("only %d of %d replies started" % (conn.counts[h.HEADERS], count))


# ---------------------------------------------------------------- attacks

def repeat_frames(one, count, per_chunk=4096):
    """`count` copies of the frame `one`, in chunks."""
    for at in range(0, count, per_chunk):
        yield one * min(per_chunk, count - at)


def frame_types(data):
    """The types of the whole frames in `data`, in order."""
    types, at = [], 0
    while len(data) - at >= 9:
        types.append(data[at + 3])
        at += 9 + int.from_bytes(data[at:at + 3], "big")
    return types


def send_frames(conn, one, count, seconds=600.0):
    """Writes `count` copies of `one` (one frame or a few) and waits until
    the server has acted on them (or closed). Counts frames."""
    sent, _ = flood(conn, repeat_frames(one, count), seconds)
    types = frame_types(one)
    copies = sent // len(one)
    conn.settings_sent += copies * types.count(h.SETTINGS)
    finish(conn)
    return Attack([conn], sent, copies * len(types))


def window_entries_frames(count, final=None):
    """SETTINGS frames of ENTRIES_PER_FRAME INITIAL_WINDOW_SIZE entries each.
    Inside a frame the value swings between two sizes; the last entry of
    successive frames differs, so that every frame changes every open
    stream's window. The very last entry is `final` when given."""
    for i in range(count):
        a, b = (1000, 2000) if i % 2 else (2000, 1000)
        values = [a if k % 2 else b for k in range(ENTRIES_PER_FRAME)]
        if final is not None and i == count - 1:
            values[-1] = final
        yield h.settings([(h.SETTINGS_INITIAL_WINDOW_SIZE, v) for v in values])


def send_settings_frames(conn, frames):
    """Writes SETTINGS frames, waits until they are acted on."""
    sent, whole = flood(conn, frames, 600)
    conn.settings_sent += whole
    finish(conn)
    return Attack([conn], sent, whole)


def end_streams(conn, ids, one, chunk=4000):
    """Writes the frames one(stream) for each of `ids`, in that order, and
    waits until the server has acted on them (or closed)."""
    def chunks():
        for at in range(0, len(ids), chunk):
            yield b"".join(one(s) for s in ids[at:at + chunk])
    sent, _ = flood(conn, chunks(), 600)
    finish(conn)
    return Attack([conn], sent, len(ids), "streams")


def reset_streams(conn, ids):
    """RST_STREAM CANCEL for each of `ids`, in that order."""
    return end_streams(conn, ids, lambda s: h.frame(h.RST_STREAM, 0, s, struct.pack(">I", h.CANCEL)))


def complete_requests(conn, ids):
    """The request message, ending the stream, for each of `ids` in order:
    each call is answered and leaves the server's books."""
    body = h.hello_request(b"x")
    attack = end_streams(conn, ids, lambda s: h.frame(h.DATA, h.END_STREAM, s, body))
    # The replies outgrow the connection window: the last come as we credit it.
    answered = lambda: len(conn.ended) + conn.resets[h.REFUSED_STREAM] >= len(ids)
    try:
        conn.wait(lambda: answered() or conn.goaway is not None, 120)
    except h.Closed:
        pass
    return attack


def bomb_entry_and_refs():
    """The HPACK bomb: a field of 4000 bytes entered in the dynamic table,
    and as many one-byte references to it as keep a request's header list
    just within the 16 MiB limit."""
    entry = h.literal_indexed(b"x-bomb", b"b" * 4000)     # table index 62
    size = len(b"x-bomb") + 4000 + 32                      # RFC 7541 §4.1
    request = sum(len(n) + len(v) + 32 for n, v in REQUEST_FIELDS)
    return entry, (HEADER_LIST_LIMIT - request - size) // size


def hpack_bombs(conn, count, per_chunk=16):
    """`count` requests whose header lists each decode to almost 16 MiB
    from about 4 KB on the wire; each ends at its HEADERS. The first enters
    the field it repeats."""
    entry, refs = bomb_entry_and_refs()
    block = h.request_block() + h.indexed(62) * refs
    streams = range(1, 2 * count, 2)

    def chunks():
        yield h.frame(h.HEADERS, h.END_HEADERS | h.END_STREAM, 1,
                      h.request_block() + entry + h.indexed(62) * (refs - 1))
        for at in range(1, count, per_chunk):
            yield b"".join(h.frame(h.HEADERS, h.END_HEADERS | h.END_STREAM, s, block)
                           for s in streams[at:at + per_chunk])
    sent, _ = flood(conn, chunks(), 600)
    finish(conn)
    return Attack([conn], sent, count, "requests")


def poke(conns, seconds, stream=1):
    """Keeps the server busy for `seconds` with events that each cost little:
    DATA frames of one byte, one write each, to each connection in turn,
    towards a request message of a million bytes on `stream` (which must be
    open)."""
    prefix = b"\x00" + struct.pack(">I", 1_000_000)
    for c in conns:
        c.send(h.frame(h.DATA, 0, stream, prefix))
    one = h.frame(h.DATA, 0, stream, b"\x0a")
    frames = 0
    end = time.monotonic() + seconds
    for c in itertools.cycle(conns):
        if time.monotonic() > end:
            break
        c.drain()
        c.send(one)
        frames += 1
    for c in conns:
        finish(c)
    return Attack(conns, frames * len(one), frames)


# ------------------------------------------------- floods of cheap resets

def stream_units(make, per_chunk=2000):
    """Chunks of `per_chunk` units, one stream each from stream 1 on:
    make(stream, block) returns a unit's frames, `block` being the request
    header block (the one that enters the fields in the dynamic table for
    stream 1, their indexes after it)."""
    first, again = cheap_requests()
    for start in range(1, 0x7FFFFFFF - 2 * per_chunk, 2 * per_chunk):
        yield b"".join(make(s, first if s == 1 else again)
                       for s in range(start, start + 2 * per_chunk, 2))


def _rst(stream, code):
    return h.frame(h.RST_STREAM, 0, stream, struct.pack(">I", code))


# Streams the peer resets at once (Rapid Reset), and streams the peer makes
# the server reset. Each unit opens a stream.
RESET_FLOODS = {
    "rapid reset": (lambda s, block: h.frame(h.HEADERS, h.END_HEADERS, s, block)
                    + _rst(s, h.CANCEL), "too_many_resets"),
    "WINDOW_UPDATE 0": (lambda s, block: h.frame(h.HEADERS, h.END_HEADERS, s, block)
                        + h.frame(h.WINDOW_UPDATE, 0, s, struct.pack(">I", 0)),
                        "too_many_server_resets"),
    "bad PRIORITY length": (lambda s, block: h.frame(h.HEADERS, h.END_HEADERS, s, block)
                            + h.frame(h.PRIORITY, 0, s, b"\x00\x00\x00\x00"),
                            "too_many_server_resets"),
    "bad field name": (lambda s, block: h.frame(h.HEADERS, h.END_HEADERS | h.END_STREAM, s,
                                                block + h.literal(b"X-Upper", b"1")),
                       "too_many_server_resets"),
}


def reset_flood(conn, label, seconds):
    """Floods `conn` with one of RESET_FLOODS until GOAWAY, close, or
    `seconds`. Streams counted are those written whole."""
    make, _ = RESET_FLOODS[label]
    per_chunk = 2000
    sent, whole = flood(conn, stream_units(make, per_chunk), seconds)
    finish(conn)
    return Attack([conn], sent, whole * per_chunk, "streams")


def _closed_stream(conn):
    """Stream 1, after a call on it has ended."""
    first, _ = cheap_requests()
    conn.send(h.frame(h.HEADERS, h.END_HEADERS, 1, first)
              + h.frame(h.DATA, h.END_STREAM, 1, h.hello_request(b"x")))
    conn.wait(lambda: conn.counts[h.HEADERS] >= 2, 20)   # reply headers, trailers


def _open_stream(conn):
    first, _ = cheap_requests()
    conn.send(h.frame(h.HEADERS, h.END_HEADERS, 1, first))


# Frames that do nothing: (set-up of the connection, the frame repeated).
EMPTY_FLOODS = {
    "empty DATA": (_open_stream, h.frame(h.DATA, 0, 1)),
    "PRIORITY": (_open_stream, h.frame(h.PRIORITY, 0, 1, struct.pack(">IB", 0, 15))),
    "WINDOW_UPDATE on a closed stream": (_closed_stream,
                                         h.frame(h.WINDOW_UPDATE, 0, 1, struct.pack(">I", 1))),
    "unknown frame type": (lambda conn: None, h.frame(UNKNOWN_FRAME_TYPE, 0, 0)),
    "SETTINGS that change nothing": (lambda conn: None, h.settings()),
}


def empty_flood(conn, label, seconds, per_chunk=4096):
    setup, one = EMPTY_FLOODS[label]
    setup(conn)

    def chunks():
        while True:
            yield one * per_chunk
    sent, _ = flood(conn, chunks(), seconds)
    frames = sent // len(one)
    if one[3] == h.SETTINGS:
        conn.settings_sent += frames
    finish(conn)
    return Attack([conn], sent, frames)


# ---------------------------------------------------------------- frame tap

class FrameTap:
    """A proxy on a free loopback port in front of the server. It forwards
    bytes both ways unchanged and reads the frames as they pass: counts the
    connections made through it, the frames each side sent by type (and its
    RST_STREAMs also by error name), and keeps the GOAWAY frames the server
    sent (code, debug data)."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.from_client = collections.Counter()
        self.from_server = collections.Counter()
        self.goaways = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.socks = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        self.listener.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target), timeout=10)
            with self.lock:
                self.connections += 1
                self.socks += [client, server]
            for src, dst, counts, skip in ((client, server, self.from_client, len(h.PREFACE)),
                                           (server, client, self.from_server, 0)):
                threading.Thread(target=self._pump, args=(src, dst, counts, skip),
                                 daemon=True).start()

    def _pump(self, src, dst, counts, skip):
        buf = bytearray()
        src.settimeout(None)
        while True:
            try:
                chunk = src.recv(1 << 16)
                if not chunk:
                    break
                dst.sendall(chunk)
            except OSError:
                break
            buf += chunk
            if skip:
                cut = min(skip, len(buf))
                del buf[:cut]
                skip -= cut
            at = 0
            while len(buf) - at >= 9:
                length = int.from_bytes(buf[at:at + 3], "big")
                if len(buf) - at < 9 + length:
                    break
                ftype = buf[at + 3]
                f = h.Frame(ftype, 0, 0, bytes(buf[at + 9:at + 9 + min(length, 16)]))
                with self.lock:
                    counts[ftype] += 1
                    if ftype == h.RST_STREAM:
                        counts[ERROR_NAMES.get(f.error_code(), f.error_code())] += 1
                    if ftype == h.GOAWAY and counts is self.from_server:
                        debug = bytes(buf[at + 17:at + 9 + length])
                        self.goaways.append((f.error_code(), debug))
                at += 9 + length
            del buf[:at]
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.stopping.set()
        self.listener.close()
        self.thread.join(timeout=5)
        with self.lock:
            for s in self.socks:
                s.close()
