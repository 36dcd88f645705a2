#!/usr/bin/env bash
# Installs the JavaScript packages that specview/web/package-lock.json pins (puppeteer-core
# for the browser test, uPlot to compare with the copy built into specview) into DEST, once
# for each version of the lock file; then checks that specview/web/vendor holds exactly the
# files of the pinned uPlot.   npm-ci.sh WEB_FOLDER DEST
set -euo pipefail
web=$1
dest=$2
command -v npm >/dev/null || { echo "npm is not installed: scripts/setup-test installs it" >&2; exit 1; }
mkdir -p "$dest"
if ! cmp -s "$web/package-lock.json" "$dest/package-lock.json" || [ ! -d "$dest/node_modules" ]; then
  cp "$web/package.json" "$web/package-lock.json" "$dest/"
  (cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --prefer-offline)
fi
for f in dist/uPlot.iife.min.js:uPlot.iife.min.js dist/uPlot.min.css:uPlot.min.css LICENSE:uPlot.LICENSE; do
  cmp "$dest/node_modules/uplot/${f%%:*}" "$web/vendor/${f##*:}" ||
    { echo "specview/web/vendor/${f##*:} is not the file of the uPlot the lock pins: run specview/web/update-vendor" >&2; exit 1; }
done
echo "npm-ci: packages of the lock file in $dest; vendor/ matches them"
