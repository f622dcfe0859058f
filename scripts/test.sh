#!/usr/bin/env bash
# Builds everything with AddressSanitizer + UndefinedBehaviorSanitizer and runs every test
# through CTest. Usage: scripts/test.sh [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-test}
# Sanitized C++ compiles take up to ~1.5 GB each: size the parallelism by memory too.
# JOBS may be set by the caller (several builds sharing one machine).
MEM_GB=$(awk '/MemTotal/ {print int($2 / 1048576)}' /proc/meminfo)
JOBS=${JOBS:-$(( MEM_GB * 2 / 3 ))}
[ "$JOBS" -lt 1 ] && JOBS=1
[ "$JOBS" -gt "$(nproc)" ] && JOBS=$(nproc)
# Every C++ file as .clang-format makes it.
./scripts/check-format.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDOVRETAN_SANITIZE=ON -DDOVRETAN_STRICT=ON -DDOVRETAN_TESTS=ON -DDOVRETAN_BENCH=ON
ninja -C "$BUILD_DIR" -j "$JOBS"
# The npm test peers under tests/peers/, exactly as their lockfiles say.
for peer in tests/peers/ tests/peers/*/; do
  if [ -f "$peer/package-lock.json" ]; then
    (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD_DIR" -j "$(nproc)" --output-on-failure --timeout 600 "$@"
