"""Peers that hold on to the server's resources: a client that never reads,
thousands of idle connections, and more connections than the server has file
descriptors. Usage: test_resources.py SERVER_BINARY [unittest args]
"""

import socket
import sys
import time

import h2peer as h


class ResourceTest(h.ServerTest):
    def test_client_that_never_reads(self):
        """Requests keep coming on a connection whose replies are never read.
        Once the socket is full the server must stop reading rather than
        queue answers without bound, keep serving everyone else, and give the
        memory back when the peer goes away."""
        start = self.server.rss()
        # Each request ends at its HEADERS, so it needs no flow-control
        # credit, and each is answered (status Unknown "EOF"). With indexed
        # headers a request costs about what its answer does, so the
        # answers soon outgrow what the kernel buffers between the two.
        first, again = h.indexed_requests()
        per_chunk = 4096
        with h.HealthyCaller(self.server.port) as healthy:
            c = self.connect(auto=False)
            c.send(h.frame(h.HEADERS, h.END_HEADERS | h.END_STREAM, 1, first))
            stream = 3
            sent_total, stalled = 0, False
            limit = h.scaled(32, 256, 16) * h.MiB
            while sent_total < limit and not stalled:
                chunk = b"".join(h.frame(h.HEADERS, h.END_HEADERS | h.END_STREAM,
                                         stream + 2 * k, again) for k in range(per_chunk))
                stream += 2 * per_chunk
                sent, stalled = h.flood(c, chunk, len(chunk), stall=3)
                sent_total += sent
            one = len(chunk) // per_chunk
            time.sleep(1)
            self.assertTrue(healthy.ok > 1)
        healthy.check(self)
        print("\nnever-reading peer: %.1f MiB of requests taken, stalled=%s, "
              "peak RSS +%.1f MiB" % (sent_total / h.MiB, stalled,
                                      (self.server.peak_rss() - start) / h.MiB),
              file=sys.stderr)
        self.assertTrue(stalled, "server read %d requests whose answers were never read"
                        % (sent_total // one))
        self.assertGrowthBelow(start, 96 * h.MiB, "never-reading peer")
        c.close()
        self.assertReleased(start, 16 * h.MiB, "never-reading peer", settle=2)

    def test_idle_connections(self):
        """Thousands of connections that only said hello: cheap to hold, all
        still usable, and the server keeps answering meanwhile."""
        count = h.scaled(2000, 10000, 1000)
        if not h.raise_fd_limit(count + 200):
            self.skipTest("cannot open %d descriptors" % count)
        start = self.server.rss()
        with h.HealthyCaller(self.server.port) as healthy:
            conns = []
            self.addCleanup(lambda: [c.close() for c in conns])
            for _ in range(count):
                conns.append(h.RawConn(self.server.port))
            # Every connection has had its SETTINGS answered.
            for c in conns:
                self.assertTrue(c.wait(lambda: c.acks[h.SETTINGS] > 0))
            held = self.server.rss()
            for i, c in enumerate(conns[::count // 20]):
                name = b"idle-%d" % i
                h.check_reply(self, c.call(1, name), name)
        healthy.check(self)
        per_conn = (held - start) / count
        print("\n%d idle connections: %.1f KiB RSS each" % (count, per_conn / 1024),
              file=sys.stderr)
        if not h.SANITIZED:
            self.assertLess(per_conn, 256 * 1024)


class DescriptorExhaustionTest(h.ServerTest):
    """The server runs with only 64 file descriptors."""
    nofile = 64

    def test_accept_backs_off_and_recovers(self):
        count = 100
        with h.HealthyCaller(self.server.port) as healthy:
            socks = []
            self.addCleanup(lambda: [s.close() for s in socks])
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
                s.sendall(h.PREFACE + h.settings())
                socks.append(s)
            time.sleep(1)
            # Saturated: accept keeps failing. The serve loop must wait between
            # attempts, not spin.
            cpu = self.server.cpu_seconds()
            time.sleep(3)
            spent = self.server.cpu_seconds() - cpu
            self.assertTrue(self.server.alive(), self.server.stderr())
        healthy.check(self)
        self.assertLess(spent, 0.5, "server burnt %.2f s of CPU in 3 s while out of "
                        "descriptors" % spent)
        for s in socks:
            s.close()
        # Descriptors free again: new connections are accepted and served.
        deadline = time.monotonic() + 30
        while True:
            try:
                c = h.RawConn(self.server.port)
                reply = c.call(1, b"back", timeout=5)
                c.close()
                if reply is not None and reply.ended:
                    break
            except (OSError, h.Closed):
                pass
            self.assertLess(time.monotonic(), deadline, "server never recovered")
            time.sleep(0.2)
        h.check_reply(self, reply, b"back")


if __name__ == "__main__":
    h.main()
