"""Work a peer can make the server do: per-frame costs that must not grow with
what the connection holds, floods of cheap resets and of frames that do
nothing (GOAWAY ENHANCE_YOUR_CALM), and honest clients that cancel calls by
the thousand (never a GOAWAY).

Costs are the server's CPU time (utime + stime from /proc) per frame, stream
or request sent, with wide margins; a healthy gRPC client calls throughout
and every answer it gets is checked. bench/abuse.sh measures the same bursts
as waits of a healthy call. Usage: test_work.py SERVER_BINARY [unittest args]
"""

import collections
import os
import shutil
import struct
import subprocess
import sys
import time

import bursts as b
import h2peer as h

# Sanitizer builds run several times slower (the address sanitizer's build is
# also unoptimised); every CPU bound below is multiplied by this.
SLOW = 8 if h.SANITIZED else 1
INTEROP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop")


def say(test, what):
    print("\n%s: %s" % (test.id().rsplit(".", 1)[-1], what), file=sys.stderr)


class WorkTest(h.ServerTest):
    def cpu_of(self, fn):
        """(fn's result, the server's CPU seconds while it ran)."""
        before = self.server.cpu_seconds()
        result = fn()
        return result, self.server.cpu_seconds() - before

    def assertCpuBelow(self, cpu, bound, what):
        self.assertLess(cpu, bound, "%s cost the server %.3f s of CPU (bound %.3f s)"
                        % (what, cpu, bound))

    # ------------------------------------------------- replies held by flow control
    def test_blocked_replies_cost_nothing_per_frame(self):
        """10,000 replies wait for stream window that never comes. Frames that
        can unblock none of them (SETTINGS that change nothing or change only
        the frame size, connection WINDOW_UPDATEs of 1) must cost a few
        microseconds each, not a walk over the waiting replies. The replies are
        all still sent once window is granted (more than the connection window
        holds: those blocked on it go out as the peer credits it)."""
        blocked = 10000
        frames = h.scaled(4000, 20000, 1000)
        frame_size = lambda n: h.settings([(b.SETTINGS_MAX_FRAME_SIZE, n)])
        cases = [
            # label, frames repeated, GOAWAY debug data allowed instead of the ACKs
            ("empty SETTINGS", h.settings(), b"too_many_empty_frames"),
            ("SETTINGS MAX_FRAME_SIZE up and down", frame_size(16385) + frame_size(16384), None),
            ("connection WINDOW_UPDATE 1", h.frame(h.WINDOW_UPDATE, 0, 0, struct.pack(">I", 1)),
             None),
        ]
        with h.HealthyCaller(self.server.port) as healthy:
            c = b.LeanConn(self.server.port)
            self.addCleanup(c.close)
            b.blocked_replies(c, blocked)
            for label, one, allowed_goaway in cases:
                with self.subTest(label):
                    if c.goaway is not None:   # an earlier case ended the connection
                        c = b.LeanConn(self.server.port)
                        self.addCleanup(c.close)
                        b.blocked_replies(c, blocked)
                    count = frames // len(b.frame_types(one))
                    attack, cpu = self.cpu_of(lambda: b.send_frames(c, one, count))
                    say(self, "%s, %d blocked: %d frames, %.3f s CPU, %s"
                        % (label, blocked, attack.units, cpu, c.got_back()))
                    self.assertCpuBelow(cpu, SLOW * (0.1 + attack.units * 30e-6),
                                        "%d frames of %s" % (attack.units, label))
                    if c.goaway is not None:
                        self.assertEqual((c.goaway.error_code(), c.goaway.payload[8:]),
                                         (h.ENHANCE_YOUR_CALM, allowed_goaway))
            self.assertIsNone(c.goaway)
            # Window for everyone: every held reply goes out, whole.
            c.send(h.settings([(h.SETTINGS_INITIAL_WINDOW_SIZE, 65535)]))
            c.settings_sent += 1
            reply_bytes = 5 + len(h.hello_reply(b"x"))
            self.assertTrue(c.wait(lambda: len(c.ended) >= blocked, 120),
                            "%d of %d held replies ended" % (len(c.ended), blocked))
            got = collections.Counter()
            for stream, n in c.data_frames:
                got[stream] += n
            self.assertEqual(set(got.values()), {reply_bytes})
            self.assertEqual(len(got), blocked)
            self.assertEqual(sum(c.resets.values()), 0)
        healthy.check(self)

    # ------------------------------------------------- SETTINGS of many entries
    def test_window_entries_cost_per_frame_not_per_stream(self):
        """SETTINGS frames of 2,730 INITIAL_WINDOW_SIZE entries each, with many
        open streams: a frame must cost about one pass over the streams, not
        one per entry. The last value is the one that holds: a reply then
        goes out in pieces of that window."""
        streams = h.scaled(50000, 100000, 10000)
        count = 6
        final = 10
        with h.HealthyCaller(self.server.port) as healthy:
            c = b.LeanConn(self.server.port)
            self.addCleanup(c.close)
            b.open_streams(c, streams)
            attack, cpu = self.cpu_of(lambda: b.send_settings_frames(
                c, b.window_entries_frames(count, final)))
            say(self, "%d frames, %d streams: %.3f s CPU, %s"
                % (attack.units, streams, cpu, c.got_back()))
            self.assertEqual(attack.units, count)
            self.assertIsNone(c.goaway)
            # Stream 1 finishes its request; its 18-byte reply may go out
            # `final` bytes at a time (the peer credits what it reads).
            c.send(h.frame(h.DATA, h.END_STREAM, 1, h.hello_request(b"x")))
            self.assertTrue(c.wait(lambda: 1 in c.ended))
            pieces = [n for s, n in c.data_frames if s == 1]
            self.assertEqual(pieces[0], final)
            self.assertEqual(sum(pieces), 5 + len(h.hello_reply(b"x")))
        healthy.check(self)
        self.assertCpuBelow(cpu, SLOW * (0.1 + count * (2e-3 + streams * 100e-9)),
                            "%d SETTINGS frames over %d streams" % (count, streams))

    # ------------------------------------------------- HPACK bomb
    def test_hpack_bomb_cost_per_request(self):
        """Requests of about 4 KB whose header lists decode to almost 16 MiB by
        referring to one 4 KB table entry again and again: a reference must not
        cost a pass over the entry's bytes. The bound, 4 ms of CPU a request,
        leaves room for a copy of the list but not for checking its 16 MiB
        byte by byte (about 20 ms). Every request is answered (or refused)."""
        count = h.scaled(50, 200, 30)
        with h.HealthyCaller(self.server.port) as healthy:
            c = b.LeanConn(self.server.port)
            self.addCleanup(c.close)
            attack, cpu = self.cpu_of(lambda: b.hpack_bombs(c, count))
            say(self, "%d requests of %.1f KB: %.3f s CPU, %s"
                % (count, attack.sent / count / 1000, cpu, c.got_back()))
            self.assertIsNone(c.goaway)
            self.assertEqual(len(c.ended) + sum(c.resets.values()), count)
        healthy.check(self)
        self.assertCpuBelow(cpu, SLOW * (0.05 + count * 4e-3), "%d HPACK bombs" % count)

    # ------------------------------------------------- stream removal
    def test_stream_removal_order_does_not_matter(self):
        """Every one of many open streams leaves, by RST_STREAM or by a
        completed call: oldest first must cost about what newest first does
        (no removal that shifts the streams after it)."""
        streams = h.scaled(100000, 200000, 10000)
        cases = [("RST_STREAM", b.reset_streams), ("completed call", b.complete_requests)]
        cost = {}
        with h.HealthyCaller(self.server.port) as healthy:
            for label, end in cases:
                for order in ("newest", "oldest"):
                    c = b.LeanConn(self.server.port)
                    self.addCleanup(c.close)
                    ids = b.open_streams(c, streams)
                    if order == "newest":
                        ids.reverse()
                    _, cost[label, order] = self.cpu_of(lambda: end(c, ids))
                    say(self, "%d streams ended by %s, %s first: %.3f s CPU, %s"
                        % (streams, label, order, cost[label, order], c.got_back()))
                    if label == "completed call" and c.goaway is None:
                        self.assertEqual(len(c.ended), streams - c.resets[h.REFUSED_STREAM])
                    c.close()
        healthy.check(self)
        for label, _ in cases:
            with self.subTest(label):
                self.assertCpuBelow(cost[label, "oldest"], 3 * cost[label, "newest"] + SLOW * 0.05,
                                    "%d streams ended by %s oldest first" % (streams, label))

    # ------------------------------------------------- call deadlines
    def test_deadline_streams_cost_nothing_per_event(self):
        """Many open calls that carry grpc-timeout: an event on the connection
        (here a SETTINGS round trip) must cost what it does with one such
        call, not a search through all of them for the next deadline. A short
        deadline among them still fires on time."""
        streams = h.scaled(50000, 200000, 10000)
        events = h.scaled(2000, 5000, 1000)
        timeout = [(b"grpc-timeout", b"3600S")]
        frame_size = [h.settings([(b.SETTINGS_MAX_FRAME_SIZE, 16384 + i % 2)]) for i in range(events)]
        cost = {}
        with h.HealthyCaller(self.server.port) as healthy:
            for n in (1, streams):
                c = b.LeanConn(self.server.port)
                self.addCleanup(c.close)
                b.open_streams(c, n, extra=timeout)
                _, cost[n] = self.cpu_of(lambda: [c.sync(frame=f) for f in frame_size])
                say(self, "%d round trips with %d deadline streams: %.3f s CPU, %s"
                    % (events, n, cost[n], c.got_back()))
                self.assertIsNone(c.goaway)
            # A call due in 300 ms among them ends with its deadline; none of
            # the hour-long ones does.
            short = 2 * streams + 1
            start = time.monotonic()
            c.send(h.frame(h.HEADERS, h.END_HEADERS, short,
                           h.request_block(extra=[(b"grpc-timeout", b"300m")])))
            self.assertTrue(c.wait(lambda: short in c.ended, 10), "deadline never fired")
            self.assertLess(time.monotonic() - start, 5 * SLOW)
            self.assertEqual(c.ended, {short})
        healthy.check(self)
        self.assertCpuBelow(cost[streams], 3 * cost[1] + SLOW * 0.03,
                            "%d events on a connection with %d deadline streams" % (events, streams))

    # ------------------------------------------------- floods that end the connection
    def test_floods_end_with_enhance_your_calm(self):
        """Cheap resets and frames that do nothing, as fast as the server
        takes them: the connection ends with GOAWAY ENHANCE_YOUR_CALM and the
        debug data that names the flood, then closes; the healthy client on
        the same server never notices."""
        seconds = h.scaled(10, 30, 20)
        cases = [(label, lambda c, label=label: b.reset_flood(c, label, seconds), debug)
                 for label, (_, debug) in b.RESET_FLOODS.items()]
        cases += [(label, lambda c, label=label: b.empty_flood(c, label, seconds),
                   "too_many_empty_frames") for label in b.EMPTY_FLOODS]
        with h.HealthyCaller(self.server.port) as healthy:
            for label, attack_on, debug in cases:
                with self.subTest(label):
                    c = b.LeanConn(self.server.port)
                    self.addCleanup(c.close)
                    self.assertTrue(c.handshake())
                    start = time.monotonic()
                    attack, cpu = self.cpu_of(lambda: attack_on(c))
                    say(self, "%s: %d %s in %.1f s, %.3f s CPU, %s"
                        % (label, attack.units, attack.unit, time.monotonic() - start,
                           cpu, c.got_back()))
                    self.assertIsNotNone(c.goaway, "no GOAWAY after %d %s"
                                         % (attack.units, attack.unit))
                    self.assertEqual(c.goaway.error_code(), h.ENHANCE_YOUR_CALM)
                    self.assertEqual(c.goaway.payload[8:], debug.encode())
                    with self.assertRaises(h.Closed):
                        c.wait(lambda: False, timeout=20)
        healthy.check(self)

    # ------------------------------------------------- honest clients
    def test_honest_cancellations_keep_the_connection(self):
        """Real clients that cancel calls by the thousand (deadlines of a few
        milliseconds, calls cancelled at once or in flight) on one connection:
        never a GOAWAY, and the calls that were let run are answered right."""
        calls = h.scaled(6000, 60000, 2000)
        clients = [("grpcio", self.grpcio_cancels), ("grpc-js", self.grpc_js_cancels),
                   ("h2load", self.h2load_calls)]
        for name, run in clients:
            with self.subTest(name):
                tap = b.FrameTap(self.server.port)
                self.addCleanup(tap.close)
                start = time.monotonic()
                connections, failures = run(tap.port, calls)
                elapsed = time.monotonic() - start
                resets = tap.from_client[h.RST_STREAM]
                codes = lambda side: {k: n for k, n in side.items() if isinstance(k, str)}
                say(self, "%s: %d calls in %.1f s, RST_STREAM from the client %r (%.0f/s), "
                    "from the server %r, GOAWAYs %r"
                    % (name, calls, elapsed, codes(tap.from_client), resets / elapsed,
                       codes(tap.from_server), tap.goaways[:3]))
                self.assertEqual(tap.goaways, [], "the server sent GOAWAY (code, debug data)")
                self.assertEqual(tap.connections, connections)
                self.assertEqual(failures, [])

    def grpcio_cancels(self, port, calls):
        """A quarter of the calls with deadlines of 0.5 to 5 ms, a quarter
        cancelled as soon as started, a quarter cancelled while in flight
        (64 calls at a time), a quarter let run and checked. Returns the
        connections the client made (one) and the first failures."""
        import grpc
        channel = h.grpc_channel(port)
        self.addCleanup(channel.close)
        stub = h.say_hello_stub(channel)
        stub(b"first", timeout=20)    # connected before the first cancellation
        expected_codes = {grpc.StatusCode.CANCELLED, grpc.StatusCode.DEADLINE_EXCEEDED}
        failures, pending = [], collections.deque()

        def settle(kind, name, future):
            if kind == 2:
                future.cancel()
            try:
                got = future.result()
            except grpc.FutureCancelledError:
                return
            except grpc.RpcError as e:
                if kind == 3 or e.code() not in expected_codes:
                    failures.append("%s: %s %s" % (name, e.code(), e.details()))
                return
            if got != h.hello_reply(name):
                failures.append("%s: wrong reply %r" % (name, got[:40]))

        for i in range(calls):
            name, kind = b"cancel-%d" % i, i % 4
            future = stub.future(name, timeout=0.0005 * (1 + i % 10) if kind == 0 else 20)
            if kind == 1:
                future.cancel()
            pending.append((kind, name, future))
            if len(pending) > 64:
                settle(*pending.popleft())
        while pending:
            settle(*pending.popleft())
        settle(3, b"last", stub.future(b"last", timeout=20))
        return 1, failures[:5]

    def grpc_js_cancels(self, port, calls):
        """The JavaScript client: half the calls with 1 to 5 ms deadlines,
        every fourth cancelled right after it starts, 64 at a time; the rest
        checked."""
        node = shutil.which("node")
        modules = os.path.join(INTEROP, "node_modules")
        if node is None or not os.path.isdir(os.path.join(modules, "@grpc", "grpc-js")):
            self.skipTest("no node or @grpc/grpc-js (scripts/setup.sh installs them)")
        out = subprocess.run([node, "-e", GRPC_JS_CANCELS, str(port), str(calls)],
                             env=dict(os.environ, NODE_PATH=modules),
                             capture_output=True, text=True, timeout=300)
        return 1, [] if out.returncode == 0 else [out.stdout[-2000:] + out.stderr[-2000:]]

    def h2load_calls(self, port, calls):
        """h2load's own behaviour over 4 connections of 100 streams each: all
        answered, any resets it sends are its own."""
        h2load = shutil.which("h2load")
        if h2load is None:
            self.skipTest("no h2load (Debian nghttp2-client)")
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "work-%d.req" % os.getpid())
        with open(path, "wb") as f:
            f.write(h.hello_request(b"world"))
        self.addCleanup(os.unlink, path)
        n = calls * 4
        out = subprocess.run([h2load, "-n", str(n), "-c", "4", "-m", "100", "-d", path,
                              "-H", "content-type: application/grpc", "-H", "te: trailers",
                              "http://127.0.0.1:%d/helloworld.Greeter/SayHello" % port],
                             capture_output=True, text=True, timeout=300)
        want = ("requests: %d total, %d started, %d done, %d succeeded, 0 failed, 0 errored, "
                "0 timeout" % (n, n, n, n))
        return 4, [] if want in out.stdout.splitlines() else [out.stdout[-2000:]]


