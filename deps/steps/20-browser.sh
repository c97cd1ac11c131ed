#!/usr/bin/env bash
# The browser test's driver: playwright-core from npm, into
# tests/browser/node_modules (not part of the repository). The browser itself
# is Debian's chromium (deps/apt/http.txt); playwright downloads none.
# Quick when the wanted version is there already.
set -euo pipefail
: "${ROOT:?}"
DIR=$ROOT/tests/browser
want=$(node -p "require('$DIR/package.json').dependencies['playwright-core']")
have=$(node -p "try { require('$DIR/node_modules/playwright-core/package.json').version } catch (e) { '' }")
if [ "$have" = "$want" ]; then
  exit 0
fi
cd "$DIR"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --ignore-scripts --no-save "playwright-core@$want"
