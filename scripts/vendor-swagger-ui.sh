#!/usr/bin/env bash
# Copies the API explorer's viewer files from the npm package that the explorer test peer's
# lockfile pins (tests/peers/explorer, installed with `npm ci`) into server/third_party/.
set -euo pipefail
cd "$(dirname "$0")/.."
src=tests/peers/explorer/node_modules/swagger-ui-dist
dst=server/third_party/swagger-ui-dist
if [ ! -f "$src/package.json" ]; then
  (cd tests/peers/explorer && npm ci --no-audit --no-fund --loglevel=error)
fi
for f in swagger-ui-bundle.js swagger-ui.css LICENSE NOTICE swagger-ui-bundle.js.LICENSE.txt; do
  install -m 0644 "$src/$f" "$dst/$f"
done
echo "vendored swagger-ui-dist $(node -p "require('./$src/package.json').version") into $dst"
