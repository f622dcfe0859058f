#!/usr/bin/env bash
# HTTP benchmark: builds the release benchmark binary, starts Debian's nginx on a loopback port
# with a temporary configuration serving a static file of the same size as the answer of
# GET /api/v1/public-config, and runs both measurements in one run (bench/http_bench.cpp).
# Usage: bench/http_bench.sh [extra Google Benchmark arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/nginx_lib.sh
. bench/nginx_lib.sh
BENCH_BIN=$(bench_build dovretan_http_bench)

printf '{"success":true,"data":{"authMode":"local","version":"bench"}}\n' >"$WORK/root/public-config"
nginx_start <<CONF
  default_type application/json;
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/root;
  }
CONF
NGINX_PORT=$PORT "$BENCH_BIN" "$@"
