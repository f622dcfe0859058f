#!/usr/bin/env bash
# Download benchmark: builds the release benchmark binary, writes a 64 MiB file, starts Debian's
# nginx on a loopback port serving it (sendfile on, as nginx ships), and runs both measurements
# in one run (bench/download_bench.cpp), the server's agent-program route reading the same file.
# Usage: bench/download_bench.sh [extra Google Benchmark arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-rel}
JOBS=${JOBS:-4}
NGINX=${NGINX:-/usr/sbin/nginx}
if [ -z "${BENCH_BINARY:-}" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRETAN_SANITIZE=OFF \
    -DDOVRETAN_TESTS=OFF -DDOVRETAN_BENCH=ON >/dev/null
  ninja -C "$BUILD_DIR" -j "$JOBS" dovretan_download_bench
  BENCH_BINARY="$BUILD_DIR/bench/dovretan_download_bench"
fi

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
head -c $((64 << 20)) /dev/zero | tr '\0' 'x' >"$WORK/root/pelistrand-agent-linux-amd64"
chmod 644 "$WORK/root/pelistrand-agent-linux-amd64"
cat >"$WORK/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/tmp/body;
  proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fastcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi;
  scgi_temp_path $WORK/tmp/scgi;
  default_type application/octet-stream;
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
NGINX_PORT=$PORT NGINX_ROOT="$WORK/root" "$BENCH_BINARY" "$@"
