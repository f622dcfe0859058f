#include "server/internal/api/handlers/installers.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "common/agent_unit.h"
#include "server/internal/opamp/bundles.h"

namespace dovretan::api::handlers {

namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The agent installer. Values, in order: server URL, enrolment URL, download URL, gRPC address,
// the agent's systemd unit.
constexpr std::string_view kAgentInstallerTemplate = R"SH(#!/bin/sh
# Dovretan agent installer, rendered by the Dovretan server for itself.
#   curl -fsSL <server>/install.sh | sh -s -- --token <TOKEN>
set -e
umask 077

DOVRETAN_SERVER=%s
BOOTSTRAP_URL=%s
DOWNLOAD_URL=%s
GRPC_URL=%s
AGENT_UNIT=%s
MODE='agent'
ENVIRONMENT='production'
TOKEN=''
SERVER_URL="$DOVRETAN_SERVER"
INSECURE=0

if [ -t 1 ]; then
  C_INFO=$(printf '\033[36m'); C_OK=$(printf '\033[32m'); C_FAIL=$(printf '\033[31m')
  C_END=$(printf '\033[0m')
else
  C_INFO=''; C_OK=''; C_FAIL=''; C_END=''
fi
info() { printf '%%s[INFO]%%s %%s\n' "$C_INFO" "$C_END" "$*"; }
ok() { printf '%%s[OK]%%s %%s\n' "$C_OK" "$C_END" "$*"; }
fail() { printf '%%s[FAIL]%%s %%s\n' "$C_FAIL" "$C_END" "$*" >&2; exit 1; }

usage() {
  printf '%%s\n' 'Usage: install.sh --token <TOKEN> [--server <URL>] [--mode agent] [--env production] [--insecure]'
}

# 64 lowercase hexadecimal characters.
is_token() {
  case "$1" in *[!0-9a-f]*) return 1 ;; esac
  [ "${#1}" -eq 64 ]
}
# 1 to 63 letters, digits, ".", "_" or "-", beginning and ending with a letter or digit.
is_name() {
  case "$1" in '' | *[!A-Za-z0-9._-]* | [._-]* | *[._-]) return 1 ;; esac
  [ "${#1}" -le 63 ]
}

while [ "$#" -gt 0 ]; do
  case "$1" in
    --token | --server | --mode | --env)
      [ "$#" -ge 2 ] || fail "Missing value for $1"
      case "$1" in
        --token) TOKEN=$2 ;;
        --server) SERVER_URL=$2 ;;
        --mode) MODE=$2 ;;
        --env) ENVIRONMENT=$2 ;;
      esac
      shift 2
      ;;
    --insecure) INSECURE=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) fail "Unknown argument: $1" ;;
  esac
done

[ -n "$TOKEN" ] || fail 'Enrollment token required. Use --token <TOKEN>'
is_token "$TOKEN" || fail 'Enrollment token must be 64 lowercase hexadecimal characters'
is_name "$MODE" || fail "Invalid --mode: $MODE"
is_name "$ENVIRONMENT" || fail "Invalid --env: $ENVIRONMENT"

# The enrolment answer carries the client's private key: plain HTTP only when asked for.
case "$DOVRETAN_SERVER" in
  https://*) PROTO='=https' ;;
  http://*)
    [ "$INSECURE" -eq 1 ] || fail "Refusing plain HTTP to $DOVRETAN_SERVER: the enrollment answer carries the private key. Serve Dovretan over https, or pass --insecure"
    PROTO='=http,https'
    ;;
  *) fail "Unsupported server URL: $DOVRETAN_SERVER" ;;
esac

for tool in curl grep sed cut install uname; do
  command -v "$tool" >/dev/null 2>&1 || fail "Missing tool: $tool"
done

OS=$(uname -s | sed 'y/ABCDEFGHIJKLMNOPQRSTUVWXYZ/abcdefghijklmnopqrstuvwxyz/')
RAW_ARCH=$(uname -m)
case "$RAW_ARCH" in
  x86_64 | amd64) ARCH=amd64 ;;
  aarch64 | arm64) ARCH=arm64 ;;
  *) fail "Unsupported: $RAW_ARCH" ;;
esac
PLATFORM="$OS-$ARCH"

