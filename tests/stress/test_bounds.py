"""Memory bounds against the running server: peers that try to make it hold
more than a connection's budget (64 MiB) or the process's, each attack with
a well-behaved gRPC client calling beside it, and honest traffic that must
never notice the budgets.

Every attack checks that each healthy call is answered correctly, that the
attacker gets the answer the budget calls for (flow-control credit held back,
RST_STREAM REFUSED_STREAM, GOAWAY ENHANCE_YOUR_CALM), that RSS grows by at
most 64 MiB per attacking connection (plus a margin), and that once the
attacker has gone RSS comes back within 10% (+8 MiB) of its value before the
attack. Each test keeps a connection open on every event loop throughout, so
no loop goes idle: the memory must come back while the server is serving.
Usage: test_bounds.py SERVER_BINARY [unittest args]
"""

import array
import collections
import os
import struct
import sys
import time

import hpack

import h2peer as h

BUDGET = 64 * h.MiB                 # what one connection may make the server hold
AHEAD = 16 * h.MiB                  # the most window the server grants beyond that
MAX_MESSAGE = 4194304               # largest request message accepted
MAX_LIST = 16777216                 # largest header list accepted
ECHO = 4096                         # most bytes of peer text an answer quotes


def partial_message(declared, length):
    """The first `length` bytes of a framed message declaring `declared`
    bytes (zeros: the server never gets to decode it)."""
    return (b"\x00" + struct.pack(">I", declared)).ljust(length, b"\x00")


