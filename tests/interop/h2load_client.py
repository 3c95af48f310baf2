#!/usr/bin/python3
"""A short load of SayHello calls from h2load against the server on
GREETER_PORT: every request must complete with a 2xx status."""
import os
import re
import subprocess
import sys
import tempfile

URL = "http://127.0.0.1:%s/helloworld.Greeter/SayHello" % os.environ.get("GREETER_PORT", "50051")
WORLD = b"\x00\x00\x00\x00\x07\x0a\x05world"
REQUESTS = 20000


def main():
    with tempfile.NamedTemporaryFile() as data:
        data.write(WORLD)
        data.flush()
        out = subprocess.run(
            ["h2load", "-n", str(REQUESTS), "-c", "16", "-m", "10", "-d", data.name,
             "-H", "content-type: application/grpc", "-H", "te: trailers", URL],
            capture_output=True, text=True, timeout=300).stdout
    print(out)
    want = [
        r"requests: %d total, %d started, %d done, %d succeeded, 0 failed, 0 errored, 0 timeout" % ((REQUESTS,) * 4),
        r"status codes: %d 2xx, 0 3xx, 0 4xx, 0 5xx" % REQUESTS,
    ]
    missing = [w for w in want if not re.search(w, out)]
    for w in missing:
        print("missing from h2load's summary: " + w, file=sys.stderr)
    sys.exit(1 if missing else 0)


if __name__ == "__main__":
    main()
