#!/usr/bin/env bash
# Abuse benchmark: bursts that make the server work hard for each byte a peer
# sends (SETTINGS and WINDOW_UPDATE with replies held by flow control,
# SETTINGS of thousands of window entries, an HPACK bomb, RST_STREAM oldest
# first, many calls with deadlines, reset and empty-frame floods), each
# against a fresh release server that runs one event loop on one core, while
# a healthy gRPC client calls back to back on that same loop.
#
# Prints one row per burst (and per set-up): bytes and frames sent, server
# CPU time (utime+stime from /proc) per KiB of attack, the healthy calls'
# wait (p50, p99, longest) and what the attacker got back (GOAWAY, refused
# streams, resets).
#
# Usage: bench/abuse.sh [--seconds S] [--only TEXT ...]   (see bench/abuse.py)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

need_packages python3-grpcio python3-hpack
if (($(nproc) < 3)); then
  echo "abuse: fewer than 3 cores; the healthy client and the attacker share one" >&2
fi
build_release
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 bench/abuse.py "$SERVER_BIN" "$@"
