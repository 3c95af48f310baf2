"""Requests that RFC 9113 calls malformed, a deadline that has run out, and
the header answers that keep their status, against the running server
through a raw HTTP/2 client. Each case checks the exact answer on its stream
and that a normal call on the same connection is served afterwards.
Usage: test_malformed.py SERVER_BINARY [unittest args]
"""

import struct

import h2peer as h

PRIORITY_FLAG = 0x20
REQUEST = [(b":method", b"POST"), (b":scheme", b"http"), (b":path", h.PATH),
           (b":authority", b"127.0.0.1"), (b"content-type", b"application/grpc"),
           (b"te", b"trailers")]
NAME = b"malformed"
MESSAGE = h.hello_request(NAME)


def fields(extra=(), drop=(), pseudo=()):
    """The usual request fields without those named in `drop`, `pseudo`
    added among the pseudo-header fields and `extra` after the rest."""
    out = [f for f in REQUEST if f[0] not in drop]
    pseudo_end = sum(1 for name, _ in out if name.startswith(b":"))
    out[pseudo_end:pseudo_end] = list(pseudo)
    return out + list(extra)


def headers(stream, field_list, end=False, priority=None):
    """One HEADERS frame with the whole block; `priority`: the dependency
    written in its priority fields."""
    payload = b"".join(h.literal(n, v) for n, v in field_list)
    flags = h.END_HEADERS | (h.END_STREAM if end else 0)
    if priority is not None:
        flags |= PRIORITY_FLAG
        payload = struct.pack(">IB", priority, 15) + payload
    return h.frame(h.HEADERS, flags, stream, payload)


def trailers_only(http, code, message):
    return [(":status", http), ("content-type", "application/grpc"),
            ("grpc-status", str(code)), ("grpc-message", message)]


