#!/usr/bin/env bash
# Builds the server in release mode and runs it on port 50051 (extra
# arguments are passed to the server, e.g. -port 8080).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGREETER_TESTS=OFF >/dev/null
cmake --build build-release --target greeter_server >&2
exec build-release/server/greeter_server "$@"
