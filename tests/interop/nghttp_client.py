#!/usr/bin/python3
"""Exact reply frames and bytes of SayHello, seen through nghttp (prior
knowledge HTTP/2) against the server on GREETER_PORT."""
import os
import re
import subprocess
import tempfile
import unittest

URL = "http://127.0.0.1:%s" % os.environ.get("GREETER_PORT", "50051")
METHOD = "/helloworld.Greeter/SayHello"
# A length-prefixed HelloRequest with name "world".
WORLD = b"\x00\x00\x00\x00\x07\x0a\x05world"
# The length-prefixed HelloReply with message "Hello world".
HELLO_WORLD = b"\x00\x00\x00\x00\x0d\x0a\x0bHello world"

FIELD = re.compile(r"recv \(stream_id=\d+\) ([^:]+|:[^:]+): (.*)$")
FRAME = re.compile(r"recv (\w+) frame <length=(\d+), flags=(0x[0-9a-f]+), stream_id=(\d+)>")


def nghttp(path, body, headers, verbose):
    with tempfile.NamedTemporaryFile() as data:
        data.write(body)
        data.flush()
        args = ["nghttp", "--no-dep", "-d", data.name]
        for name, value in headers:
            args += ["-H", "%s: %s" % (name, value)]
        if verbose:
            args.append("-v")
        return subprocess.run(args + [URL + path], capture_output=True, timeout=60).stdout


def exchange(path, body, headers):
    """The frames received on the request stream, in order, as dicts, and the
    response body bytes."""
    frames, fields = [], []
    for line in nghttp(path, body, headers, verbose=True).decode("utf-8", "replace").splitlines():
        m = FIELD.search(line)
        if m:
            fields.append((m.group(1), m.group(2)))
            continue
        m = FRAME.search(line)
        if m and m.group(4) != "0":
            frame = {"type": m.group(1), "length": int(m.group(2)), "flags": int(m.group(3), 16)}
            if frame["type"] == "HEADERS":
                frame["fields"], fields = fields, []
            frames.append(frame)
    return frames, nghttp(path, body, headers, verbose=False)


GRPC = [("content-type", "application/grpc"), ("te", "trailers")]
END_STREAM, END_HEADERS = 0x1, 0x4


class Replies(unittest.TestCase):
    def test_reply_frames_and_bytes(self):
        for content_type in ["application/grpc", "application/grpc+proto"]:
            with self.subTest(content_type=content_type):
                frames, body = exchange(METHOD, WORLD, [("content-type", content_type), ("te", "trailers")])
                self.assertEqual([f["type"] for f in frames], ["HEADERS", "DATA", "HEADERS"], frames)
                headers, data, trailers = frames
                self.assertEqual(headers["flags"], END_HEADERS)
                self.assertEqual(headers["fields"], [(":status", "200"), ("content-type", content_type)])
                self.assertEqual((data["length"], data["flags"]), (len(HELLO_WORLD), 0))
                self.assertEqual(trailers["flags"], END_STREAM | END_HEADERS)
                self.assertEqual(trailers["fields"], [("grpc-status", "0"), ("grpc-message", "")])
                self.assertEqual(body, HELLO_WORLD)

    def test_refusals_are_one_headers_frame(self):
        cases = [
            # path, extra headers, :status, grpc-status, grpc-message
            ("/helloworld.Greeter/SayHi", GRPC, "200", "12",
             "unknown method SayHi for service helloworld.Greeter"),
            (METHOD, [("content-type", "text/plain"), ("te", "trailers")], "415", "3",
             'invalid gRPC request content-type "text/plain"'),
            (METHOD, GRPC + [("grpc-timeout", "0n")], "200", "4", "context deadline exceeded"),
            (METHOD, GRPC + [("grpc-encoding", "gzip")], "200", "12",
             'grpc: Decompressor is not installed for grpc-encoding "gzip"'),
        ]
        for path, headers, http_status, grpc_status, message in cases:
            with self.subTest(path=path, headers=headers[-1]):
                frames, body = exchange(path, WORLD, headers)
                self.assertEqual(frames[0]["type"], "HEADERS", frames)
                self.assertEqual(frames[0]["flags"] & END_STREAM, END_STREAM)
                fields = dict(frames[0]["fields"])
                self.assertEqual(fields.get(":status"), http_status)
                self.assertEqual(fields.get("grpc-status"), grpc_status)
                self.assertEqual(fields.get("grpc-message"), message)
                self.assertEqual(body, b"")


if __name__ == "__main__":
    unittest.main(verbosity=2)
