#!/usr/bin/env bash
# tallyvane-check.exe under Wine takes a path outside every ANSI code page (Latin, Greek and
# Japanese letters at once) whole: the folder is found, and the answer names it as given.
# Usage: non_ascii_argument_test.sh WINE-RUN PREFIX tallyvane-check.exe
set -euo pipefail

wine_run=$1
prefix=$2
program=$3

work=$(mktemp -d /tmp/tv_argument.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

folder=$work/Jürgen-Ωμέγα-日本
mkdir "$folder"
# Wine's Z: is the Linux root.
argument="Z:${folder//\//\\}"

status=0
"$wine_run" "$prefix" "$program" --no-replug "$argument" >"$work/out" 2>"$work/err" || status=$?
cat "$work/out" "$work/err"
[ "$status" -eq 2 ] || fail "exit status $status, not 2: a folder that is no drive was taken for one"
# An argument that lost its letters would name no folder at all ("No such file or directory").
grep -qF "$argument is not the mount point of a drive" "$work/out" "$work/err" ||
    fail "the answer does not name the folder as given"
echo "PASS"
