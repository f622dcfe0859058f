#!/usr/bin/env bash
# OTLP intake benchmark: builds the release benchmark binary, starts Debian's nginx on a loopback
# port with a temporary configuration that answers POST /v1/metrics with an empty 200 (reading
# and discarding the body), and runs the intake, protobuf decoding alone and nginx in one run
# (bench/otlp_bench.cpp). BENCH_BIN names an already built benchmark binary instead.
# Usage: bench/otlp_bench.sh [extra Google Benchmark arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-rel}
JOBS=${JOBS:-4}
NGINX=${NGINX:-/usr/sbin/nginx}
if [ -z "${BENCH_BIN:-}" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRETAN_SANITIZE=OFF \
    -DDOVRETAN_TESTS=OFF -DDOVRETAN_BENCH=ON >/dev/null
  ninja -C "$BUILD_DIR" -j "$JOBS" dovretan_otlp_bench
  BENCH_BIN="$BUILD_DIR/bench/dovretan_otlp_bench"
fi

WORK=$(mktemp -d)
NGINX_PID=
cleanup() {
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/tmp"
chmod 755 "$WORK"
cat >"$WORK/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/tmp/body;
  proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fastcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi;
  scgi_temp_path $WORK/tmp/scgi;
  keepalive_requests 1000000;
  client_max_body_size 8m;
  server {
    listen 127.0.0.1:$PORT;
    location = /v1/metrics {
      default_type application/x-protobuf;
      return 200 "";
    }
  }
}
CONF
"$NGINX" -c "$WORK/nginx.conf" -p "$WORK" &
NGINX_PID=$!
for _ in $(seq 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then break; fi
  sleep 0.1
done
NGINX_PORT=$PORT "$BENCH_BIN" "$@"
