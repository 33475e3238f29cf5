#!/usr/bin/env bash
# Installs the Debian packages a make target needs, or says how to.
# Usage: scripts/deps.sh GROUP...   (groups: build, test, deb, package, bench, windows)
set -euo pipefail

pkgs=()
for group in "$@"; do
  case "$group" in
    # rsvg-convert renders the menu icons from their drawing; CLI11 parses the command's options;
    # GTK's headers style the drop-down lists; libblkid reads a filesystem's UUID; xxHash prints
    # the stretches of the test files (its header alone, which the Windows build takes too);
    # libfdisk writes the partition table of a drive --shrink cuts down.
    build) pkgs+=(g++ make cmake googletest libgtest-dev libwxgtk3.2-dev librsvg2-bin libcli11-dev
                  libgtk-3-dev pkg-config libblkid-dev libxxhash-dev libfdisk-dev) ;;
    # Xvfb for the GUI tests, a metric-compatible "Arial", xdotool to close the Error box of
    # the altered program; loop devices, ext4 and FUSE for the tests on fake drives, and exFAT
    # and NTFS through their FUSE drivers; dosfstools formats what --shrink cuts down; python3
    # reads the command's JSON and runs the Windows tests under Wine (scripts/wine-gtest);
    # clang-tidy measures the functions' length.
    test)  pkgs+=(xvfb xauth fonts-liberation xdotool e2fsprogs util-linux fuse3 libfuse3-dev
                  pkg-config exfat-fuse exfatprogs ntfs-3g dosfstools python3 clang-tidy) ;;
    # CPack's Debian package: dpkg-shlibdeps for Depends, file to find the binaries.
    deb)   pkgs+=(dpkg-dev file) ;;
    # The package test: the freedesktop, AppStream and Debian checkers, and xdotool to find
    # and close the installed program's window, xprop (x11-utils) to read its class.
    package) pkgs+=(desktop-file-utils appstream lintian xdotool x11-utils) ;;
    # f3 (f3write, f3read): the reference of the device rows.
    bench) pkgs+=(libbenchmark-dev libssl-dev coreutils diffutils f3) ;;
    # The Windows program: mingw-w64 with posix threads (std::thread), Wine to run what it
    # builds, what scripts/build-wx-msw.sh needs to build wxWidgets from Debian's source, and
    # rsvg-convert and icotool for the program file's icon; xxHash's header, compiled into the
    # program (header-only), as the Linux build does.
    windows) pkgs+=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 make xz-utils
                    librsvg2-bin icoutils libxxhash-dev) ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Install them with:"
  echo "  sudo apt-get install ${missing[*]}"
  exit 1
fi
