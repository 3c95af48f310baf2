"""Abuse benchmark: bursts that make the server work hard for each byte a
peer sends, each against a fresh server that runs one event loop on one core,
while a healthy gRPC client (its own process, on another core) calls SayHello
back to back over its own connection, which lands on that same loop.

For each burst, and for a burst's set-up where it has one, prints the bytes
and frames (or streams) the attacker wrote, the server's CPU time (utime +
stime from /proc) per KiB of attack, how long the healthy calls made meanwhile
waited (p50, p99, longest), and what the attacker got back.

Usage: abuse.py SERVER_BINARY [--seconds S] [--only TEXT ...]
Run by bench/abuse.sh, which builds the release server first.
"""

import argparse
import json
import multiprocessing
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "stress"))

import bursts as b      # noqa: E402
import h2peer as h      # noqa: E402


# ---------------------------------------------------------------- healthy client

def healthy_main(port):
    """The healthy client's process: calls until its standard input closes,
    then prints one JSON list of [start, seconds, ok] per call."""
    channel = h.grpc_channel(port)
    say = h.say_hello_stub(channel)
    records = []
    import threading
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    i = 0
    while not stop.is_set():
        name = b"healthy-%d" % i
        start = time.monotonic()
        try:
            ok = say(name, timeout=60) == h.hello_reply(name)
        except Exception:   # a failed call is a finding, recorded as such
            ok = False
        records.append([start, time.monotonic() - start, ok])
        if i == 0:
            print("ready", flush=True)
        i += 1
    channel.close()
    print(json.dumps(records), flush=True)


class Healthy:
    """The healthy client as a child process pinned to `cpus`."""

    def __init__(self, port, cpus):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--healthy", str(port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("healthy client did not start")

    def stop(self):
        self.proc.stdin.close()
        out = self.proc.stdout.read()
        self.proc.wait(timeout=120)
        return json.loads(out)


def waits(records, t0, t1):
    """Latencies (ms) of the calls that overlapped [t0, t1], and failures."""
    calls = [r for r in records if r[0] < t1 and r[0] + r[1] > t0]
    lat = sorted(r[1] * 1000 for r in calls)
    return lat, sum(1 for r in calls if not r[2])


def percentile(values, p):
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


# ---------------------------------------------------------------- bursts

GRPC_TIMEOUT = [(b"grpc-timeout", b"3600S")]


def deadline_setup(port, conns, streams):
    out = []
    for _ in range(conns):
        c = b.LeanConn(port)
        b.open_streams(c, streams, extra=GRPC_TIMEOUT)
        out.append(c)
    return b.Attack(out, sum(c.written for c in out), conns * streams, "streams"), out


