#!/usr/bin/env bash
# Unpacks the AArch64 builds of the libraries that the tool links beyond the
# cross toolchain's own (zlib, simdjson) from Debian's archive into a
# directory of the build, without installing them on the host.
# Usage: aarch64-sysroot.sh DIR
set -euo pipefail

root=$1
packages=(zlib1g zlib1g-dev libsimdjson14 libsimdjson-dev)
stamp="$root/.unpacked"
[ -f "$stamp" ] && exit 0

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "The AArch64 libraries need the arm64 architecture: run as root, or" >&2
    echo "  sudo dpkg --add-architecture arm64 && sudo apt-get update" >&2
    exit 1
  fi
  dpkg --add-architecture arm64
  apt-get update
fi

downloads="$root/.debs"
mkdir -p "$downloads"
(cd "$downloads" && apt-get download "${packages[@]/%/:arm64}")
for deb in "$downloads"/*.deb; do
  dpkg-deb -x "$deb" "$root"
done
rm -rf "$downloads"
touch "$stamp"