if [ "$(id -u)" -eq 0 ]; then
  IS_ROOT=1
  BIN_DIR=/usr/local/bin
  CONF_DIR=/etc/dovretan-agent
else
  IS_ROOT=0
  [ -n "$HOME" ] || fail 'HOME is not set'
  BIN_DIR="$HOME/.local/bin"
  CONF_DIR="$HOME/.dovretan-agent"
fi
[ -d "$BIN_DIR" ] || install -d -m 0755 "$BIN_DIR"
install -d -m 0700 "$CONF_DIR"
CONFIG_FILE="$CONF_DIR/config.yaml"

TMP_DIR=$(mktemp -d)
trap 'rm -rf "$TMP_DIR"' EXIT

info "Installing the Dovretan agent for $PLATFORM"

# Earlier installs, also under the legacy name.
if command -v systemctl >/dev/null 2>&1; then
  for svc in dovretan-agent pelistrand-agent; do
    if systemctl is-active --quiet "$svc" 2>/dev/null; then
      info "Stopping $svc"
      systemctl stop "$svc" || true
    fi
  done
fi
if command -v pkill >/dev/null 2>&1; then
  pkill -x dovretan-agent 2>/dev/null || true
  # Process names stop at 15 characters: the legacy name is matched on the command line.
  pkill -f '^([^ ]*/)?pelistrand-agent( |$)' 2>/dev/null || true
fi

# Enrolment: the token is exchanged for certificates and the collector id.
HOST_NAME=$(uname -n 2>/dev/null || true)
case "$HOST_NAME" in '' | *[!A-Za-z0-9._-]*) HOST_NAME=unknown ;; esac
BODY=$(printf '{"token":"%%s","managementMode":"%%s","environment":"%%s","hostname":"%%s"}' \
  "$TOKEN" "$MODE" "$ENVIRONMENT" "$HOST_NAME")
info "Enrolling with $DOVRETAN_SERVER"
STATUS=$(curl -sS --proto "$PROTO" -o "$TMP_DIR/enroll.json" -w '%%{http_code}' -X POST \
  -H 'Content-Type: application/json' --data-binary "$BODY" "$BOOTSTRAP_URL") ||
  fail "Enrollment failed: $(cat "$TMP_DIR/enroll.json" 2>/dev/null || true)"
RESPONSE=$(cat "$TMP_DIR/enroll.json")
case "$STATUS" in
  2??) ;;
  *) fail "Enrollment failed: $RESPONSE" ;;
esac

# The first text value of key $1 in the answer.
json_text() {
  printf '%%s' "$RESPONSE" | grep -o "\"$1\" *: *\"[^\"]*\"" | sed -n 1p | cut -d'"' -f4
}

COLLECTOR_ID=$(json_text collectorId)
[ -n "$COLLECTOR_ID" ] || fail 'No collectorId in response'
case "$COLLECTOR_ID" in *[!A-Za-z0-9._-]*) fail "Invalid collectorId in response: $COLLECTOR_ID" ;; esac
ok "Enrolled as collector $COLLECTOR_ID"

# PEM text of key $1 into file $2: the JSON "\n" escapes become line breaks.
write_pem() {
  pem=$(json_text "$1")
  rest=$(printf '%%s' "$pem" | sed 's/\\n//g')
  case "$rest" in '' | *[!A-Za-z0-9+/=\ -]*) fail "No usable $1 in response" ;; esac
  printf '%%b' "$pem" >"$2"
}
write_pem caCertificate "$CONF_DIR/ca.crt"
write_pem clientCertificate "$CONF_DIR/client.crt"
write_pem clientKey "$CONF_DIR/client.key"
chmod 0644 "$CONF_DIR/ca.crt" "$CONF_DIR/client.crt"
chmod 0600 "$CONF_DIR/client.key"
ok "Certificates written to $CONF_DIR"

# The program, checked against the SHA-256 sum the server publishes beside it.
sha256_of() {
  if command -v sha256sum >/dev/null 2>&1; then
    sha256sum "$1" | cut -d' ' -f1
  elif command -v shasum >/dev/null 2>&1; then
    shasum -a 256 "$1" | cut -d' ' -f1
  fi
}
info "Downloading dovretan-agent ($PLATFORM)"
curl -fsSL --proto "$PROTO" --proto-redir "$PROTO" -o "$TMP_DIR/dovretan-agent" \
  "$DOWNLOAD_URL/$PLATFORM" || fail 'Download failed'
