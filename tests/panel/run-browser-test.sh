#!/usr/bin/env bash
# The panel in a real browser: Debian's chromium, headless, driven through
# its DevTools protocol by puppeteer-core (installed once from npm into the
# cache, as package-lock.json pins it), against setoutputs-serve built with
# the hidapi stand-in.
#
# Usage: tests/panel/run-browser-test.sh SERVE_STAND_IN SETOUTPUTS_SEND ARTEFACT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/common.sh"
ensure_packages chromium
command -v node > /dev/null || ensure_packages nodejs npm

lock_hash=$(sha256sum "$here/package-lock.json" | cut -c1-16)
modules=$SETOUTPUTS_CACHE/panel-test-$lock_hash
if [ ! -d "$modules/node_modules/puppeteer-core" ]; then
    rm -rf "$modules"
    mkdir -p "$modules"
    cp "$here/package.json" "$here/package-lock.json" "$modules/"
    (cd "$modules" && npm ci --no-audit --no-fund --ignore-scripts > /dev/null)
fi
cp "$here/panel_browser_test.mjs" "$modules/"
mkdir -p "$3"
exec node "$modules/panel_browser_test.mjs" "$1" "$2" "$3"