GRPC_JS_CANCELS = r"""
const grpc = require('@grpc/grpc-js');
const [port, total] = process.argv.slice(1).map(Number);
const client = new grpc.Client(`127.0.0.1:${port}`, grpc.credentials.createInsecure());
const encode = (text) => { const b = Buffer.from(text); return Buffer.concat([Buffer.from([0x0a, b.length]), b]); };
const bad = [];
const allowed = new Set([grpc.status.CANCELLED, grpc.status.DEADLINE_EXCEEDED]);
function one(i, mustPass) {
  return new Promise((resolve) => {
    const name = 'js-' + i;
    const shortDeadline = !mustPass && i % 2 === 1;
    const deadline = Date.now() + (shortDeadline ? 1 + (i % 5) : 20000);
    const call = client.makeUnaryRequest('/helloworld.Greeter/SayHello', (x) => x, (x) => x,
      encode(name), { deadline }, (err, reply) => {
        if (err && (mustPass || !allowed.has(err.code))) bad.push(`${name}: ${err.code} ${err.details}`);
        if (!err && !reply.equals(encode('Hello ' + name))) bad.push(`${name}: wrong reply`);
        resolve();
      });
    if (!mustPass && i % 4 === 0) setImmediate(() => call.cancel());
  });
}
(async () => {
  await one('first', true);
  for (let i = 0; i < total; i += 64) {
    const batch = [];
    for (let k = i; k < Math.min(total, i + 64); k++) batch.push(one(k, false));
    await Promise.all(batch);
  }
  await one('last', true);
  client.close();
  if (bad.length) { console.log(bad.slice(0, 10).join('\n')); process.exit(1); }
})();
"""


if __name__ == "__main__":
    h.main()
