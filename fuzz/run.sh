#!/usr/bin/env bash
# Builds every fuzz target (fuzz/*_fuzz.cc) in build-fuzz with clang and runs
# each, starting from its seeds in fuzz/seeds/<target>/. Fails on the first
# crash; the crashing input is left as build-fuzz/<target>-crash-*.
#   fuzz/run.sh short   30 seconds per target
#   fuzz/run.sh long    10 minutes per target
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  short) seconds=30 ;;
  long) seconds=600 ;;
  *) echo "usage: fuzz/run.sh short|long" >&2; exit 2 ;;
esac

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja \
  -DGREETER_FUZZ=ON -DGREETER_TESTS=OFF -DGREETER_SANITIZE=address >/dev/null

targets=()
for source in fuzz/*_fuzz.cc; do targets+=("$(basename "$source" .cc)"); done
ninja -C build-fuzz "${targets[@]}"

for target in "${targets[@]}"; do
  corpus="build-fuzz/corpus/$target"  # grows across runs; the seeds stay as committed
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "fuzz/seeds/$target" ] && dirs+=("fuzz/seeds/$target")
  echo "fuzz: $target for ${seconds}s" >&2
  "build-fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="build-fuzz/$target-" "${dirs[@]}"
done
echo "fuzz: no crash in ${targets[*]}" >&2
