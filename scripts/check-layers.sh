#!/usr/bin/env bash
# Prints which folder includes which (from the `#include "folder/..."` lines of the sources) and
# fails when a folder includes one of a higher layer, when folders include each other (directly
# or round a circle), or when a folder that includes others has no layer here.
# Usage: check-layers.sh [SOURCE_DIR] (default: the tree this script is in).
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# Bottom-up; folders of one line are side by side. Tests and benchmarks may include anything.
layers=(
    "platform"
    "util"
    "worker"
    "captest bench"
    "probe"
    "shrink"
    "res"
    "report"
    "dialog"
    "app cli"
)
declare -A rank
for i in "${!layers[@]}"; do
    for folder in ${layers[i]}; do rank[$folder]=$i; done
done
for folder in tests benchmarks; do rank[$folder]=${#layers[@]}; done

# "from to" per include of another folder of the tree; build trees and the like have no
# CMakeLists.txt of their own and are not read.
edges=$(
    for dir in */; do
        from=${dir%/}
        [ -f "$from/CMakeLists.txt" ] || continue
        grep -rhoE --include='*.[ch]' --include='*.cpp' --include='*.in' \
            '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$from" |
            sed -E 's#.*"([^/]+)/$#\1#' |
            while read -r to; do
                if [ "$to" != "$from" ] && [ -f "$to/CMakeLists.txt" ]; then
                    echo "$from $to"
                fi
            done
    done | sort -u
)

bad=0
echo "Folder includes (layer: folder -> folders it includes):"
for from in $(cut -d' ' -f1 <<<"$edges" | sort -u); do
    targets=$(awk -v f="$from" '$1 == f { printf " %s", $2 }' <<<"$edges")
    echo "  ${rank[$from]:-?}: $from ->$targets"
    if [ -z "${rank[$from]:-}" ]; then
        echo "FAILED: $from includes other folders but has no layer in $0" >&2
        bad=1
        continue
    fi
    for to in $targets; do
        if [ -n "${rank[$to]:-}" ] && [ "${rank[$to]}" -gt "${rank[$from]}" ]; then
            echo "FAILED: $from (layer ${rank[$from]}) includes $to (layer ${rank[$to]})" >&2
            bad=1
        fi
    done
done

# tsort names the folders of every circle it finds.
if ! loops=$(tsort <<<"$edges" 2>&1 >/dev/null) || [ -n "$loops" ]; then
    echo "FAILED: folders include each other:" >&2
    echo "$loops" >&2
    bad=1
fi
[ "$bad" -eq 0 ] && echo "No circle, no include into a higher layer."
exit "$bad"
