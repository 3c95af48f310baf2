#!/usr/bin/python3
"""SayHello through the Python gRPC client against the server on GREETER_PORT.

The messages are encoded by hand (field 1, a length-delimited string), so
that no generated code stands between the client and the wire.
"""
import concurrent.futures
import os
import unittest

import grpc

TARGET = "127.0.0.1:%s" % os.environ.get("GREETER_PORT", "50051")
METHOD = "/helloworld.Greeter/SayHello"
MAX_REQUEST = 4194304
# Neither side of the client may cut the large messages these tests send.
UNLIMITED = [("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)]


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def encode_field1(data):
    """A message whose field 1 holds `data` (bytes)."""
    return b"\x0a" + varint(len(data)) + data if data else b""


def decode_field1(buf):
    """The text of field 1 of a reply, read by hand."""
    text, i = "", 0
    while i < len(buf):
        key, i = read_varint(buf, i)
        assert key & 7 == 2, "unexpected wire type in %r" % buf[:20]
        n, i = read_varint(buf, i)
        if key >> 3 == 1:
            text = buf[i:i + n].decode("utf-8")
        i += n
    return text


def read_varint(buf, i):
    n = shift = 0
    while True:
        b = buf[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return n, i


def say_hello(channel, path=METHOD):
    return channel.unary_unary(path, request_serializer=lambda b: b, response_deserializer=decode_field1)


class Calls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.channel = grpc.insecure_channel(TARGET, options=UNLIMITED)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()

    def test_replies_carry_the_name_unchanged(self):
        for name in ["", "abc", "é", "日本語 and ☃", "x" * (1 << 20)]:
            with self.subTest(length=len(name), head=name[:8]):
                reply = say_hello(self.channel)(encode_field1(name.encode()), timeout=60)
                self.assertEqual(reply, "Hello " + name)

    def test_request_at_the_size_limit_is_accepted(self):
        # tag (1) + length varint (4) + name = exactly the limit.
        name = b"n" * (MAX_REQUEST - 5)
        reply = say_hello(self.channel)(encode_field1(name), timeout=60)
        self.assertEqual(len(reply), len("Hello ") + len(name))

    def test_unknown_fields_are_ignored(self):
        request = encode_field1(b"bob") + b"\x10\x07" + b"\x1a\x03xyz"
        self.assertEqual(say_hello(self.channel)(request, timeout=30), "Hello bob")

    def test_generous_deadline_succeeds(self):
        self.assertEqual(say_hello(self.channel)(encode_field1(b"dl"), timeout=30), "Hello dl")

    def test_failures_carry_their_status(self):
        cases = [
            ("/helloworld.Greeter/SayHi", encode_field1(b"a"), grpc.StatusCode.UNIMPLEMENTED,
             "unknown method SayHi for service helloworld.Greeter"),
            ("/helloworld.Nobody/SayHello", encode_field1(b"a"), grpc.StatusCode.UNIMPLEMENTED,
             "unknown service helloworld.Nobody"),
            (METHOD, encode_field1(b"\xff\xfe"), grpc.StatusCode.INTERNAL,
             "grpc: error unmarshalling request: string field contains invalid UTF-8"),
            (METHOD, b"\x0a\x05ab", grpc.StatusCode.INTERNAL,
             "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"),
            (METHOD, encode_field1(b"n" * (MAX_REQUEST - 4)), grpc.StatusCode.RESOURCE_EXHAUSTED,
             "grpc: received message larger than max (4194305 vs. 4194304)"),
        ]
        for path, request, code, details in cases:
            with self.subTest(path=path, code=code):
                with self.assertRaises(grpc.RpcError) as caught:
                    say_hello(self.channel, path)(request, timeout=60)
                self.assertEqual(caught.exception.code(), code)
                self.assertEqual(caught.exception.details(), details)

    def test_expired_deadline_ends_the_call(self):
        # A request larger than the flow-control window cannot reach the
        # server in one piece, so its deadline has passed whichever side
        # notices first; a tiny one could be answered before either does.
        with self.assertRaises(grpc.RpcError) as caught:
            say_hello(self.channel)(encode_field1(b"l" * (1 << 20)), timeout=0.000001)
        self.assertEqual(caught.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)

    def test_the_connection_survives_failed_calls(self):
        with self.assertRaises(grpc.RpcError):
            say_hello(self.channel, "/helloworld.Greeter/Nope")(b"", timeout=30)
        self.assertEqual(say_hello(self.channel)(encode_field1(b"still"), timeout=30), "Hello still")


class Concurrency(unittest.TestCase):
    CALLS = 400

    def run_calls(self, channels):
        stubs = [say_hello(ch) for ch in channels]
        futures = []
        for i in range(self.CALLS):
            name = "caller-%d-%s" % (i, "é" * (i % 7))
            futures.append((name, stubs[i % len(stubs)].future(encode_field1(name.encode()), timeout=120)))
        for name, f in futures:
            self.assertEqual(f.result(), "Hello " + name)

    def test_many_calls_on_one_channel(self):
        with grpc.insecure_channel(TARGET) as ch:
            self.run_calls([ch])

    def test_many_calls_on_several_channels(self):
        # A local subchannel pool per channel: each channel has its own connection.
        channels = [grpc.insecure_channel(TARGET, options=[("grpc.use_local_subchannel_pool", 1)]) for _ in range(6)]
        try:
            self.run_calls(channels)
        finally:
            for ch in channels:
                ch.close()

    def test_calls_from_many_threads(self):
        with grpc.insecure_channel(TARGET) as ch:
            stub = say_hello(ch)

            def call(i):
                name = "thread-%d" % i
                return stub(encode_field1(name.encode()), timeout=120) == "Hello " + name

            with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
                self.assertTrue(all(pool.map(call, range(200))))


if __name__ == "__main__":
    unittest.main(verbosity=2)