def bursts(args):
    """(label, set-up or None, attack). A set-up takes the port and returns
    (Attack or None, state); the attack takes (port, state)."""
    blocked = 10000
    streams = 100000
    dl_conns, dl_streams = args.deadline_conns, 500000 // args.deadline_conns
    secs = args.seconds

    def blocked_setup(port):
        c = b.LeanConn(port)
        b.blocked_replies(c, blocked)
        return b.Attack([c], c.written, blocked, "calls"), c

    def streams_setup(port):
        c = b.LeanConn(port)
        ids = b.open_streams(c, streams)
        return b.Attack([c], c.written, streams, "streams"), (c, ids)

    out = [
        ("SETTINGS (empty), %d blocked replies" % blocked, blocked_setup,
         lambda port, c: b.send_frames(c, h.settings(), 65536 // 9)),
        ("conn WINDOW_UPDATE +1, %d blocked replies" % blocked, blocked_setup,
         lambda port, c: b.send_frames(c, h.frame(h.WINDOW_UPDATE, 0, 0, b"\0\0\0\1"),
                                       65536 // 13)),
        ("SETTINGS of %d window entries, %d streams" % (b.ENTRIES_PER_FRAME, streams),
         streams_setup,
         lambda port, st: b.send_settings_frames(st[0], b.window_entries_frames(4))),
        ("HPACK bomb, %d requests" % args.bombs, None,
         lambda port, _: b.hpack_bombs(b.LeanConn(port), args.bombs)),
        ("RST_STREAM oldest first, %d streams" % streams, streams_setup,
         lambda port, st: b.reset_streams(st[0], st[1])),
        ("%dx%d deadline streams, 1-byte DATA for %gs" % (dl_conns, dl_streams, secs),
         lambda port: deadline_setup(port, dl_conns, dl_streams),
         lambda port, conns: b.poke(conns, secs)),
    ]
    n = args.attackers
    for label in b.RESET_FLOODS:
        out.append(("%s flood %gs, %d conns" % (label, secs, n), None,
                    lambda port, _, label=label: in_parallel(
                        n, lambda: b.reset_flood(b.LeanConn(port), label, secs))))
    for label in b.EMPTY_FLOODS:
        out.append(("%s flood %gs, %d conns" % (label, secs, n), None,
                    lambda port, _, label=label: in_parallel(
                        n, lambda: b.empty_flood(b.LeanConn(port), label, secs))))
    return out


class Totals:
    """The Attack records of several processes, added up."""

    def __init__(self, parts):
        self.sent = sum(p.sent for p in parts)
        self.units = sum(p.units for p in parts)
        self.unit = parts[0].unit
        self.outcomes = [o for p in parts for o in p.outcomes]

    def got_back(self):
        return b.describe(self.outcomes)


def in_parallel(n, attack):
    """Runs attack() in n processes at once (one Python process cannot write
    cheap frames as fast as the server takes them)."""
    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()

    def child():
        results.put(attack())
    procs = [ctx.Process(target=child) for _ in range(n)]
    for p in procs:
        p.start()
    parts = [results.get(timeout=600) for _ in procs]
    for p in procs:
        p.join()
    return Totals(parts)


# ---------------------------------------------------------------- runner

def pinned_server(binary, cpu):
    """The server started with only `cpu` allowed, so it runs one loop."""
    mine = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        return h.Server(binary)
    finally:
        os.sched_setaffinity(0, mine)


def measured(server, fn):
    cpu0, t0 = server.cpu_seconds(), time.monotonic()
    result = fn()
    cpu1, t1 = server.cpu_seconds(), time.monotonic()
    return result, cpu1 - cpu0, t0, t1


HEADER = "%-52s %10s %14s %8s %10s %6s %8s %8s %8s  %s" % (
    "burst", "bytes", "sent", "CPU s", "us/KiB", "calls", "p50 ms", "p99 ms", "max ms",
    "attacker got back")


def row(label, attack, cpu, lat, failed):
    per_kib = "%.0f" % (cpu * 1e6 / (attack.sent / 1024)) if attack.sent else "-"
    fails = " (%d failed)" % failed if failed else ""
    return "%-52s %10d %14s %8.2f %10s %6d %8.2f %8.2f %8.2f  %s%s" % (
        label[:52], attack.sent, "%d %s" % (attack.units, attack.unit), cpu, per_kib,
        len(lat), percentile(lat, 0.5), percentile(lat, 0.99), lat[-1] if lat else float("nan"),
        attack.got_back(), fails)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("server")
    p.add_argument("--seconds", type=float, default=5.0, help="length of each timed flood")
    p.add_argument("--bombs", type=int, default=200, help="HPACK bomb requests")
    p.add_argument("--deadline-conns", type=int, default=4,
                   help="connections sharing the 500,000 deadline streams")
    p.add_argument("--attackers", type=int, default=3,
                   help="processes (one connection each) in each flood")
    p.add_argument("--only", action="append", default=[], help="run bursts whose label has TEXT")
    args = p.parse_args()

    cpus = sorted(os.sched_getaffinity(0))
    server_cpu = cpus[0]
    healthy_cpus = {cpus[1]} if len(cpus) > 1 else {cpus[0]}
    attack_cpus = set(cpus[2:]) or set(cpus[1:]) or {cpus[0]}
    os.sched_setaffinity(0, attack_cpus)
    h.raise_fd_limit(4096)
    print("abuse: server on CPU %d (one loop), healthy client on %s, attacker on %s"
          % (server_cpu, sorted(healthy_cpus), sorted(attack_cpus)), file=sys.stderr)
    print(HEADER)
    for label, setup, attack in bursts(args):
        if args.only and not any(t in label for t in args.only):
            continue
        server = pinned_server(args.server, server_cpu)
        try:
            healthy = Healthy(server.port, healthy_cpus)
            rows = []
            state = None
            if setup is not None:
                (done, state), cpu, t0, t1 = measured(server, lambda: setup(server.port))
                rows.append(("  set-up", done, cpu, t0, t1))
            result, cpu, t0, t1 = measured(server, lambda: attack(server.port, state))
            rows.append((label, result, cpu, t0, t1))
            records = healthy.stop()
            for name, result, cpu, t0, t1 in rows[::-1]:
                lat, failed = waits(records, t0, t1)
                print(row(name, result, cpu, lat, failed), flush=True)
            if not server.alive():
                print("  server died: " + server.stderr()[-300:])
        finally:
            server.stop()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--healthy":
        healthy_main(int(sys.argv[2]))
    else:
        main()
