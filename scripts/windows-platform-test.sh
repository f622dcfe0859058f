#!/usr/bin/env bash
# Builds the agent's Windows platform layer (agent/internal/platform/windows.cpp) and its tests
# with MinGW-w64, against GoogleTest built from Debian's sources, and runs them under Wine in a
# temporary prefix that is removed afterwards. The rest of the agent is not built for Windows
# here (no Windows gRPC, protobuf, OpenSSL or libcurl is installable).
# Usage: scripts/windows-platform-test.sh [build directory [test arguments]]
# (exit 77: the tools are missing)
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
OUT=${1:-$SRC/build-test/windows-platform}
shift || true
CXX=x86_64-w64-mingw32-g++-posix
AR=x86_64-w64-mingw32-ar
WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
GTEST=/usr/src/googletest/googletest
for tool in "$CXX" "$AR" "$WINE" "$WINESERVER" "$GTEST/src/gtest-all.cc"; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -e "$tool" ]; then
    echo "missing $tool (scripts/install-deps.sh)" >&2
    exit 77
  fi
done
mkdir -p "$OUT"
FLAGS=(-std=c++20 -O1 -g0 -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE)
if [ ! -f "$OUT/libgtest.a" ]; then
  "$CXX" "${FLAGS[@]}" -I"$GTEST/include" -I"$GTEST" -c "$GTEST/src/gtest-all.cc" \
    -o "$OUT/gtest-all.o"
  "$AR" rcs "$OUT/libgtest.a" "$OUT/gtest-all.o"
fi
"$CXX" "${FLAGS[@]}" -Wall -Wextra -Wno-missing-field-initializers -Werror -I"$SRC" \
  -I"$GTEST/include" \
  "$SRC/common/error.cpp" "$SRC/agent/internal/platform/windows.cpp" \
  "$SRC/agent/internal/platform/windows_test.cpp" "$OUT/libgtest.a" \
  -static -liphlpapi -lcrypt32 -ladvapi32 -lshell32 -o "$OUT/platform_windows_test.exe"

PREFIX=$(mktemp -d "${TMPDIR:-/tmp}/dovretan-wine.XXXXXX")
cleanup() {
  WINEPREFIX=$PREFIX "$WINESERVER" -k >/dev/null 2>&1 || true
  rm -rf "$PREFIX"
}
trap cleanup EXIT
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The prefix is made first, and everything it started has ended before the tests begin: one
# service host serves them all.
timeout 120 "$WINE" wineboot --init >/dev/null 2>&1 || true
timeout 60 "$WINESERVER" -w || true
# Wine's own processes inherit the output: a file, not a pipe, so that nothing waits on them.
status=0
timeout 300 "$WINE" "$OUT/platform_windows_test.exe" "$@" >"$OUT/test.log" 2>&1 || status=$?
tr -d '\r' <"$OUT/test.log"
exit "$status"
