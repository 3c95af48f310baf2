"""The short soak: every reply of many calls over many connections checked,
and the server's memory back near its start once the connections close.
Usage: test_soak.py SERVER_BINARY [unittest args]; STRESS_LONG=1 for the
long campaign (bench/soak.sh runs it with its own figures)."""

import h2peer as h
import soak


class SoakTest(h.ServerTest):
    def test_soak(self):
        calls, conns = h.scaled(20000, 1000000, 4000), h.scaled(100, 1000, 50)
        h.raise_fd_limit(conns * 2 + 200)
        fig = soak.soak(self.server, calls, conns)
        soak.report(fig)
        self.assertEqual(fig["failures"], [])
        self.assertEqual(fig["ok"], calls)
        # Idle loops give their memory back a second after their last
        # connection goes; RSS must then be within 10% of its start (or
        # 1 MiB, the larger: what a loop keeps varies by a few pages).
        self.assertReleased(fig["start_rss"], max(h.MiB, fig["start_rss"] // 10),
                            "after %d calls over %d connections" % (calls, conns), settle=3)


if __name__ == "__main__":
    h.main()
