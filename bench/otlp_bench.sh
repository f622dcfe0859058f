#!/usr/bin/env bash
# OTLP intake benchmark: builds the release benchmark binary, starts Debian's nginx on a loopback
# port with a temporary configuration that answers POST /v1/metrics with an empty 200 (reading
# and discarding the body), and runs the intake, protobuf decoding alone and nginx in one run
# (bench/otlp_bench.cpp). BENCH_BIN names an already built benchmark binary instead.
# Usage: bench/otlp_bench.sh [extra Google Benchmark arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/nginx_lib.sh
. bench/nginx_lib.sh
BENCH_BIN=${BENCH_BIN:-$(bench_build dovretan_otlp_bench)}

nginx_start <<CONF
  client_max_body_size 8m;
  server {
    listen 127.0.0.1:$PORT;
    location = /v1/metrics {
      default_type application/x-protobuf;
      return 200 "";
    }
  }
CONF
NGINX_PORT=$PORT "$BENCH_BIN" "$@"
