# Shared by the benchmark scripts that measure the server against Debian's nginx on loopback.
# Source it from the repository root after `set -euo pipefail`.
BUILD_DIR=${BUILD_DIR:-build-rel}
JOBS=${JOBS:-4}
NGINX=${NGINX:-/usr/sbin/nginx}

# bench_build TARGET: builds the release benchmark binary TARGET and prints its path.
bench_build() {
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRETAN_SANITIZE=OFF \
    -DDOVRETAN_TESTS=OFF -DDOVRETAN_BENCH=ON >/dev/null
  ninja -C "$BUILD_DIR" -j "$JOBS" "$1" >&2
  echo "$BUILD_DIR/bench/$1"
}

# A temporary directory (removed on exit, with nginx stopped) and a free loopback port.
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

# nginx_start: starts nginx on PORT with the http block's own settings read from standard input
# (after the common ones), and waits until it accepts connections.
nginx_start() {
  {
    cat <<CONF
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
CONF
    cat
    echo "}"
  } >"$WORK/nginx.conf"
  "$NGINX" -c "$WORK/nginx.conf" -p "$WORK" &
  NGINX_PID=$!
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then break; fi
    sleep 0.1
  done
}
