#!/usr/bin/env bash
# A report of tallyvane-check --report as a browser shows it: headless Chromium (Debian's
# chromium package, not a dependency of the build or the tests) renders REPORT.html to OUT.png,
# the whole page. The page fetches nothing, so Chromium runs without a network.
# Usage: scripts/report-screenshot.sh REPORT.html OUT.png [WIDTH]
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 REPORT.html OUT.png [WIDTH]" >&2
  exit 2
fi
report=$(realpath "$1")
out=$(realpath -m "$2")
width=${3:-1100}
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "$0: no chromium: apt-get install chromium" >&2
  exit 1
fi
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
# Tall enough for the whole page; root needs --no-sandbox.
"$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$profile" \
  --window-size="$width,2600" --screenshot="$out" "file://$report" >/dev/null 2>&1
test -s "$out"
echo "$out"
