"""Frame floods against the running server.

Each test starts its own server, keeps a well-behaved gRPC client calling
while the attack runs, and checks that the attacked connection gets the
answer the protocol asks for, that the server's memory stays bounded, and
that the server still answers. Usage: test_floods.py SERVER_BINARY [unittest args]
"""

import struct

import h2peer as h


class FloodTest(h.ServerTest):
    # ------------------------------------------------------------ PING
    def test_ping_strikes(self):
        """The first PING is free; the next three are strikes and the third
        strike ends the connection, unless the server sent call data since the
        previous PING, which clears the count."""
        pings = lambda c: c.acks[h.PING]
        with h.HealthyCaller(self.server.port) as healthy:
            # Three PINGs: two strikes, every PING answered, no GOAWAY.
            c = self.connect()
            for i in range(3):
                c.send(h.frame(h.PING, 0, 0, struct.pack(">Q", i)))
            self.assertTrue(c.wait(lambda: pings(c) == 3))
            acks = [f.payload for f in c.frames if f.type == h.PING and f.flags & h.ACK]
            self.assertEqual(acks, [struct.pack(">Q", i) for i in range(3)])
            c.read_frame(0.5)
            self.assertIsNone(c.goaway)
            # The fourth is the third strike.
            c.send(h.frame(h.PING, 0, 0, b"\x00" * 8))
            self.assertTrue(c.wait(lambda: c.goaway is not None))
            self.assertEqual(c.goaway.error_code(), h.ENHANCE_YOUR_CALM)
            self.assertEqual(c.goaway.payload[8:], b"too_many_pings")
            self.assertEqual(struct.unpack(">I", c.goaway.payload[:4])[0], 0)

            # A call answered between PINGs: never a strike.
            c = self.connect()
            for i in range(10):
                stream = 2 * i + 1
                h.check_reply(self, c.call(stream, b"ping%d" % i), b"ping%d" % i)
                c.send(h.frame(h.PING, 0, 0, struct.pack(">Q", i)))
                self.assertTrue(c.wait(lambda: pings(c) == i + 1))
            self.assertIsNone(c.goaway)

            # A flood in one write: GOAWAY, then the connection closes.
            c = self.connect()
            c.send(h.frame(h.PING, 0, 0, b"\x01" * 8) * h.scaled(10000, 100000))
            self.assertTrue(c.wait(lambda: c.goaway is not None))
            self.assertEqual(c.goaway.error_code(), h.ENHANCE_YOUR_CALM)
            with self.assertRaises(h.Closed):
                c.wait(lambda: False, timeout=20)
        healthy.check(self)

    # ------------------------------------------------------------ SETTINGS
    def test_settings_flood(self):
        """Every SETTINGS frame is acknowledged (RFC 9113 §6.5.3); a peer that
        floods them without reading the acknowledgements must not make the
        server queue without bound: it stops reading instead."""
        # Each frame changes the initial window: SETTINGS that change nothing
        # are frames that do nothing, which the server cuts short as abuse.
        one = (h.settings([(h.SETTINGS_INITIAL_WINDOW_SIZE, 65536)])
               + h.settings([(h.SETTINGS_INITIAL_WINDOW_SIZE, 65535)]))
        start = self.server.rss()
        with h.HealthyCaller(self.server.port) as healthy:
            c = self.connect()
            self.assertTrue(c.handshake())
            sent, _ = h.flood(c, one * 1000, h.scaled(32, 256, 8) * h.MiB)
            self.assertGrowthBelow(start, 48 * h.MiB, "SETTINGS flood of %d bytes" % sent)
            # Ours, and one for the SETTINGS frame the preface carried.
            expected = 2 * (sent // len(one)) + 1
            self.assertTrue(c.wait(lambda: c.acks[h.SETTINGS] >= expected, timeout=120))
            self.assertEqual(c.acks[h.SETTINGS], expected)
            h.check_reply(self, c.call(1, b"after"), b"after")
        healthy.check(self)

    # ------------------------------------------------------------ RST_STREAM
    def test_rapid_reset(self):
        """Streams opened and cancelled at once, in bulk but within what a
        client cancelling at a high rate may do: the server stays responsive,
        forgets them, and the connection keeps working."""
        pairs = h.scaled(10000, 15000)
        start = self.server.rss()
        with h.HealthyCaller(self.server.port) as healthy:
            c = self.connect()
            stream = h.open_and_cancel(c, pairs)
            h.check_reply(self, c.call(stream, b"after reset"), b"after reset")
            self.assertIsNone(c.goaway)
        healthy.check(self)
        c.close()
        self.assertGrowthBelow(start, 64 * h.MiB, "%d HEADERS+RST_STREAM pairs" % pairs)
        self.assertReleased(start, 16 * h.MiB, "%d reset streams" % pairs)

    # ------------------------------------------------------------ PRIORITY / DATA
    def test_frames_that_carry_nothing(self):
        """PRIORITY frames for idle streams and empty DATA frames cost the
        server nothing it keeps: memory stays flat and the call that follows
        them is answered (as many as an unusual but honest peer might send;
        floods past that are cut short)."""
        n = h.scaled(10000, 15000)
        cases = {
            # PRIORITY on idle streams 1, 3, ...; the call then opens a higher one.
            "priority": lambda: (b"".join(
                h.frame(h.PRIORITY, 0, 2 * i + 1, struct.pack(">IB", 0, 15))
                for i in range(n)), 2 * n + 1, b""),
            # Empty DATA frames inside the call's own request stream.
            "empty data": lambda: (h.frame(h.HEADERS, h.END_HEADERS, 1, h.request_block())
                                   + h.frame(h.DATA, 0, 1) * n, 1, None),
        }
        with h.HealthyCaller(self.server.port) as healthy:
            for label, make in cases.items():
                with self.subTest(label):
                    start = self.server.rss()
                    c = self.connect()
                    frames, stream, opened = make()
                    h.flood(c, frames, len(frames), drain=True)
                    if opened is None:   # the stream is open: finish its request
                        c.send(h.frame(h.DATA, h.END_STREAM, stream, h.hello_request(b"x")))
                        reply = c.wait_reply(stream)
                    else:
                        reply = c.call(stream, b"x")
                    h.check_reply(self, reply, b"x")
                    self.assertGrowthBelow(start, 32 * h.MiB, "%d %s frames" % (n, label))
                    c.close()
        healthy.check(self)

    # ------------------------------------------------------------ header lists
    def test_continuation_flood(self):
        """A header block that never ends. Fragments that add fields must be
        cut off once the list passes 16 MiB (RST_STREAM FRAME_SIZE_ERROR, or
        the connection closes); empty fragments must cost nothing, and the
        request they finally complete is answered."""
        fat = h.literal(b"x-pad", b"p" * 16000)
        cases = [("fat fragments", fat, 64 * h.MiB), ("empty fragments", b"", 8 * h.MiB)]
        with h.HealthyCaller(self.server.port) as healthy:
            for label, fragment, limit in cases:
                with self.subTest(label):
                    start = self.server.rss()
                    c = self.connect()
                    self.assertTrue(c.handshake())
                    c.send(h.frame(h.HEADERS, 0, 1, h.request_block()))
                    cont = h.frame(h.CONTINUATION, 0, 1, fragment)
                    try:
                        h.flood(c, cont * max(1, 65536 // len(cont)), limit,
                                stall=5, drain=True)
                        c.send(h.frame(h.CONTINUATION, h.END_HEADERS, 1))
                        if fragment:
                            c.wait(lambda: 1 in c.replies and c.replies[1].ended)
                        else:
                            c.send(h.frame(h.DATA, h.END_STREAM, 1, h.hello_request(b"x")))
                            h.check_reply(self, c.wait_reply(1), b"x")
                    except h.Closed:
                        self.assertTrue(fragment, "connection closed on empty fragments")
                    if fragment and not c.closed:
                        self.assertEqual(c.replies[1].rst, h.FRAME_SIZE_ERROR)
                        h.check_reply(self, c.call(3, b"y"), b"y")
                    self.assertGrowthBelow(start, 48 * h.MiB, label)
                    c.close()
        healthy.check(self)

    def test_hpack_bomb(self):
        """One dynamic-table entry of ~4 KB referenced by one-byte indexes
        until the decoded list passes 16 MiB: RST_STREAM FRAME_SIZE_ERROR for
        that stream only; the decoder stays in step with the peer, so the
        next request may use the same entry."""
        entry = h.literal_indexed(b"x-bomb", b"b" * 4000)   # table index 62
        refs = (16 * h.MiB) // (6 + 4000 + 32) + 16
        start = self.server.rss()
        with h.HealthyCaller(self.server.port) as healthy:
            c = self.connect()
            block = h.request_block() + entry + h.indexed(62) * refs
            c.send(h.frame(h.HEADERS, h.END_HEADERS | h.END_STREAM, 1, block))
            reply = c.wait_reply(1)
            self.assertIsNotNone(reply)
            self.assertEqual(reply.rst, h.FRAME_SIZE_ERROR)
            self.assertIsNone(reply.headers)
            # The entry stays in the table: reference it once in a normal call.
            c.send(h.frame(h.HEADERS, h.END_HEADERS, 3, h.request_block() + h.indexed(62))
                   + h.frame(h.DATA, h.END_STREAM, 3, h.hello_request(b"z")))
            h.check_reply(self, c.wait_reply(3), b"z")
            self.assertIsNone(c.goaway)
        healthy.check(self)
        self.assertGrowthBelow(start, 48 * h.MiB, "HPACK bomb")


if __name__ == "__main__":
    h.main()
