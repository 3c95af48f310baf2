"""Peers that stop half-way: a client that shuts its sending side after the
request, and calls abandoned in the middle of their request message.
Usage: test_peers.py SERVER_BINARY [unittest args]
"""

import socket
import struct

import h2peer as h


class PeerTest(h.ServerTest):
    def test_half_closed_peer_gets_its_reply(self):
        """The peer sends a whole request and shuts down its side of the TCP
        connection (end of file for the server); the reply must still come."""
        # The large request still fits the server's default 65535-byte
        # windows; its reply needs more credit than the default, granted up
        # front because this peer sends nothing after its request.
        cases = [(b"world", None), (b"m" * 60000, h.MAX_WINDOW)]
        for name, window in cases:
            with self.subTest(size=len(name)):
                c = self.connect(window=window)
                c.start_call(1, name)
                c.sock.shutdown(socket.SHUT_WR)
                c.auto = False
                reply = c.wait_reply(1)
                h.check_reply(self, reply, name)

    def test_aborted_calls_leave_no_trace(self):
        """Calls abandoned mid-message, by RST_STREAM on a connection that
        stays open and by closing the connection: the server forgets them,
        keeps answering, and its memory comes back near its start."""
        resets = h.scaled(8000, 100000)
        closes = h.scaled(2000, 10000)
        # The framed message announces 100 bytes; only 40 are ever sent.
        partial = b"\x00" + struct.pack(">I", 100) + b"\x0a\x62" + b"a" * 38
        start = self.server.rss()
        with h.HealthyCaller(self.server.port) as healthy:
            c = self.connect()
            stream = h.open_and_cancel(c, resets, partial=partial)
            h.check_reply(self, c.call(stream, b"still here"), b"still here")
            c.close()
            hello = h.PREFACE + h.settings() + h.frame(
                h.HEADERS, h.END_HEADERS, 1, h.request_block()) + h.frame(h.DATA, 0, 1, partial)
            for _ in range(closes):
                s = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
                s.sendall(hello)
                s.close()
        healthy.check(self)
        self.assertReleased(start, 16 * h.MiB, "%d aborted calls" % (resets + closes), settle=2)
        fresh = self.connect()
        h.check_reply(self, fresh.call(1, b"fresh"), b"fresh")


if __name__ == "__main__":
    h.main()
