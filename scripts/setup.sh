#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and
# benchmark, and the test-only npm client. Installs nothing when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev zlib1g-dev
  libnghttp2-dev nghttp2-client
  protobuf-compiler libprotobuf-dev python3-protobuf python3-grpcio python3-hpack
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The JavaScript gRPC client used by the interoperation tests.
if [ -f tests/interop/package.json ] && [ ! -d tests/interop/node_modules/@grpc/grpc-js ]; then
  echo "setup: installing the npm test client" >&2
  (cd tests/interop && npm install --no-audit --no-fund --loglevel=error >/dev/null)
fi
