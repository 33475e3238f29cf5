#!/usr/bin/env bash
# Installs the Debian packages a make target needs, or says how to.
# Usage: scripts/deps.sh GROUP...   (groups: build, test, bench)
set -euo pipefail

pkgs=()
for group in "$@"; do
  case "$group" in
    build) pkgs+=(g++ make cmake googletest libgtest-dev libwxgtk3.2-dev libcli11-dev) ;;
    # Xvfb for the GUI tests, a metric-compatible "Arial"; loop devices, ext4
    # and FUSE for the tests on fake drives.
    test)  pkgs+=(xvfb xauth fonts-liberation e2fsprogs util-linux fuse3 libfuse3-dev pkg-config) ;;
    # f3 (f3write, f3read): the reference of the device rows.
    bench) pkgs+=(libbenchmark-dev libssl-dev coreutils diffutils f3) ;;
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
