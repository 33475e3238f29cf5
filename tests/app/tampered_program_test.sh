#!/usr/bin/env bash
# The real program, altered by one byte: its start-up check shows the "Error" box and, once
# the box is closed, the program ends with a non-zero status, so whatever started it knows.
# Usage: tampered_program_test.sh PROGRAM   (needs a display, as the GUI tests do, and xdotool)
set -euo pipefail

program=$1
skip() { if [ -n "${CI:-}" ]; then echo "FAIL on CI: $1"; exit 1; fi; echo "SKIP: $1"; exit 77; }
[ -n "${DISPLAY:-}" ] || skip "no display"
command -v xdotool >/dev/null || skip "xdotool is not installed"

work=$(mktemp -d)
pid=
cleanup() { [ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

copy=$work/tallyvane
cp "$program" "$copy"
# One bit of a byte in the middle of the code changed.
size=$(stat -c %s "$copy")
offset=$((size / 2))
byte=$(od -An -tu1 -j "$offset" -N1 "$copy" | tr -d ' ')
printf "\\$(printf '%03o' $((byte ^ 32)))" | dd of="$copy" bs=1 seek="$offset" conv=notrunc status=none

"$copy" </dev/null >"$work/program.log" 2>&1 &
pid=$!
box=
for _ in $(seq 150); do
    box=$(xdotool search --onlyvisible --pid "$pid" --name '^Error$' 2>/dev/null | head -n 1) || true
    [ -n "$box" ] && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended without showing its Error box"
    sleep 0.2
done
[ -n "$box" ] || fail "no Error box within 30 s"
xdotool windowfocus --sync "$box"
xdotool key --window "$box" Return
for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
done
rc=0
wait "$pid" || rc=$?
pid=
[ "$rc" -ne 0 ] || fail "the altered program ended with status 0"
echo "The altered program showed its Error box and ended with status $rc"