curl -fsSL --proto "$PROTO" --proto-redir "$PROTO" -o "$TMP_DIR/dovretan-agent.sha256" \
  "$DOWNLOAD_URL/$PLATFORM.sha256" || fail 'Download failed'
EXPECTED=$(cut -d' ' -f1 <"$TMP_DIR/dovretan-agent.sha256")
ACTUAL=$(sha256_of "$TMP_DIR/dovretan-agent")
if [ -z "$ACTUAL" ] || [ "$EXPECTED" != "$ACTUAL" ]; then
  fail "Checksum mismatch for dovretan-agent (expected $EXPECTED, got ${ACTUAL:-no sha256 tool})"
fi
install -m 0755 "$TMP_DIR/dovretan-agent" "$BIN_DIR/dovretan-agent"
ok "Installed $BIN_DIR/dovretan-agent"

# The agent channel's address: the configured one, else the server's host on port 50051.
if [ -n "$GRPC_URL" ]; then
  GRPC_ADDR=$GRPC_URL
else
  host=${SERVER_URL#https://}
  host=${host#http://}
  host=${host%%%%/*}
  host=${host%%%%:*}
  GRPC_ADDR="$host:50051"
fi

yaml_quote() {
  printf "'%%s'" "$(printf '%%s' "$1" | sed "s/'/''/g")"
}
printf '%%s\n' \
  'server:' \
  "  url: $(yaml_quote "$GRPC_ADDR")" \
  'agent:' \
  "  id: $(yaml_quote "$COLLECTOR_ID")" \
  "  environment: $(yaml_quote "$ENVIRONMENT")" \
  'certificates:' \
  "  caCertPath: $(yaml_quote "$CONF_DIR/ca.crt")" \
  "  clientCertPath: $(yaml_quote "$CONF_DIR/client.crt")" \
  "  clientKeyPath: $(yaml_quote "$CONF_DIR/client.key")" >"$CONFIG_FILE"
ok "Configuration written to $CONFIG_FILE"

# Grafana Alloy beside the agent: directory mode and the experimental components.
if [ "$IS_ROOT" -eq 1 ] && [ -f /etc/default/alloy ]; then
  info 'Configuring Grafana Alloy (/etc/default/alloy)'
  if grep -q '^CONFIG_FILE=' /etc/default/alloy; then
    sed 's|^CONFIG_FILE=.*|CONFIG_FILE="/etc/alloy/"|' /etc/default/alloy >"$TMP_DIR/alloy"
  else
    cp /etc/default/alloy "$TMP_DIR/alloy"
    printf '%%s\n' 'CONFIG_FILE="/etc/alloy/"' >>"$TMP_DIR/alloy"
  fi
  if ! grep -q 'stability.level' "$TMP_DIR/alloy"; then
    if grep -q '^CUSTOM_ARGS=' "$TMP_DIR/alloy"; then
      sed 's|^CUSTOM_ARGS=.*|CUSTOM_ARGS="--stability.level=experimental"|' "$TMP_DIR/alloy" \
        >"$TMP_DIR/alloy.new"
      mv "$TMP_DIR/alloy.new" "$TMP_DIR/alloy"
    else
      printf '%%s\n' 'CUSTOM_ARGS="--stability.level=experimental"' >>"$TMP_DIR/alloy"
    fi
  fi
  cat "$TMP_DIR/alloy" >/etc/default/alloy
  if command -v systemctl >/dev/null 2>&1; then
    systemctl daemon-reload || true
    systemctl restart alloy || info 'Alloy did not restart; restart it by hand'
  fi
fi

# The service (Linux, as root).
if [ "$OS" = linux ] && [ "$IS_ROOT" -eq 1 ]; then
  command -v systemctl >/dev/null 2>&1 || fail 'systemctl not found: cannot install the service'
  if [ -f /etc/systemd/system/pelistrand-agent.service ]; then
    info 'Removing the legacy pelistrand-agent service'
    systemctl disable pelistrand-agent >/dev/null 2>&1 || true
    rm -f /etc/systemd/system/pelistrand-agent.service
  fi
  printf '%%s' "$AGENT_UNIT" >/etc/systemd/system/dovretan-agent.service
  chmod 0644 /etc/systemd/system/dovretan-agent.service
  systemctl daemon-reload
  systemctl enable dovretan-agent
  systemctl start dovretan-agent
  ok 'Service dovretan-agent enabled and started'
fi

ok 'Dovretan agent installed'
info "Collector id: $COLLECTOR_ID"
info "Configuration: $CONFIG_FILE"
if [ "$OS" = linux ]; then
  info 'Follow its log with: journalctl -u dovretan-agent -f'
fi
)SH";

// The OpAMP installer. Values, in order: server URL, the OpAMP endpoint in WebSocket form and
// in HTTP form, the default collector and supervisor versions, the server URL (usage text),
// the supervisor configuration template, the supervisor's systemd unit.
constexpr std::string_view kOpAMPInstallerTemplate = R"SH(#!/bin/sh
# OpAMP-managed OpenTelemetry collector installer, rendered by the Dovretan server for itself.
#   curl -fsSL <server>/install-opamp.sh | sudo sh -s -- --token <TOKEN>
set -e
umask 077

DOVRETAN_SERVER=%s
OPAMP_WS_ENDPOINT=%s
OPAMP_HTTP_ENDPOINT=%s
OTELCOL_VERSION=%s
SUPERVISOR_VERSION=%s
DEFAULT_SERVER=%s
SUPERVISOR_TEMPLATE=%s
SUPERVISOR_UNIT=%s
ENVIRONMENT='production'
TRANSPORT='ws'
TOKEN=''
OPAMP_ENDPOINT_OVERRIDE=''
SERVER_GIVEN=0
INSECURE=0
UPSTREAM_BASE=${OTEL_RELEASES_URL:-https://github.com/open-telemetry/opentelemetry-collector-releases/releases/download}
CONFIG_FILE=/etc/otelcol-supervisor/supervisor.yaml
DATA_DIR=/var/lib/otelcol-supervisor

if [ -t 1 ]; then
  C_INFO=$(printf '\033[36m'); C_OK=$(printf '\033[32m'); C_FAIL=$(printf '\033[31m')
  C_END=$(printf '\033[0m')
else
  C_INFO=''; C_OK=''; C_FAIL=''; C_END=''
fi
info() { printf '%%s[INFO]%%s %%s\n' "$C_INFO" "$C_END" "$*"; }
ok() { printf '%%s[OK]%%s %%s\n' "$C_OK" "$C_END" "$*"; }
fail() { printf '%%s[FAIL]%%s %%s\n' "$C_FAIL" "$C_END" "$*" >&2; exit 1; }

usage() {
  printf '%%s\n' \
    'Usage: install-opamp.sh --token <TOKEN> [options]' \
    '' \
    '  --token <TOKEN>              enrollment token (required)' \
    "  --server <URL>               Dovretan server (default: $DEFAULT_SERVER)" \
    "  --opamp <ENDPOINT>           OpAMP endpoint (default: $OPAMP_WS_ENDPOINT, or $OPAMP_HTTP_ENDPOINT with --transport http)" \
    '  --transport <ws|http>        OpAMP transport (default: ws)' \
    '  --env <ENVIRONMENT>          environment (default: production)' \
    "  --otelcol-version <VER>      otelcol-contrib version (default: $OTELCOL_VERSION)" \
    "  --supervisor-version <VER>   opampsupervisor version (default: $SUPERVISOR_VERSION)" \
    '  --insecure                   allow a plain http:// server and ws:// or http:// endpoint' \
    '  -h, --help                   this text'
}

is_token() {
  case "$1" in *[!0-9a-f]*) return 1 ;; esac
  [ "${#1}" -eq 64 ]
}
is_name() {
  case "$1" in '' | *[!A-Za-z0-9._-]* | [._-]* | *[._-]) return 1 ;; esac
  [ "${#1}" -le 63 ]
}
is_version() {
  case "$1" in '' | *[!0-9A-Za-z.+-]* | [.+-]*) return 1 ;; esac
  [ "${#1}" -le 64 ]
}
# A URL of the given schemes made only of characters that need no quoting in YAML or a URL.
is_url() {
  case "$1" in *[!A-Za-z0-9._~:/?#@%%+=,\&\[\]-]*) return 1 ;; esac
  case "$1" in wss://?* | ws://?* | https://?* | http://?*) return 0 ;; esac
  return 1
}

while [ "$#" -gt 0 ]; do
  case "$1" in
    --token | --server | --opamp | --transport | --env | --otelcol-version | --supervisor-version)
      [ "$#" -ge 2 ] || fail "Missing value for $1"
      case "$1" in
        --token) TOKEN=$2 ;;
        --server) DOVRETAN_SERVER=$2; SERVER_GIVEN=1 ;;
        --opamp) OPAMP_ENDPOINT_OVERRIDE=$2 ;;
        --transport) TRANSPORT=$2 ;;
        --env) ENVIRONMENT=$2 ;;
        --otelcol-version) OTELCOL_VERSION=$2 ;;
        --supervisor-version) SUPERVISOR_VERSION=$2 ;;
      esac
      shift 2
      ;;
    --insecure) INSECURE=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) fail "Unknown argument: $1" ;;
  esac
done

is_url "$DOVRETAN_SERVER" || fail "Invalid --server: $DOVRETAN_SERVER"
if [ "$SERVER_GIVEN" -eq 1 ]; then
  base=$DOVRETAN_SERVER
  OPAMP_WS_ENDPOINT=$(printf '%%s' "$base" | sed 's|^http://|ws://|; s|^https://|wss://|')/v1/opamp
  while [ "${base%%/}" != "$base" ]; do base=${base%%/}; done
  OPAMP_HTTP_ENDPOINT="$base/v1/opamp"
fi
if [ -n "$OPAMP_ENDPOINT_OVERRIDE" ]; then
  OPAMP_WS_ENDPOINT=$OPAMP_ENDPOINT_OVERRIDE
  OPAMP_HTTP_ENDPOINT=$OPAMP_ENDPOINT_OVERRIDE
fi
case "$TRANSPORT" in
  ws) OPAMP_ENDPOINT=$OPAMP_WS_ENDPOINT ;;
  http) OPAMP_ENDPOINT=$OPAMP_HTTP_ENDPOINT ;;
  *) fail "Unknown --transport: $TRANSPORT (must be 'ws' or 'http')" ;;
esac
is_url "$OPAMP_ENDPOINT" || fail "Invalid OpAMP endpoint: $OPAMP_ENDPOINT"

[ -n "$TOKEN" ] || fail 'Enrollment token required. Use --token <TOKEN>'
is_token "$TOKEN" || fail 'Enrollment token must be 64 lowercase hexadecimal characters'
is_name "$ENVIRONMENT" || fail "Invalid --env: $ENVIRONMENT"
is_version "$OTELCOL_VERSION" || fail "Invalid --otelcol-version: $OTELCOL_VERSION"
is_version "$SUPERVISOR_VERSION" || fail "Invalid --supervisor-version: $SUPERVISOR_VERSION"
[ "$(id -u)" -eq 0 ] || fail 'Must run as root (systemd service requires it)'

# The token travels to the OpAMP endpoint: plain transports only when asked for.
case "$DOVRETAN_SERVER" in
  https://*) MIRROR_PROTO='=https' ;;
  *)
    [ "$INSECURE" -eq 1 ] || fail "Refusing plain HTTP to $DOVRETAN_SERVER: serve Dovretan over https, or pass --insecure"
    MIRROR_PROTO='=http,https'
    ;;
esac
case "$OPAMP_ENDPOINT" in
  wss://* | https://*) ;;
  *) [ "$INSECURE" -eq 1 ] || fail "Refusing the unencrypted OpAMP endpoint $OPAMP_ENDPOINT: use wss:// or https://, or pass --insecure" ;;
esac

for tool in curl grep sed cut tar install uname; do
  command -v "$tool" >/dev/null 2>&1 || fail "Missing tool: $tool"
done

RAW_ARCH=$(uname -m)
case "$RAW_ARCH" in
  x86_64 | amd64) ARCH=amd64 ;;
  aarch64 | arm64) ARCH=arm64 ;;
  *) fail "Unsupported architecture: $RAW_ARCH" ;;
esac
OS=$(uname -s | sed 'y/ABCDEFGHIJKLMNOPQRSTUVWXYZ/abcdefghijklmnopqrstuvwxyz/')
[ "$OS" = linux ] || fail "Only linux is supported in this installer (got $OS)"
command -v systemctl >/dev/null 2>&1 || fail 'systemctl not found: cannot install the service'

[ -d /usr/local/bin ] || install -d -m 0755 /usr/local/bin
install -d -m 0755 /etc/otelcol-supervisor
install -d -m 0750 "$DATA_DIR"

TMP_DIR=$(mktemp -d)
trap 'rm -rf "$TMP_DIR"' EXIT

for unit in opamp-supervisor otelcol-contrib; do
  if systemctl is-active --quiet "$unit" 2>/dev/null; then
    info "Stopping $unit"
    systemctl stop "$unit" || true
  fi
done

sha256_of() {
  if command -v sha256sum >/dev/null 2>&1; then
    sha256sum "$1" | cut -d' ' -f1
  elif command -v shasum >/dev/null 2>&1; then
    shasum -a 256 "$1" | cut -d' ' -f1
  fi
}
# True when file $1 has the SHA-256 sum $2.
sum_matches() {
  [ -n "$2" ] && [ "$(sha256_of "$1")" = "$2" ]
}
# The mirror's sum address: ".sha256" after the path, before any query.
sum_url() {
  case "$1" in
    *\?*) printf '%%s.sha256?%%s' "${1%%%%\?*}" "${1#*\?}" ;;
    *) printf '%%s.sha256' "$1" ;;
  esac
}

# fetch LABEL MIRROR_URL RELEASE_URL ASSET CHECKSUMS OUT: the mirror first (its SHA-256 sum
# served beside it), else the upstream release, checked against the release's checksums file.
fetch() {
  label=$1 mirror=$2 release=$3 asset=$4 sums=$5 out=$6
  rm -f "$out" "$out.sha256" "$TMP_DIR/checksums.txt"
  if curl -fsSL --proto "$MIRROR_PROTO" --proto-redir "$MIRROR_PROTO" -o "$out" "$mirror" \
    2>/dev/null && [ -s "$out" ]; then
    if curl -fsSL --proto "$MIRROR_PROTO" --proto-redir "$MIRROR_PROTO" -o "$out.sha256" \
      "$(sum_url "$mirror")" 2>/dev/null &&
      sum_matches "$out" "$(cut -d' ' -f1 <"$out.sha256")"; then
      ok "$label from the Dovretan mirror"
      return 0
    fi
    info "$label from the mirror does not match its SHA-256 sum"
  fi
  info "$label not in mirror, falling back to upstream OTel release"
  rm -f "$out"
  if curl -fsSL --proto '=https' --proto-redir '=https' -o "$out" "$release/$asset" &&
    curl -fsSL --proto '=https' --proto-redir '=https' -o "$TMP_DIR/checksums.txt" \
      "$release/$sums"; then
    expected=''
    while read -r sum name || [ -n "$sum" ]; do
      if [ "${name#\*}" = "$asset" ]; then expected=$sum; fi
    done <"$TMP_DIR/checksums.txt"
    if sum_matches "$out" "$expected"; then
      ok "$label from the upstream release"
      return 0
    fi
    info "$label from the upstream release does not match the release's checksums"
  fi
  fail "Download failed (mirror + upstream): $label"
}

server_base=$DOVRETAN_SERVER
while [ "${server_base%%/}" != "$server_base" ]; do server_base=${server_base%%/}; done
MIRROR="$server_base/api/v1/downloads/opamp-binaries"

info "Downloading otelcol-contrib $OTELCOL_VERSION (linux-$ARCH)"
fetch otelcol-contrib "${OTELCOL_URL:-$MIRROR/otelcol-contrib/linux-$ARCH?v=$OTELCOL_VERSION}" \
  "$UPSTREAM_BASE/v$OTELCOL_VERSION" "otelcol-contrib_${OTELCOL_VERSION}_linux_$ARCH.tar.gz" \
  opentelemetry-collector-releases_otelcol-contrib_checksums.txt "$TMP_DIR/otelcol-contrib.tar.gz"
mkdir "$TMP_DIR/otelcol"
if tar -xzf "$TMP_DIR/otelcol-contrib.tar.gz" -C "$TMP_DIR/otelcol" otelcol-contrib 2>/dev/null; then
  COLLECTOR_BIN="$TMP_DIR/otelcol/otelcol-contrib"
else
  COLLECTOR_BIN="$TMP_DIR/otelcol-contrib.tar.gz"
fi
[ -s "$COLLECTOR_BIN" ] || fail 'otelcol-contrib not found in archive'
install -m 0755 "$COLLECTOR_BIN" /usr/local/bin/otelcol-contrib
ok 'Installed /usr/local/bin/otelcol-contrib'

info "Downloading opampsupervisor $SUPERVISOR_VERSION (linux-$ARCH)"
fetch opampsupervisor \
  "${SUPERVISOR_URL:-$MIRROR/opampsupervisor/linux-$ARCH?v=$SUPERVISOR_VERSION}" \
  "$UPSTREAM_BASE/cmd%%2Fopampsupervisor%%2Fv$SUPERVISOR_VERSION" \
  "opampsupervisor_${SUPERVISOR_VERSION}_linux_$ARCH" \
  opentelemetry-collector-releases_opampsupervisor_checksums.txt "$TMP_DIR/opampsupervisor"
install -m 0755 "$TMP_DIR/opampsupervisor" /usr/local/bin/opampsupervisor
ok 'Installed /usr/local/bin/opampsupervisor'

# The configuration holds the enrollment token: readable by root only.
# shellcheck disable=SC2059 # the format is the server's template, with three %%s places
printf "$SUPERVISOR_TEMPLATE" "$OPAMP_ENDPOINT" "$TOKEN" "$ENVIRONMENT" >"$CONFIG_FILE"
chmod 0600 "$CONFIG_FILE"
ok "Configuration written to $CONFIG_FILE"

printf '%%s' "$SUPERVISOR_UNIT" >/etc/systemd/system/opamp-supervisor.service
chmod 0644 /etc/systemd/system/opamp-supervisor.service

if [ -f /etc/systemd/system/otelcol-contrib.service ]; then
  info 'Removing the legacy otelcol-contrib service'
  systemctl disable otelcol-contrib >/dev/null 2>&1 || true
  rm -f /etc/systemd/system/otelcol-contrib.service
fi
if [ -f /etc/otelcol-contrib/config.yaml ]; then
  info 'Removing the legacy /etc/otelcol-contrib/config.yaml'
  rm -f /etc/otelcol-contrib/config.yaml
  rmdir /etc/otelcol-contrib 2>/dev/null || true
fi

systemctl daemon-reload
systemctl enable opamp-supervisor
systemctl start opamp-supervisor

ok 'OpAMP supervisor installed and started'
info "Endpoint: $OPAMP_ENDPOINT ($TRANSPORT)"
info "Configuration: $CONFIG_FILE"
info "Data directory: $DATA_DIR"
info 'Follow its log with: journalctl -u opamp-supervisor -f'
info 'The collector should show up in the Dovretan UI within a few seconds, with a "registered" event on its detail page.'
)SH";

// The supervisor configuration. Values, in order: endpoint, token, environment (each already
// fit for a YAML double-quoted scalar). No "%" or "\" besides the places: the OpAMP installer
// uses it as a printf format.
constexpr std::string_view kSupervisorConfigTemplate =
    R"YAML(# OpAMP supervisor configuration for a Dovretan-managed otelcol-contrib.
server:
  endpoint: "%s"
  headers:
    # The enrollment token; the server consumes it when the collector first connects.
    Authorization: "Bearer %s"

# The server pushes the collector's configuration; the supervisor reports the effective
# configuration, health, the remote configuration's status and the collector's own metrics.
capabilities:
  accepts_remote_config: true
  reports_effective_config: true
  reports_health: true
  reports_remote_config: true
  reports_own_metrics: true

agent:
  # The collector the supervisor runs.
  executable: /usr/local/bin/otelcol-contrib
  # Longer than the supervisor's 3-second default, for slow first starts.
  bootstrap_timeout: 30s
  description:
    non_identifying_attributes:
      dovretan.environment: "%s"

storage:
  directory: /var/lib/otelcol-supervisor
)YAML";

}  // namespace

const std::string_view kSupervisorServiceUnit =
    "[Unit]\n"
    "Description=OpenTelemetry OpAMP Supervisor (Dovretan-managed otelcol-contrib)\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/usr/local/bin/opampsupervisor --config /etc/otelcol-supervisor/supervisor.yaml\n"
    "Restart=always\n"
    "RestartSec=5\n"
    "StateDirectory=otelcol-supervisor\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

std::string RenderPrintf(std::string_view tmpl, const std::vector<std::string>& values) {
  std::string out;
  out.reserve(tmpl.size() + 256);
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '%') {
      out += tmpl[i];
      continue;
    }
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
      out += '%';
    } else if (i + 1 < tmpl.size() && tmpl[i + 1] == 's') {
      if (next >= values.size()) throw std::logic_error("template has more places than values");
      out += values[next++];
    } else {
      throw std::logic_error("template holds a lone %");
    }
    ++i;
  }
  if (next != values.size()) throw std::logic_error("template has fewer places than values");
  return out;
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string YAMLDoubleQuoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

bool ValidHostPort(std::string_view text) {
  std::string_view host = text;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return false;
    }
    if (host.empty() || host.size() > 253) return false;
    size_t label = 0;
    for (char c : host) {
      if (c == '.') {
        if (label == 0) return false;
        label = 0;
        continue;
      }
      if (!(IsAlnum(c) || c == '-' || c == '_')) return false;
      if (++label > 63) return false;
    }
    if (label == 0) return false;
  }
  if (!port.empty()) {
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  return true;
}

bool ValidEnrollmentToken(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidReleaseVersion(std::string_view text) {
  if (text.empty() || text.size() > 64 || !IsAlnum(text.front())) return false;
  for (char c : text) {
    if (!(IsAlnum(c) || c == '.' || c == '+' || c == '-')) return false;
  }
  return true;
}

bool ValidEnvironment(std::string_view text) {
  if (text.empty() || text.size() > 63 || !IsAlnum(text.front()) || !IsAlnum(text.back())) {
    return false;
  }
  for (char c : text) {
    if (!(IsAlnum(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

namespace {
std::string ReplaceFirst(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}
}  // namespace

std::string OpAMPWebSocketEndpoint(std::string_view server_url) {
  std::string url = ReplaceFirst(std::string(server_url), "http://", "ws://");
  url = ReplaceFirst(std::move(url), "https://", "wss://");
  return url + "/v1/opamp";
}

std::string OpAMPHTTPEndpoint(std::string_view server_url) {
  std::string url(server_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/v1/opamp";
}

std::string RenderSupervisorConfig(std::string_view endpoint, std::string_view token,
                                   std::string_view environment) {
  return RenderPrintf(
      kSupervisorConfigTemplate,
      {YAMLDoubleQuoted(endpoint), YAMLDoubleQuoted(token), YAMLDoubleQuoted(environment)});
}

std::string RenderAgentInstaller(std::string_view server_url, std::string_view grpc_url) {
  const std::string server(server_url);
  return RenderPrintf(kAgentInstallerTemplate,
                      {ShellQuote(server), ShellQuote(server + "/api/v1/bootstrap"),
                       ShellQuote(server + "/api/v1/downloads/agent"), ShellQuote(grpc_url),
                       ShellQuote(AgentServiceUnit("/usr/local/bin/dovretan-agent",
                                                   "/etc/dovretan-agent/config.yaml"))});
}

std::string RenderOpAMPInstaller(std::string_view server_url) {
  const opamp::SupportedBundle& bundle = opamp::DefaultBundle();
  return RenderPrintf(kOpAMPInstallerTemplate,
                      {ShellQuote(server_url), ShellQuote(OpAMPWebSocketEndpoint(server_url)),
                       ShellQuote(OpAMPHTTPEndpoint(server_url)), ShellQuote(bundle.otelcolVersion),
                       ShellQuote(bundle.supervisorVersion), ShellQuote(server_url),
                       ShellQuote(kSupervisorConfigTemplate), ShellQuote(kSupervisorServiceUnit)});
}

}  // namespace dovretan::api::handlers
