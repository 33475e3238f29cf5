#!/usr/bin/env bash
# Fails when a function of the program (any folder but tests/ and benchmarks/) is longer than
# 100 lines: a reader should be able to hold one. clang-tidy's readability-function-size reads
# every source of the program in the build's compile_commands.json, and the program's own
# headers they include.
# Usage: check-function-length.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
limit=100
folders='platform|util|worker|captest|bench|probe|shrink|res|report|dialog|app|cli'

if [ ! -f "$build/compile_commands.json" ]; then
    echo "FAILED: $build/compile_commands.json is missing (configure with CMake 3.5 or later)" >&2
    exit 1
fi
mapfile -t sources < <(python3 - "$build/compile_commands.json" "$src" "$folders" <<'PY'
import json, re, sys
commands, src, folders = sys.argv[1], sys.argv[2], sys.argv[3]
ours = re.compile(re.escape(src) + "/(" + folders + ")/[^/]+$")
for path in sorted({entry["file"] for entry in json.load(open(commands))}):
    if ours.match(path):
        print(path)
PY
)
if [ "${#sources[@]}" -eq 0 ]; then
    echo "FAILED: no source of the program in $build/compile_commands.json" >&2
    exit 1
fi
if ! command -v clang-tidy >/dev/null; then
    echo "FAILED: clang-tidy is not installed (scripts/deps.sh test)" >&2
    exit 1
fi
echo "Functions longer than $limit lines in ${#sources[@]} sources and the headers they include:"
config="{Checks: '-*,readability-function-size', WarningsAsErrors: 'readability-function-size',
         CheckOptions: [{key: readability-function-size.LineThreshold, value: $limit}]}"
# Each file's findings, and any error that kept clang-tidy from reading it, are on standard
# output; its exit status is not used, as one batch's failure must not hide another's lines.
found=$(printf '%s\0' "${sources[@]}" |
    xargs -0 -n 4 -P "${JOBS:-2}" sh -c 'clang-tidy --quiet "$@" 2>/dev/null; true' clang-tidy \
        -p "$build" --config="$config" --header-filter="^$src/($folders)/" |
    grep -E "(warning|error):|note: [0-9]+ lines" | sort -u || true)
if [ -n "$found" ]; then
    echo "$found"
    echo "FAILED: cut the functions above into named steps" >&2
    exit 1
fi
echo "  none"
