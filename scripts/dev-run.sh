#!/usr/bin/env bash
# Builds dovretan-server and runs it on the embedded store with a development configuration
# kept under .dev/ in the checkout (written by scripts/dev-config.sh on the first run: JWT and CA
# secrets, the administrator's password, data and clone paths, the agent-channel certificate
# from `cert init`). The first run prints the administrator's password and the login URL.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build-dev}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVRETAN_TESTS=OFF -DDOVRETAN_BENCH=OFF
# Large C++ compiles take up to ~1.5 GB each: size the parallelism by memory too.
MEM_GB=$(awk '/MemTotal/ {print int($2 / 1048576)}' /proc/meminfo)
JOBS=$(( MEM_GB * 2 / 3 ))
[ "$JOBS" -lt 1 ] && JOBS=1
[ "$JOBS" -gt "$(nproc)" ] && JOBS=$(nproc)
ninja -C "$BUILD_DIR" -j "$JOBS" dovretan-server
SERVER="$ROOT/$BUILD_DIR/server/cmd/server/dovretan-server"

DEV="$ROOT/.dev"
"$ROOT/scripts/dev-config.sh" "$DEV" "$SERVER"
cd "$DEV"   # the server reads ./config.yaml
exec "$SERVER"
