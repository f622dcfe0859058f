#!/usr/bin/env bash
# The configuration step of dev-run.sh: writes DEV_DIR/config.yaml on the first run (generated
# JWT and CA secrets, the seeded administrator's password, data and clone paths below DEV_DIR)
# and runs `cert init` for the agent channel when its certificate is missing. On the first run
# it prints how to log in; later runs print where the password is kept.
#
#   scripts/dev-config.sh DEV_DIR SERVER_BINARY      (PORT and GRPC_PORT choose the ports)
set -euo pipefail
DEV=${1:?usage: dev-config.sh DEV_DIR SERVER_BINARY}
SERVER=${2:?usage: dev-config.sh DEV_DIR SERVER_BINARY}
mkdir -p "$DEV/data" "$DEV/grpc" "$DEV/config-repo"
DEV=$(cd "$DEV" && pwd)
CONFIG="$DEV/config.yaml"
FIRST_RUN=false
OLD_STORE=false
if [ ! -f "$CONFIG" ]; then
  FIRST_RUN=true
  [ -f "$DEV/data/state.db" ] && OLD_STORE=true
  PORT=${PORT:-8080}
  ADMIN_PASSWORD=$(openssl rand -hex 12)
  (
    umask 077
    cat > "$CONFIG" <<YAML
environment: development
port: $PORT
externalUrl: http://localhost:$PORT
storage:
  backend: bolt
  boltPath: $DEV/data/state.db
jwt:
  secret: $(openssl rand -hex 32)
ca:
  serverSecret: $(openssl rand -hex 24)
auth:
  local:
    adminPassword: "$ADMIN_PASSWORD"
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
  )
fi
if [ ! -f "$DEV/grpc/server.crt" ]; then
  (cd "$DEV" && "$SERVER" cert init --san dns:localhost --san ip:127.0.0.1)
fi

PORT=$(sed -n 's/^port: *//p' "$CONFIG")
LOGIN_URL="http://localhost:$PORT/api/v1/auth/login"
if $FIRST_RUN; then
  if $OLD_STORE; then
    echo "Note: $DEV/data/state.db already exists; its administrator keeps its old password." >&2
  fi
  cat <<TEXT
Dovretan development server, first run:
  Log in as "admin" with the password: $ADMIN_PASSWORD
  Login URL: $LOGIN_URL
  For example: curl -s $LOGIN_URL -H 'Content-Type: application/json' -d '{"email":"admin","password":"$ADMIN_PASSWORD"}'
  The password is kept as auth.local.adminPassword in $CONFIG.
TEXT
elif grep -q '^    adminPassword:' "$CONFIG"; then
  echo "Log in as \"admin\" at $LOGIN_URL; the password is auth.local.adminPassword in $CONFIG."
else
  echo "Log in as \"admin\" at $LOGIN_URL; to set its password, run from $DEV while the server runs:"
  echo "  $SERVER reset-password --email admin"
fi
