#!/usr/bin/env bash
# Builds wxWidgets for Windows (MSW, static, Unicode, base + core) with mingw-w64, from
# Debian's own source package, into a cache outside the clone. Idempotent: a finished build
# (its stamp file) is reused, so this runs once per machine and options.
# Prints the prefix (the folder holding bin/wx-config) on its last line.
# Usage: scripts/build-wx-msw.sh   (TALLYVANE_CACHE overrides ~/.cache/tallyvane)
set -euo pipefail

WX_VERSION=3.2.2
HOST=x86_64-w64-mingw32
# Debian's +dfsg source has no bundled zlib, libpng, libjpeg, libtiff, expat or regex code,
# so every part that needs one is left out; the program uses none of them.
OPTIONS=(--with-msw --disable-shared --enable-unicode
  --without-libpng --without-libjpeg --without-libtiff --without-zlib --without-expat
  --without-regex --disable-xrc --disable-html --disable-webview --disable-stc --disable-richtext
  --disable-propgrid --disable-ribbon --disable-aui --disable-mediactrl --without-opengl
  --disable-svg --disable-sys-libs)

cache="${TALLYVANE_CACHE:-$HOME/.cache/tallyvane}"
key=$(printf '%s\n' "$WX_VERSION" "$HOST" "${OPTIONS[@]}" | sha256sum | cut -c1-12)
prefix="$cache/wx-msw-$WX_VERSION-$key"
stamp="$prefix/.built"
if [ -f "$stamp" ]; then
  echo "$prefix"
  exit 0
fi

work="$cache/wx-msw-src-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work"

# apt-get source needs a deb-src line for the archive the machine already uses.
if ! apt-cache showsrc wxwidgets3.2 2>/dev/null | grep -q "^Version: $WX_VERSION"; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "build-wx-msw.sh: apt has no deb-src for wxwidgets3.2; as root this script adds one." >&2
    exit 1
  fi
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/tallyvane-src.sources
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
      > /etc/apt/sources.list.d/tallyvane-src.list
  fi
  apt-get update
fi

version=$(apt-cache showsrc wxwidgets3.2 | sed -n "s/^Version: \($WX_VERSION.*\)/\1/p" | head -n1)
(cd "$work" && apt-get source --download-only "wxwidgets3.2=$version" >&2)
tarball=$(ls "$work"/wxwidgets3.2_"$WX_VERSION"*.orig.tar.* | head -n1)
mkdir -p "$work/src"
tar -xf "$tarball" -C "$work/src" --strip-components=1
mkdir -p "$work/src/build-msw"
cd "$work/src/build-msw"
CC=$HOST-gcc-posix CXX=$HOST-g++-posix ../configure --host="$HOST" --build="$(gcc -dumpmachine)" --prefix="$prefix" "${OPTIONS[@]}" >&2
make -j"$(nproc)" >&2
make install >&2
touch "$stamp"
rm -rf "$work"
echo "$prefix"
