#!/usr/bin/env bash
# Installs the Debian 12 packages Korvane needs to build, run and test.
# Quick when everything is already there: apt runs only for what is missing.
# Extra package names given as arguments are installed the same way.
set -euo pipefail
PACKAGES=(
  g++ cmake ninja-build pkg-config lld
  clang libclang-rt-14-dev
  qtbase5-dev libqcustomplot-dev libusb-1.0-0-dev
  libgtest-dev libfftw3-dev
  libhdf5-dev python3-h5py
  python3-numpy python3-scipy
  libsigrokdecode-dev
  libzip-dev zlib1g-dev sigrok-cli
  pybind11-dev python3-dev python3-pytest python3-xarray python3-dask
  python3-distributed jupyter-nbconvert python3-ipykernel python3-mypy
  xvfb xauth imagemagick xdotool
  scdoc dpkg-dev file lintian desktop-file-utils appstream shared-mime-info
  python3-pandas python3-matplotlib python3-pyvisa-py
  "$@"
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
