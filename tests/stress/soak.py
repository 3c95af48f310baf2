"""Soak: many calls over many connections with names of mixed sizes, every
reply checked byte for byte, and the server's memory followed from start to
after the connections are gone.

As a program (the long campaign, see bench/soak.sh):
    soak.py SERVER_BINARY [--calls N] [--conns N] [--procs N]
"""

import argparse
import collections
import multiprocessing
import sys
import threading
import time

import h2peer as h

# Sizes that cross the interesting boundaries: empty, one-byte length
# prefixes, one DATA frame (16384) and several, up to 64 KiB.
SIZES = [0, 1, 5, 127, 128, 1000, 16370, 16384, 16400, 40000, 65536]

# Valid UTF-8 with one-, two-, three- and four-byte characters.
PATTERN = "soak héllo wörld ✓ 𝄞 ".encode()


def _whole_chars(text, size):
    """The first `size` bytes of `text`, a character cut in two replaced by
    ASCII dots, so that the name stays valid UTF-8 and exactly `size` long."""
    cut = text[:size]
    while True:
        try:
            cut.decode()
            return cut + b"." * (size - len(cut))
        except UnicodeDecodeError:
            cut = cut[:-1]


BODIES = {n: (PATTERN * (n // len(PATTERN) + 1))[:n] for n in SIZES}


def name_for(i):
    """The name of call i: its number first, so that no two replies match."""
    size = SIZES[i % len(SIZES)]
    return _whole_chars(b"%d:" % i + BODIES[size], size)


def _drive(say, indices, depth, stats, lock):
    """Calls `say` for each index, keeping `depth` calls in flight."""
    ok, bad = 0, []
    pending = collections.deque()

    def settle(entry):
        nonlocal ok
        name, fut = entry
        try:
            got = fut.result()
            if got == h.hello_reply(name):
                ok += 1
            else:
                bad.append("call of %d bytes: wrong reply of %d bytes" % (len(name), len(got)))
        except Exception as e:  # every failure is a finding; keep it
            bad.append(("call of %d bytes: %r" % (len(name), e))[:300])

    for i in indices:
        name = name_for(i)
        pending.append((name, say.future(name, timeout=120)))
        if len(pending) >= depth:
            settle(pending.popleft())
    while pending:
        settle(pending.popleft())
    with lock:
        stats["ok"] += ok
        stats["failures"] += bad


def run_calls(port, calls, conns, first=0, depth=4):
    """`calls` calls spread over `conns` connections of this process.
    Returns {"ok": count, "failures": [texts]}."""
    stats = {"ok": 0, "failures": []}
    lock = threading.Lock()
    channels = [h.grpc_channel(port) for _ in range(conns)]
    threads = []
    for k, ch in enumerate(channels):
        indices = range(first + k, first + calls, conns)
        t = threading.Thread(target=_drive,
                             args=(h.say_hello_stub(ch), indices, depth, stats, lock))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    for ch in channels:
        ch.close()
    return stats


def _proc_main(args):
    port, calls, conns, first = args
    return run_calls(port, calls, conns, first)


def soak(server, calls, conns, procs=1):
    """Runs the campaign against `server`; returns the figures."""
    start_rss = server.rss()
    began = time.monotonic()
    if procs <= 1:
        results = [run_calls(server.port, calls, conns)]
    else:
        per_calls, per_conns = calls // procs, conns // procs
        calls = per_calls * procs
        jobs = [(server.port, per_calls, per_conns, p * per_calls) for p in range(procs)]
        with multiprocessing.get_context("spawn").Pool(procs) as pool:
            results = pool.map(_proc_main, jobs)
    elapsed = time.monotonic() - began
    ok = sum(r["ok"] for r in results)
    failures = [f for r in results for f in r["failures"]]
    peak = server.peak_rss()
    end_rss = h.settle_rss(server, 3)
    return {"calls": calls, "ok": ok, "failures": failures,
            "seconds": elapsed, "start_rss": start_rss, "peak_rss": peak, "end_rss": end_rss}


def report(fig, out=sys.stderr):
    MiB = h.MiB
    print("soak: %d calls, %d answered correctly, %d failed, %.1f s (%.0f calls/s); "
          "RSS start %.1f MiB, peak %.1f MiB, after close %.1f MiB (%+.1f%%)" % (
              fig["calls"], fig["ok"], len(fig["failures"]), fig["seconds"],
              fig["ok"] / max(fig["seconds"], 1e-9), fig["start_rss"] / MiB,
              fig["peak_rss"] / MiB, fig["end_rss"] / MiB,
              100.0 * (fig["end_rss"] - fig["start_rss"]) / fig["start_rss"]), file=out)
    for f in fig["failures"][:10]:
        print("  failure: " + f, file=out)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("server")
    p.add_argument("--calls", type=int, default=1000000)
    p.add_argument("--conns", type=int, default=1000)
    p.add_argument("--procs", type=int, default=max(1, min(8, multiprocessing.cpu_count() - 1)))
    p.add_argument("--rss-tolerance", type=float, default=0.10,
                   help="largest allowed growth of RSS after the connections close")
    a = p.parse_args()
    h.raise_fd_limit(a.conns * 2 + 200)
    server = h.Server(a.server)
    try:
        fig = soak(server, a.calls, a.conns, a.procs)
        report(fig, sys.stdout)
        alive = server.alive()
    finally:
        server.stop()
    grown = (fig["end_rss"] - fig["start_rss"]) / fig["start_rss"]
    good = alive and not fig["failures"] and fig["ok"] == fig["calls"] and grown <= a.rss_tolerance
    print("soak: " + ("PASS" if good else "FAIL"))
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