def process_budget():
    """The server's default process budget on this machine: a quarter of
    physical memory, at least 256 MiB."""
    with open("/proc/meminfo") as f:
        total = next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemTotal:"))
    return max(256 * h.MiB, total // 4)


def padded_block(list_size):
    """Request headers padded with x-pad fields to about `list_size` bytes
    of header list (name + value + 32 per field, RFC 9113 §6.5.2)."""
    block = h.request_block()
    size = sum(len(n) + len(v) + 32 for n, v in hpack.Decoder().decode(block, raw=True))
    pad = h.literal(b"x-pad", b"p" * 16000)
    return block + pad * ((list_size - size) // (16000 + 37))


def percent_encoded(text):
    """A grpc-message value as the server writes it: printable ASCII but
    '%' as it is, every other byte %XX, a byte that is not UTF-8 as the
    encoding of U+FFFD."""
    raw = text.decode("utf-8", "replace").encode()
    return "".join(chr(b) if 0x20 <= b <= 0x7E and b != 0x25 else "%%%02X" % b for b in raw)


def quoted(text):
    """%q of `text`, for printable ASCII and bytes that are not UTF-8, the
    only ones these tests send."""
    return '"' + "".join("\\" + chr(b) if b in b'"\\' else chr(b) if 0x20 <= b <= 0x7E
                         else "\\x%02x" % b for b in text) + '"'


def numbered(frames, first, count):
    """`count` copies of `frames` (whole frames), every frame of copy i on
    stream first + 2i: frames for millions of streams, made at the speed of
    a copy, for peers that must outrun the server."""
    record = b"".join(frames)
    at = [sum(map(len, frames[:i])) + 5 for i in range(len(frames))]   # stream ids
    out = bytearray(record * count)
    ids = array.array("I", range(first, first + 2 * count, 2))
    if sys.byteorder == "little":
        ids.byteswap()
    ids = ids.tobytes()
    for offset in at:
        for k in range(4):
            out[offset + k::len(record)] = ids[k::4]
    return out


def grpc_message(reply):
    return dict((reply and reply.headers) or []).get("grpc-message", "")


class Attacker(h.RawConn):
    """A raw peer that keeps to the server's flow control (RFC 9113 §6.9):
    it counts the credit the server grants and sends DATA only within it.
    Resets and window updates are counted, not kept as frames; header blocks
    larger than `max_block` are measured, not decoded."""

    DEFAULT_WINDOW = 65535          # RFC 9113 §6.9.2

    def __init__(self, port, peer_window=None, max_block=h.MiB):
        self.initial = self.DEFAULT_WINDOW     # the server's, for new streams
        self.conn_credit = self.DEFAULT_WINDOW
        self.credit = {}
        self.sent = collections.Counter()     # DATA bytes sent, by stream
        self.ended = set()                    # streams we ended
        self.resets = {}                      # stream -> RST_STREAM error code
        self.next_stream = 1
        self.max_block = max_block
        self.block_size = 0
        self.oversized = {}                   # stream -> size of a block not decoded
        self.skimming = False
        super().__init__(port, preface=False)
        pairs = [] if peer_window is None else [(h.SETTINGS_INITIAL_WINDOW_SIZE, peer_window)]
        self.send(h.PREFACE + h.settings(pairs))
        if peer_window and peer_window > 65535:
            self.send(h.frame(h.WINDOW_UPDATE, 0, 0, struct.pack(">I", peer_window - 65535)))

    def _handle(self, f):
        if f.type == h.WINDOW_UPDATE:
            grant = struct.unpack(">I", f.payload)[0] & 0x7FFFFFFF
            if f.stream == 0:
                self.conn_credit += grant
            else:
                self.credit[f.stream] = self.credit.get(f.stream, self.initial) + grant
        elif f.type == h.RST_STREAM:
            self.resets[f.stream] = f.error_code()
        elif f.type in (h.HEADERS, h.CONTINUATION):
            self._header_fragment_bounded(f)
        else:
            if f.type == h.SETTINGS and not f.flags & h.ACK:
                self._settings(f.payload)
            super()._handle(f)

    def _settings(self, payload):
        """The server grows its windows by raising SETTINGS_INITIAL_WINDOW_SIZE,
        which moves the credit of every stream by the difference (§6.9.2)."""
        for i in range(0, len(payload), 6):
            key, value = struct.unpack(">HI", payload[i:i + 6])
            if key == h.SETTINGS_INITIAL_WINDOW_SIZE:
                for stream in self.credit:
                    self.credit[stream] += value - self.initial
                self.initial = value

    def read_frame(self, timeout=10.0):
        """While `skimming`: reads what has come within `timeout` and acts on
        SETTINGS, PING, GOAWAY and RST_STREAM frames only; the rest (header
        blocks, window updates) is skipped, so that a peer sent a frame for
        each of millions of streams keeps up. Header blocks cannot be
        decoded any more once one was skipped. Returns True when it read
        anything, else None."""
        if not self.skimming:
            return super().read_frame(timeout)
        if not self._fill(timeout):
            return None
        buf, pos = self.buf, 0
        while pos + 9 <= len(buf):
            end = pos + 9 + int.from_bytes(buf[pos:pos + 3], "big")
            if end > len(buf):
                break
            if buf[pos + 3] in (h.SETTINGS, h.PING, h.GOAWAY, h.RST_STREAM):
                stream = int.from_bytes(buf[pos + 5:pos + 9], "big") & 0x7FFFFFFF
                self._handle(h.Frame(buf[pos + 3], buf[pos + 4], stream, bytes(buf[pos + 9:end])))
            pos = end
        del buf[:pos]
        return True

    def flood_streams(self, frames, first, count, batch, enough=lambda: False):
        """Sends `frames` for each of `count` streams from `first` on (see
        numbered()), `batch` streams to a write, skimming what the server
        sends, until all are sent, enough() holds (asked after each write),
        the server closes or it stops reading for 10 s. Returns the streams
        sent and whether the server stopped reading."""
        self.skimming = True
        sent = 0
        try:
            while sent < count and not enough():
                n = min(batch, count - sent)
                chunk = numbered(frames, first + 2 * sent, n)
                if h.flood(self, chunk, len(chunk), stall=10, drain=True)[1]:
                    return sent, True
                sent += n
        except h.Closed:
            pass
        return sent, False

    def caught_up(self, timeout=60):
        """Whether the server has acted on all we sent (it answered a PING
        sent now, or it closed the connection) within `timeout`."""
        try:
            self.send(h.frame(h.PING, 0, 0, bytes(8)))
            return self.wait(lambda: self.acks[h.PING] > 0, timeout)
        except (h.Closed, OSError):
            return True

    def _header_fragment_bounded(self, f):
        self.block_size = len(f.payload) + (self.block_size if f.type == h.CONTINUATION else 0)
        if self.block_size <= self.max_block:
            super()._handle(f)
            return
        # Too large to decode in good time: only its size is kept, and the
        # stream counts as answered.
        self.pending_block = None
        if f.flags & h.END_HEADERS:
            self.oversized[f.stream] = self.block_size
            self._reply(f.stream).ended = True

    def refused(self):
        return sum(1 for code in self.resets.values() if code == h.REFUSED_STREAM)

    def held(self):
        """DATA bytes the server took on streams it still keeps open."""
        return sum(n for s, n in self.sent.items() if s not in self.resets and s not in self.ended)

    def pump(self, calls, concurrency, stall=5.0 if h.SANITIZED else 2.0):
        """Opens a stream for each (header block, body, end) of `calls`, at
        most `concurrency` at a time, and sends each body in DATA frames as
        the server's credit allows (END_STREAM on the last when `end`); a
        stream is done once its body is sent or the server reset it.
        Returns "done" when every call is done, "stalled" when `stall`
        seconds passed with nothing sent and no stream done, "closed" when
        the server closed the connection."""
        calls = iter(calls)
        active = {}
        more = True
        last = time.monotonic()
        try:
            while True:
                out = bytearray()
                while more and len(active) < concurrency:
                    call = next(calls, None)
                    if call is None:
                        more = False
                        break
                    block, body, end = call
                    out += h.frame(h.HEADERS, h.END_HEADERS, self.next_stream, block)
                    active[self.next_stream] = [memoryview(body), 0, end]
                    self.next_stream += 2
                done = False
                for stream in list(active):
                    if stream in self.resets or self._feed(stream, active[stream], out):
                        del active[stream]
                        done = True
                    if len(out) >= h.MiB:
                        break
                self.send(out)
                if not active and not more:
                    return "done"
                if out or done:
                    last = time.monotonic()
                elif time.monotonic() - last > stall:
                    return "stalled"
                # Read what the server sent; wait a little when out of credit.
                wait = 0 if out or done else 0.1
                while self.read_frame(wait) is not None:
                    wait = 0
        except h.Closed:
            return "closed"

    def _feed(self, stream, state, out):
        """Appends to `out` what the credit allows of one stream's body;
        True once the body is all sent."""
        body, offset, end = state
        room = min(self.conn_credit, self.credit.get(stream, self.initial))
        while offset < len(body) and room > 0 and len(out) < h.MiB:
            n = min(room, 16384, len(body) - offset)
            last = offset + n == len(body)
            out += h.frame(h.DATA, h.END_STREAM if end and last else 0, stream,
                           body[offset:offset + n])
            offset += n
            room -= n
            self.conn_credit -= n
            self.credit[stream] = self.credit.get(stream, self.initial) - n
            self.sent[stream] += n
        state[1] = offset
        if offset < len(body):
            return False
        if end:
            self.ended.add(stream)
        return True


class BoundsTest(h.ServerTest):
    def setUp(self):
        super().setUp()
        # One connection per loop (the server deals connections out in
        # turn), open for the whole test: no loop ever goes idle.
        self.others = [self.connect() for _ in os.sched_getaffinity(self.server.pid)]
        for c in self.others:
            self.assertTrue(c.handshake())

    def attacker(self, **kw):
        a = Attacker(self.server.port, **kw)
        self.addCleanup(a.close)
        return a

    def before_attack(self):
        """RSS now, and the peak restarted from here (/proc/PID/clear_refs),
        so that each attack of a test is measured on its own. Where that
        is not allowed the peak stays the process's, which only errs on
        the strict side."""
        try:
            with open("/proc/%d/clear_refs" % self.server.pid, "w") as f:
                f.write("5")
        except OSError:
            pass
        return self.server.rss()

    def report(self, what, start, **figures):
        """Prints the figures an attack reached (read by people comparing
        runs; nothing depends on the format)."""
        text = ", ".join("%s %s" % kv for kv in figures.items())
        print("\n%s: RSS %.1f MiB before, peak +%.1f MiB%s" % (
            what, start / h.MiB, (self.server.peak_rss() - start) / h.MiB,
            ", " + text if text else ""), file=sys.stderr)

    def assertBounded(self, start, conns, what):
        """Peak RSS at most 64 MiB per attacking connection above `start`
        (plus 32 MiB for everything else the server does meanwhile)."""
        self.assertGrowthBelow(start, conns * BUDGET + 32 * h.MiB, what)

    def assertReturned(self, before, what, timeout=15):
        """RSS back within 10% (+8 MiB) of `before`; the server may take a
        few seconds to give the memory back."""
        if h.SANITIZED:
            return
        limit = before + before // 10 + 8 * h.MiB
        deadline = time.monotonic() + timeout
        while True:
            rss = self.server.rss()
            if rss <= limit or time.monotonic() > deadline:
                break
            time.sleep(0.25)
        print("%s: RSS %.1f MiB after the attacker left" % (what, rss / h.MiB), file=sys.stderr)
        self.assertLessEqual(rss, limit, "%s: RSS %.1f MiB once the attacker left, "
                             "%.1f MiB before" % (what, rss / h.MiB, before / h.MiB))

    def assertOnlyRefusals(self, a, what, reason=b"too_many_server_resets"):
        """Every stream the server reset was refused (RST_STREAM
        REFUSED_STREAM, which clients retry); a GOAWAY, if any, is ENHANCE_YOUR_CALM
        for `reason`."""
        codes = collections.Counter(a.resets.values())
        self.assertEqual(set(codes) - {h.REFUSED_STREAM}, set(), "%s: resets %s" % (what, codes))
        if a.goaway is not None:
            self.assertEqual((a.goaway.error_code(), a.goaway.payload[8:]),
                             (h.ENHANCE_YOUR_CALM, reason), what)

    def assertPushedBack(self, a, outcome, what):
        """The server stopped the attacker one of the ways the budget allows:
        it held back credit or refused streams."""
        self.assertOnlyRefusals(a, what)
        self.assertTrue(outcome != "done" or a.refused(),
                        "%s: the server took everything (%.1f MiB on %d streams)"
                        % (what, sum(a.sent.values()) / h.MiB, len(a.sent)))


class AttackTest(BoundsTest):
    def check_unfinished_messages(self, streams, size, concurrency, what):
        """Streams that each send the first `size` bytes of a message
        declaring `size` bytes, `concurrency` at a time: the server takes at
        most its budget (and the window it granted ahead), then holds back
        credit or refuses the streams that follow."""
        body = partial_message(size, size)
        with h.HealthyCaller(self.server.port) as healthy:
            start = self.before_attack()
            a = self.attacker()
            outcome = a.pump(((h.request_block(), body, False) for _ in range(streams)),
                             concurrency)
            self.report(what, start, outcome=outcome, held_MiB=a.held() // h.MiB,
                        refused=a.refused())
            self.assertPushedBack(a, outcome, what)
            self.assertLessEqual(a.held(), BUDGET + AHEAD + 16 * h.MiB, what)
            self.assertBounded(start, 1, what)
            a.close()
            self.assertReturned(start, what)
        healthy.check(self)

    def test_unfinished_messages(self):
        """Streams that each send most of a 4 MiB message and never finish
        it, eight at a time."""
        streams = h.scaled(64, 514, 32)
        self.check_unfinished_messages(streams, MAX_MESSAGE, 8,
                                       "%d unfinished 4 MiB messages" % streams)

    def test_replies_held_by_flow_control(self):
        """A peer that gives the server no window (SETTINGS_INITIAL_WINDOW_SIZE
        0) and sends whole 4 MiB requests: each reply waits for credit that
        never comes. The replies held stay within the budget."""
        calls = h.scaled(40, 173, 24)
        name = b"n" * (MAX_MESSAGE - 16)
        body = h.hello_request(name)
        what = "%d 4 MiB calls whose replies are held" % calls
        with h.HealthyCaller(self.server.port) as healthy:
            start = self.before_attack()
            a = self.attacker(peer_window=0)
            outcome = a.pump(((h.request_block(), body, True) for _ in range(calls)), 4)
            self.assertTrue(a.caught_up())
            # Calls taken whole and neither reset nor answered with an error
            # status: their replies are waiting in the server.
            waiting = [s for s in a.ended if s not in a.resets
                       and (s not in a.replies or a.replies[s].trailers is None)]
            self.report(what, start, outcome=outcome, replies_waiting=len(waiting),
                        refused=a.refused())
            self.assertPushedBack(a, outcome, what)
            self.assertLessEqual(len(waiting) * len(name), BUDGET + AHEAD + 16 * h.MiB, what)
            self.assertBounded(start, 1, what)
            a.close()
            self.assertReturned(start, what)
        healthy.check(self)

    def test_large_header_blocks(self):
        """Many connections, each sending a header block just under the 16 MiB
        list limit in CONTINUATION frames, the stream left open after it. A
        block fits a connection's budget; together they are bounded by the
        process budget."""
        conns = h.scaled(100, 100, 10)
        frames = h.header_frames(1, padded_block(MAX_LIST - 4096)) + \
            h.frame(h.PING, 0, 0, b"\x00" * 8)
        bound = min(conns * (BUDGET + 32 * h.MiB), process_budget() + 64 * h.MiB)
        what = "%d connections holding a 16 MiB header block" % conns
        with h.HealthyCaller(self.server.port) as healthy:
            start = self.before_attack()
            attackers = []
            for _ in range(conns):
                a = self.attacker()
                self.assertTrue(a.handshake())
                a.send(frames)
                attackers.append(a)
            # The PING after each block is answered once the block is taken.
            for a in attackers:
                self.assertTrue(a.wait(lambda: a.acks[h.PING] or 1 in a.resets, timeout=120))
            self.report(what, start, bound_MiB=bound // h.MiB,
                        refused=sum(a.refused() for a in attackers))
            # Blocks past the process budget are refused; nothing else happens.
            for a in attackers:
                self.assertIsNone(a.goaway)
                self.assertOnlyRefusals(a, what)
            self.assertGrowthBelow(start, bound, what)
            for a in attackers:
                a.close()
            self.assertReturned(start, what)
        healthy.check(self)

    def test_many_open_streams(self):
        """Millions of streams opened by HEADERS alone (six bytes each, from
        the dynamic table) and never ended: once a connection's streams hold
        its budget, new ones are refused with RST_STREAM REFUSED_STREAM."""
        most = h.scaled(1500000, 6000000, 1000000)
        first, again = h.indexed_requests()
        with h.HealthyCaller(self.server.port) as healthy:
            start = self.before_attack()
            a = self.attacker()
            self.assertTrue(a.handshake())
            a.send(h.frame(h.HEADERS, h.END_HEADERS, 1, first))
            # Once refusals begin, a few more writes show that they go on.
            writes_refused = []
            def enough():
                writes_refused.extend([1] if a.resets else [])
                return len(writes_refused) > 4
            opened, stalled = a.flood_streams([h.frame(h.HEADERS, h.END_HEADERS, 0, again)],
                                              3, most, 65536, enough)
            self.assertTrue(a.caught_up())
            what = "%d streams opened by HEADERS" % opened
            self.report(what, start, refused=a.refused(), stalled=stalled,
                        goaway=a.goaway and bytes(a.goaway.payload[8:]))
            self.assertFalse(stalled, "%s: the server stopped reading" % what)
            self.assertGreater(a.refused(), 0, "%s: none refused" % what)
            self.assertOnlyRefusals(a, what)
            self.assertBounded(start, 1, what)
            a.close()
            self.assertReturned(start, what)
        healthy.check(self)

    def test_answers_quoting_a_long_path(self):
        """Answers that quote the request's path quote at most 4096 bytes of
        it, and begin as they always did. A short path is quoted whole, byte
        for byte as before."""
        # The path and the other fields fit the list. A sanitizer's shadow
        # memory would make the long answers of today cost gigabytes: a
        # shorter path there still shows the bound on what is quoted.
        long = h.scaled(MAX_LIST - 1024, MAX_LIST - 1024, h.MiB)
        conns = h.scaled(8, 8, 2)
        ff = lambda n: b"\xff" * n
        # (what, path of n bytes of 0xff, the answer before any bound, what a byte costs)
        cases = [
            ("unknown service", lambda n: b"/" + ff(n) + b"/X",
             lambda n: percent_encoded(b"unknown service " + ff(n)), 9),
            ("malformed method name", lambda n: b"/" + ff(n),
             lambda n: percent_encoded(b"malformed method name: " + quoted(b"/" + ff(n)).encode()), 4),
        ]
        with h.HealthyCaller(self.server.port) as healthy:
            for what, path, answer, cost in cases:
                with self.subTest(what):
                    a = self.attacker()
                    a.send(h.header_frames(1, h.request_block(path=path(5)), h.END_STREAM))
                    reply = a.wait_reply(1)
                    self.assertEqual(reply.grpc_status(), "12")
                    self.assertEqual(grpc_message(reply), answer(5))
                    a.close()

                    start = self.before_attack()
                    block = h.header_frames(1, h.request_block(path=path(long)), h.END_STREAM)
                    attackers = []
                    for _ in range(conns):
                        a = self.attacker()
                        self.assertTrue(a.handshake())
                        a.send(block)
                        attackers.append(a)
                    replies = [a.wait_reply(1, timeout=120) for a in attackers]
                    self.report(what, start, answer_bytes=[
                        a.oversized.get(1) or len(grpc_message(r)) for a, r in zip(attackers, replies)])
                    # How the answer to the long path began: that of a path
                    # just longer than what is quoted now.
                    old = answer(ECHO + 64)
                    fixed = len(answer(0))
                    for a, reply in zip(attackers, replies):
                        self.assertEqual(a.oversized, {}, "answer of %s bytes" % a.oversized)
                        self.assertEqual(reply.grpc_status(), "12")
                        message = grpc_message(reply)
                        self.assertLessEqual(len(message), fixed + cost * ECHO + 16)
                        self.assertGreater(len(message), fixed)
                        # Any closing text (a quote) is short.
                        self.assertGreaterEqual(len(os.path.commonprefix([message, old])),
                                                len(message) - 16, message[-40:])
                    self.assertBounded(start, conns, what)
                    for a in attackers:
                        a.close()
                    self.assertReturned(start, what)
        healthy.check(self)

    def test_reset_blocked_replies(self):
        """Calls whose replies wait for window that never comes, each reset
        by the peer, millions of times, while another stream stays open: a
        reset stream must leave every list the server keeps, so the memory
        held does not grow with the number of resets. (The server may also
        end the connection for too many resets.)"""
        calls = h.scaled(16000000, 60000000, 2000000)
        first, again = h.indexed_requests()
        frames = [h.frame(h.HEADERS, h.END_HEADERS, 0, again),
                  h.frame(h.DATA, h.END_STREAM, 0, h.hello_request(b"x")),
                  h.frame(h.RST_STREAM, 0, 0, struct.pack(">I", h.CANCEL))]
        with h.HealthyCaller(self.server.port) as healthy:
            start = self.before_attack()
            a = self.attacker(peer_window=0)
            self.assertTrue(a.handshake())
            a.send(h.frame(h.HEADERS, h.END_HEADERS, 1, first))     # stays open
            sent, stalled = a.flood_streams(frames, 3, calls, 100000)
            self.assertTrue(a.caught_up())
            held = self.server.rss() - start
            what = "%d calls with blocked replies reset" % sent
            self.report(what, start, held_MiB=held // h.MiB,
                        goaway=a.goaway and bytes(a.goaway.payload[8:]))
            self.assertFalse(stalled, "%s: the server stopped reading" % what)
            self.assertOnlyRefusals(a, what, b"too_many_resets")
            self.assertBounded(start, 1, what)
            if not h.SANITIZED:
                self.assertLess(held, 16 * h.MiB, "%s: RSS %.1f MiB above its start with one "
                                "stream open" % (what, held / h.MiB))
            a.close()
            self.assertReturned(start, what)
        healthy.check(self)

    def test_data_on_many_streams(self):
        """DATA on thousands of streams at once, each sending its whole
        initial window and never ending its message: the connection's credit
        is handed back only within the budget."""
        streams = h.scaled(4000, 23000, 2000)
        self.check_unfinished_messages(streams, Attacker.DEFAULT_WINDOW, streams,
                                       "DATA on %d streams" % streams)

    def test_stalled_connections_are_closed(self):
        """A connection that holds budgeted bytes and makes no progress for
        60 s is closed with GOAWAY ENHANCE_YOUR_CALM "stalled": one with a
        request message that never ends, one whose reply never gets window.
        Idle connections, which hold nothing, stay."""
        with h.HealthyCaller(self.server.port) as healthy:
            partial = self.attacker()
            partial.start_call(1, end=False)
            partial.send(h.frame(h.DATA, 0, 1, partial_message(100, 40)))
            blocked = self.attacker(peer_window=0)
            blocked.start_call(1, b"never read")
            self.assertTrue(blocked.wait(lambda: 1 in blocked.replies))
            deadline = time.monotonic() + 60 + 30
            for c in (partial, blocked):
                self.assertTrue(c.wait(lambda: c.goaway is not None,
                                       timeout=deadline - time.monotonic()),
                                "no GOAWAY after 90 s without progress")
                self.assertEqual((c.goaway.error_code(), c.goaway.payload[8:]),
                                 (h.ENHANCE_YOUR_CALM, b"stalled"))
                with self.assertRaises(h.Closed):
                    c.wait(lambda: False, timeout=20)
            for i, c in enumerate(self.others):
                name = b"idle-%d" % i
                h.check_reply(self, c.call(1, name), name)
                self.assertIsNone(c.goaway)
        healthy.check(self)


class HonestTrafficTest(BoundsTest):
    def test_large_calls_at_once(self):
        """Eight 4 MiB calls at once on one connection: all answered."""
        names = [bytes([0x61 + i]) * (MAX_MESSAGE - 16) for i in range(8)]
        a = self.attacker(peer_window=h.MAX_WINDOW)
        outcome = a.pump(((h.request_block(), h.hello_request(n), True) for n in names), 8, stall=30)
        self.assertEqual(outcome, "done")
        for stream, name in zip(range(1, 16, 2), names):
            h.check_reply(self, a.wait_reply(stream, timeout=60), name)

    def test_many_small_calls_at_once(self):
        """A thousand calls in one write on one connection: all answered."""
        c = self.connect()
        names = {2 * i + 1: b"small-%d" % i for i in range(1000)}
        c.send(b"".join(h.frame(h.HEADERS, h.END_HEADERS, s, h.request_block()) +
                        h.frame(h.DATA, h.END_STREAM, s, h.hello_request(n))
                        for s, n in names.items()))
        for s, name in names.items():
            h.check_reply(self, c.wait_reply(s, timeout=60), name)

    def test_concurrent_grpc_calls(self):
        """Two hundred concurrent calls on one grpcio channel: all succeed."""
        channel = h.grpc_channel(self.server.port)
        self.addCleanup(channel.close)
        say = h.say_hello_stub(channel)
        names = [b"concurrent-%d" % i for i in range(200)]
        futures = [say.future(n, timeout=60) for n in names]
        self.assertEqual([f.result() for f in futures], [h.hello_reply(n) for n in names])


if __name__ == "__main__":
    h.main()