class MalformedTest(h.ServerTest):
    def open(self):
        c = self.connect()
        self.assertTrue(c.handshake(), "no SETTINGS from the server")
        return c

    def assertServes(self, c, stream):
        """A normal call on `stream` gets its reply, and the connection
        stays open."""
        h.check_reply(self, c.call(stream, NAME), NAME)
        self.assertIsNone(c.goaway)

    def assertResetAlone(self, c, stream):
        reply = c.wait_reply(stream)
        self.assertIsNotNone(reply, "no answer")
        self.assertEqual(reply.rst, h.PROTOCOL_ERROR)
        self.assertServes(c, stream + 2)
        # Whatever the stream got came before the later call's reply.
        self.assertEqual([f.type for f in c.frames if f.stream == stream], [h.RST_STREAM])

    def test_malformed_requests_are_reset_alone(self):
        """RST_STREAM PROTOCOL_ERROR and nothing else, whatever the content
        type; the request message that follows is dropped."""
        length = len(MESSAGE)
        cases = [
            ("two :method", fields(pseudo=[(b":method", b"POST")]), MESSAGE),
            ("two :scheme", fields(pseudo=[(b":scheme", b"http")]), MESSAGE),
            ("two :path", fields(pseudo=[(b":path", h.PATH)]), MESSAGE),
            ("no :scheme", fields(drop=[b":scheme"]), MESSAGE),
            ("te: gzip", fields(extra=[(b"te", b"gzip")], drop=[b"te"]), MESSAGE),
            ("te: trailers and te: gzip", fields(extra=[(b"te", b"gzip")]), MESSAGE),
            ("connection", fields(extra=[(b"connection", b"close")]), MESSAGE),
            ("keep-alive", fields(extra=[(b"keep-alive", b"timeout=5")]), MESSAGE),
            ("proxy-connection", fields(extra=[(b"proxy-connection", b"close")]), MESSAGE),
            ("transfer-encoding", fields(extra=[(b"transfer-encoding", b"chunked")]), MESSAGE),
            ("upgrade", fields(extra=[(b"upgrade", b"h2c")]), MESSAGE),
            ("upgrade, content type not gRPC",
             fields(extra=[(b"content-type", b"text/plain"), (b"upgrade", b"h2c")], drop=[b"content-type"]),
             MESSAGE),
            ("content-length not a number", fields(extra=[(b"content-length", b"0x10")]), MESSAGE),
            ("DATA past the content-length",
             fields(extra=[(b"content-length", str(length - 1).encode())]), MESSAGE),
            ("END_STREAM short of the content-length",
             fields(extra=[(b"content-length", str(length + 1).encode())]), MESSAGE),
            ("HEADERS ending the stream with a content-length",
             fields(extra=[(b"content-length", b"5")]), None),
        ]
        for name, field_list, message in cases:
            with self.subTest(name):
                c = self.open()
                out = headers(1, field_list, end=message is None)
                if message is not None:
                    out += h.data_frames(1, message)
                c.send(out)
                self.assertResetAlone(c, 1)

    def test_content_length_that_matches_is_served(self):
        c = self.open()
        c.send(headers(1, fields(extra=[(b"content-length", str(len(MESSAGE)).encode())]))
               + h.data_frames(1, MESSAGE))
        h.check_reply(self, c.wait_reply(1), NAME)

    def test_stream_depending_on_itself_is_reset(self):
        with self.subTest("HEADERS"):
            c = self.open()
            c.send(headers(1, fields(), priority=1) + h.data_frames(1, MESSAGE))
            self.assertResetAlone(c, 1)
        with self.subTest("PRIORITY"):
            c = self.open()
            c.send(headers(1, fields()) + h.frame(h.PRIORITY, 0, 1, struct.pack(">IB", 0x80000001, 15)))
            self.assertResetAlone(c, 1)

    def test_bad_priority_on_an_idle_stream_is_dropped(self):
        """RST_STREAM may not name an idle stream (RFC 9113 §6.4)."""
        c = self.open()
        c.send(b"".join(h.frame(h.PRIORITY, 0, 9, p) for p in (b"abcd", b"abcdef", struct.pack(">IB", 9, 1))))
        self.assertServes(c, 1)
        self.assertEqual([f for f in c.frames if f.stream == 9], [])

    def test_answers_that_keep_their_status(self):
        """These header failures keep their status answer, malformed or not."""
        standard = "HTTP/2 \x73pec"  # the text ends with the standard's short name
        cases = [
            ("two :authority", fields(pseudo=[(b":authority", b"b")]),
             trailers_only("400", 13, "num values of :authority: 2, num values of host: 0, "
                                      "both must only have 1 value as per " + standard)),
            ("empty :path", fields(pseudo=[(b":path", b"")], drop=[b":path"]),
             trailers_only("200", 12, 'malformed method name: ""')),
            ("no :path", fields(drop=[b":path"]),
             trailers_only("200", 12, 'malformed method name: ""')),
            ("GET", fields(pseudo=[(b":method", b"GET")], drop=[b":method"]),
             trailers_only("405", 13, 'Received a HEADERS frame with :method "GET" which should be POST')),
            ("no :method", fields(drop=[b":method"]),
             trailers_only("405", 13, 'Received a HEADERS frame with :method "" which should be POST')),
        ]
        for name, field_list, answer in cases:
            with self.subTest(name):
                c = self.open()
                c.send(headers(1, field_list, end=True))
                reply = c.wait_reply(1)
                self.assertIsNotNone(reply, "no answer")
                self.assertEqual(reply.headers, answer)
                self.assertIsNone(reply.rst)
                self.assertServes(c, 3)

    def test_deadline_that_has_run_out(self):
        """A 1 ns timeout has run out by the time the server looks at it,
        whether or not HEADERS ends the stream."""
        answer = trailers_only("200", 4, "context deadline exceeded")
        for end in (True, False):
            with self.subTest(end_stream=end):
                c = self.open()
                c.send(headers(1, fields(extra=[(b"grpc-timeout", b"1n")]), end=end))
                reply = c.wait_reply(1)
                self.assertIsNotNone(reply, "no answer")
                self.assertEqual(reply.headers, answer)
                self.assertServes(c, 3)
                # The peer that has not ended its side is told to stop.
                self.assertEqual(reply.rst, None if end else h.NO_ERROR)


if __name__ == "__main__":
    h.main()
