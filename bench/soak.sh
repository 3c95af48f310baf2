#!/usr/bin/env bash
# The long reliability campaigns against a release build of the server:
# by default the soak of 1,000,000 calls over 1,000 connections, every reply
# checked, with RSS back within 10% of its start once the connections close.
# With "all", also every stress test at its long size (STRESS_LONG=1:
# 100,000 rapid resets, larger floods, 10,000 idle connections, ...).
#
# Usage: bench/soak.sh [all] [--calls N] [--conns N]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

all=0
if [ "${1:-}" = "all" ]; then all=1; shift; fi
need_packages python3-grpcio python3-hpack
build_release
export PYTHONDONTWRITEBYTECODE=1

status=0
/usr/bin/python3 tests/stress/soak.py "$SERVER_BIN" --calls 1000000 --conns 1000 "$@" || status=1
if ((all)); then
  for t in floods resources peers; do
    STRESS_LONG=1 /usr/bin/python3 tests/stress/test_$t.py "$SERVER_BIN" -v || status=1
  done
fi
exit $status
