#!/usr/bin/env bash
# Installs every Debian 12 package the build and the tests need. Safe to run again.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential g++ cmake ninja-build pkg-config git ca-certificates openssl \
  libboost1.81-dev libboost-url1.81-dev \
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler \
  liblmdb-dev lmdb-utils libgit2-dev libyaml-cpp-dev nlohmann-json3-dev \
  libcurl4-openssl-dev libssl-dev libcrypt-dev libre2-dev libicu-dev \
  libmongoc-dev libbson-dev libcli11-dev zlib1g-dev \
  libjemalloc-dev libgtest-dev libgmock-dev libbenchmark-dev clang-format
# Node.js and npm run the npm test peers under tests/peers/ (a newer installation is kept), and
# nginx is the reference server of the HTTP benchmark (bench/http_bench.sh).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi
$SUDO apt-get install -y --no-install-recommends nginx-light
# iproute2 ("ip") sets up the network namespace of the webhook tests (tests/e2e/webhook_netns_*).
$SUDO apt-get install -y --no-install-recommends iproute2
# The installer tests (tests/e2e/installers_e2e_test.cpp) lint the rendered scripts with
# shellcheck, run them under dash in namespaces made with unshare (util-linux, with setpriv for
# the unprivileged run and procps for their pkill) and check the units with systemd-analyze.
$SUDO apt-get install -y --no-install-recommends shellcheck dash util-linux procps systemd tar
# The agent's Windows platform layer is built with MinGW-w64 and its tests run under Wine
# (scripts/windows-platform-test.sh; GoogleTest comes from the sources of libgtest-dev).
$SUDO apt-get install -y --no-install-recommends g++-mingw-w64-x86-64-posix wine64
# Headless Chromium opens the API explorer page in its end-to-end test (tests/peers/explorer).
$SUDO apt-get install -y --no-install-recommends chromium
