#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the server need, when missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config g++
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libenet-dev libsodium-dev libcpprest-dev libzxing-dev libzint-dev libspeex-dev libspeexdsp-dev
  swig mono-mcs mono-runtime
  # Network namespaces for the managed programs' tests (discovery broadcasts on loopback).
  iproute2
  # The packages and their check: dpkg-shlibdeps, the maintainer scripts' adduser,
  # systemd (systemd-analyze) and systemd-nspawn to run the installed unit, ccache for
  # the second package build.
  dpkg-dev adduser systemd systemd-container ccache
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
