#!/usr/bin/env bash
# Builds and runs every test: the plain build (warnings as errors), then the
# address+undefined and thread sanitizer builds, then short fuzzing
# campaigns. Fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
run_suite() {  # name, extra cmake args...
  local dir=build-$1; shift
  echo "=== ${dir}" >&2
  cmake -S . -B "$dir" -G Ninja -DGREETER_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

run_suite test -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite asan -DCMAKE_BUILD_TYPE=Debug -DGREETER_SANITIZE=address
run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGREETER_SANITIZE=thread

if [ -x fuzz/run.sh ]; then
  fuzz/run.sh short
fi
echo "all test suites passed" >&2
