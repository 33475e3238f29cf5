#!/usr/bin/env bash
# The window's map view in each shape of drive (wrap, drop, flip, good, early stop), in GTK's
# light and dark Adwaita and at 100 % and 200 % scale, captured under Xvfb into OUT_DIR for
# people to look at. Builds the runview_shots tool of BUILD (default build).
# Usage: scripts/view-screenshots.sh OUT_DIR [BUILD]
set -euo pipefail
out=${1:?usage: $0 OUT_DIR [BUILD]}
build=${2:-build}
cmake --build "$build" --target runview_shots -j 2 >/dev/null
mkdir -p "$out"
for theme in Adwaita Adwaita:dark; do
  for scale in 1 2; do
    for shape in wrap drop flip good early; do
      name="$out/view-$shape-${theme/:/-}-${scale}x.png"
      GTK_THEME=$theme GDK_SCALE=$scale xvfb-run -a -s "-screen 0 2200x1800x24" \
        "$build/tests/gui/runview_shots" "$shape" "$name"
      echo "$name"
    done
  done
done
