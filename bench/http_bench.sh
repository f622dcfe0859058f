#!/usr/bin/env bash
# HTTP benchmark: builds the release benchmark binary, starts Debian's nginx on a loopback port
# with a temporary configuration serving a static file of the same size as the answer of
# GET /api/v1/public-config, and runs both measurements in one run (bench/http_bench.cpp).
# Usage: bench/http_bench.sh [extra Google Benchmark arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-rel}
JOBS=${JOBS:-4}
NGINX=${NGINX:-/usr/sbin/nginx}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRETAN_SANITIZE=OFF \
  -DDOVRETAN_TESTS=OFF -DDOVRETAN_BENCH=ON >/dev/null
ninja -C "$BUILD_DIR" -j "$JOBS" dovretan_http_bench

WORK=$(mktemp -d)
NGINX_PID=
cleanup() {
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/root" "$WORK/tmp"
# nginx workers drop to an unprivileged user: the files must be readable by it.
chmod 755 "$WORK" "$WORK/root"
printf '{"success":true,"data":{"authMode":"local","version":"bench"}}\n' >"$WORK/root/public-config"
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
  default_type application/json;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/root;
  }
}
CONF
"$NGINX" -c "$WORK/nginx.conf" -p "$WORK" &
NGINX_PID=$!
for _ in $(seq 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then break; fi
  sleep 0.1
done
NGINX_PORT=$PORT "$BUILD_DIR/bench/dovretan_http_bench" "$@"
