#!/usr/bin/python3
"""Runs one client program against a freshly started server.

usage: run_with_server.py SERVER_BINARY -- CLIENT_COMMAND...

Picks a free loopback port, starts SERVER_BINARY -port N, waits until the
port accepts connections, then runs the client with GREETER_PORT=N in its
environment. The test fails when the client fails, when the server dies
while the client runs, or when the server writes anything to standard
output or reports a sanitizer finding on standard error. The server is
ended with SIGTERM in any case.
"""
import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

START_TIMEOUT = 30    # seconds until the port must accept
CLIENT_TIMEOUT = 600  # seconds the client may run
# Sanitizer builds of the server report on standard error and keep running.
SANITIZER_MARKS = (b"WARNING: ThreadSanitizer", b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepting(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def die_with_parent():
    """Runs in the server's process before exec: a test runner that is killed
    (a timeout) takes its server with it instead of leaving an orphan."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def start(server, out, err):
    """Starts the server on a free port; a port taken meanwhile is retried."""
    for _ in range(5):
        port = free_port()
        proc = subprocess.Popen([server, "-port", str(port)], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                preexec_fn=die_with_parent)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline and proc.poll() is None:
            if accepting(port):
                return proc, port
            time.sleep(0.05)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            sys.exit("server did not accept on port %d within %d s" % (port, START_TIMEOUT))
    sys.exit("server failed to start")


def stop(proc):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit(__doc__)
    server, client = sys.argv[1], sys.argv[3:]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc, port = start(server, out, err)
        try:
            env = dict(os.environ, GREETER_PORT=str(port))
            try:
                rc = subprocess.run(client, env=env, timeout=CLIENT_TIMEOUT).returncode
            except subprocess.TimeoutExpired:
                print("client did not finish within %d s" % CLIENT_TIMEOUT, file=sys.stderr)
                rc = 1
            died = proc.poll()
        finally:
            stop(proc)
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    if died is not None:
        print("server exited with status %d while the client ran; its standard error:\n%s"
              % (died, stderr.decode(errors="replace")), file=sys.stderr)
        rc = rc or 1
    if any(mark in stderr for mark in SANITIZER_MARKS):
        print("server reported a sanitizer finding:\n%s" % stderr.decode(errors="replace"), file=sys.stderr)
        rc = rc or 1
    if stdout:
        print("server wrote to standard output: %r" % stdout[:200], file=sys.stderr)
        rc = rc or 1
    sys.exit(rc)


if __name__ == "__main__":
    main()
