#!/usr/bin/env bash
# The Debian package on this machine: CPack builds it from the built tree, lintian checks it,
# dpkg installs it, the validators check the installed menu entry and metadata, the program
# starts as the menu starts it and shows its window, Esc closes it, dpkg removes the package
# and none of its files may be left. Whatever happens, the package is not left installed.
# The program gets an X server of its own: focusing and closing its window there leaves the
# display of the other GUI tests as it was.
# Usage: package_test.sh CPACK BUILD_DIR TV_SEAL. Exit status 77: skipped, with the reason.
set -euo pipefail

cpack=$1
build=$2
tv_seal=$3
app_id=io.github.tallyvane.Tallyvane
desktop=/usr/share/applications/$app_id.desktop
metainfo=/usr/share/metainfo/$app_id.metainfo.xml

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
status() { dpkg-query -W -f='${db:Status-Status}' tallyvane 2>/dev/null || true; }
# Installed, or left half-way by a failed dpkg run: either way there to remove.
present() {
    case "$(status)" in "" | not-installed | config-files) return 1 ;; esac
}

[ "$(id -u)" -eq 0 ] || skip "installing a package into the machine needs root"
command -v dpkg >/dev/null || skip "not a Debian system (no dpkg)"
! present || skip "tallyvane is $(status) on this machine; the test would replace and remove it"
for tool in dpkg-shlibdeps file lintian desktop-file-validate appstreamcli Xvfb xdotool xprop; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/deps.sh test deb package"
done

work=$(mktemp -d)
pid=
xvfb=
cleanup() {
    local rc=$?
    for p in $pid $xvfb; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    if [ "$rc" -ne 0 ] && [ -s "$work/program.log" ]; then
        echo "The program's output:"
        cat "$work/program.log"
    fi
    if present; then
        echo "Removing the package after a failure"
        dpkg -r tallyvane >/dev/null || rc=1
    fi
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Waits up to 30 s for a command to succeed.
wait_for() {
    for _ in $(seq 300); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

echo "== Building the package"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/tallyvane_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single tallyvane_*.deb"
deb=${debs[0]}
dpkg-deb --field "$deb" Package Version Architecture Section Maintainer Depends
depends=$(dpkg-deb --field "$deb" Depends)
# Worked out from the program's libraries, not written by hand.
[[ $depends == *libc6* && $depends == *libwx* ]] || fail "Depends misses libc6 or wxWidgets"

echo "== lintian"
lintian --fail-on error "$deb" || fail "lintian reports errors"

# Which of the package's paths the machine had before, so that removal may keep those only.
mapfile -t contents < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\.||' -e 's|/$||' |
    grep .)
declare -A existed
for path in "${contents[@]}"; do
    if [ -e "$path" ] || [ -L "$path" ]; then existed[$path]=1; fi
done

echo "== Installing"
dpkg -i "$deb"
[ "$(status)" = installed ] || fail "dpkg -i left the package $(status)"
mapfile -t listed < <(dpkg -L tallyvane | grep -vx '/\.')
diff <(printf '%s\n' "${contents[@]}" | sort) <(printf '%s\n' "${listed[@]}" | sort) ||
    fail "dpkg -L differs from the package's contents"

echo "== Validators"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
release=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo")
version=$(dpkg-query -W -f='${Version}' tallyvane)
[ "$release" = "$version" ] || fail "metadata release $release, package version $version"
for size in 16 32 48 64 128 256; do
    icon=/usr/share/icons/hicolor/${size}x$size/apps/$app_id.png
    [[ $(file -b "$icon") == "PNG image data, $size x $size,"* ]] ||
        fail "$icon: $(file -b "$icon")"
done

# Stripping drops the integrity record the build appended; the install seals the file again.
# Sealing a sealed file changes nothing.
cp /usr/bin/tallyvane "$work/resealed"
"$tv_seal" "$work/resealed"
cmp -s /usr/bin/tallyvane "$work/resealed" || fail "the installed program is not sealed"

echo "== Starting the program as the menu entry does"
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[ "$exec_line" = tallyvane ] || fail "Exec=$exec_line, not the program alone without arguments"
[ "$(PATH=/usr/bin:/bin command -v "$exec_line")" = /usr/bin/tallyvane ] ||
    fail "Exec does not reach the installed program"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
wait_for test -s "$work/display" || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
export DISPLAY=:$(cat "$work/display")
PATH=/usr/bin:/bin "$exec_line" </dev/null >"$work/program.log" 2>&1 &
pid=$!
# The program's visible windows of that title, one id a line.
windows() { xdotool search --all --onlyvisible --pid "$pid" --name "$1"; }
wait_for windows '^Tallyvane$' >/dev/null || fail "no Tallyvane window within 30 s"
window=$(windows '^Tallyvane$' | tail -n 1)
wm_class=$(xprop -id "$window" WM_CLASS)
echo "Window $window: $wm_class"
# Where its start-up check of its own file fails, the program shows an "Error" box.
! windows '^Error$' >/dev/null || fail "the program shows an error box"
[[ $wm_class == *"\"$(sed -n 's/^StartupWMClass=//p' "$desktop")\""* ]] ||
    fail "the desktop entry's StartupWMClass does not name the window's class"

echo "== Closing it with Esc"
xdotool windowfocus --sync "$window"
xdotool key --window "$window" Escape
# A child that ended stays a zombie until waited for.
ended() { [ ! -e "/proc/$pid" ] || [ "$(cut -d' ' -f3 "/proc/$pid/stat")" = Z ]; }
wait_for ended || fail "the program is still running 30 s after Esc"
rc=0
wait "$pid" || rc=$?
pid=
[ "$rc" -eq 0 ] || fail "the program ended with status $rc"

echo "== Removing"
dpkg -r tallyvane
! present || fail "after dpkg -r the package is $(status)"
left=()
for path in "${listed[@]}"; do
    if [ -z "${existed[$path]:-}" ] && { [ -e "$path" ] || [ -L "$path" ]; }; then
        left+=("$path")
    fi
done
[ ${#left[@]} -eq 0 ] || fail "left behind: ${left[*]}"
echo "Installed ${#listed[@]} paths, removed all that were new"
