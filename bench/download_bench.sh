#!/usr/bin/env bash
# Download benchmark: builds the release benchmark binary, writes a 64 MiB file, starts Debian's
# nginx on a loopback port serving it (sendfile on, as nginx ships), and runs both measurements
# in one run (bench/download_bench.cpp), the server's agent-program route reading the same file.
# Usage: bench/download_bench.sh [extra Google Benchmark arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/nginx_lib.sh
. bench/nginx_lib.sh
BENCH_BINARY=${BENCH_BINARY:-$(bench_build dovretan_download_bench)}

head -c $((64 << 20)) /dev/zero | tr '\0' 'x' >"$WORK/root/pelistrand-agent-linux-amd64"
chmod 644 "$WORK/root/pelistrand-agent-linux-amd64"
nginx_start <<CONF
  sendfile on;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/root;
  }
CONF
NGINX_PORT=$PORT NGINX_ROOT="$WORK/root" "$BENCH_BINARY" "$@"
