#!/usr/bin/env bash
# Builds dovretan-server and runs it on the embedded store with a development configuration
# kept under .dev/ in the checkout (generated on first run: JWT and CA secrets, data and clone
# paths, the agent-channel certificate from `cert init`).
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
mkdir -p "$DEV/data" "$DEV/grpc" "$DEV/config-repo"
if [ ! -f "$DEV/config.yaml" ]; then
  umask 077
  cat > "$DEV/config.yaml" <<YAML
environment: development
port: ${PORT:-8080}
storage:
  backend: bolt
  boltPath: $DEV/data/state.db
jwt:
  secret: $(openssl rand -hex 32)
ca:
  serverSecret: $(openssl rand -hex 24)
grpc:
  port: ${GRPC_PORT:-50051}
  certFile: $DEV/grpc/server.crt
  keyFile: $DEV/grpc/server.key
  caFile: $DEV/grpc/ca.crt
git:
  workingClonePath: $DEV/config-repo/working
  productionClonePath: $DEV/config-repo/production
  autoInit: true
YAML
fi
cd "$DEV"   # the server reads ./config.yaml
if [ ! -f "$DEV/grpc/server.crt" ]; then
  "$SERVER" cert init --san dns:localhost --san ip:127.0.0.1
fi
exec "$SERVER"
