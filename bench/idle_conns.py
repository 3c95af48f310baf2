"""Opens N connections that send the HTTP/2 preface and SETTINGS and then
stay idle; prints the growth of the summed RSS of PIDs per connection, in KiB.
Usage: idle_conns.py PORT N PID..."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "stress"))
import h2peer as h  # noqa: E402


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open("/proc/%s/status" % pid) as f:
            total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return total


def main():
    port, count, pids = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    h.raise_fd_limit(count + 100)
    time.sleep(0.5)
    before = rss_kib(pids)
    conns = [h.RawConn(port) for _ in range(count)]
    for c in conns:      # each server has answered: its state for the connection exists
        c.wait(lambda: c.acks[h.SETTINGS] > 0)
    time.sleep(0.5)
    after = rss_kib(pids)
    print("%.1f" % ((after - before) / count))
    for c in conns:
        c.close()


if __name__ == "__main__":
    main()
