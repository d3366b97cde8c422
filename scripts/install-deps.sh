#!/usr/bin/env bash
# Installs the Debian packages that the build needs and are missing.
# Usage: install-deps.sh [extra packages...]
set -euo pipefail

packages=(cmake make g++ pkg-config nlohmann-json3-dev googletest libcli11-dev zlib1g-dev
          libsimdjson-dev groff-base bash-completion "$@")
# The report page is checked in a browser.
packages+=(chromium)
# The Python package and its tests (the PyTorch helper on a small CPU job).
packages+=(python3-dev pybind11-dev python3-pytest python3-torch)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "Installing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
