#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: on a machine that has them all it installs nothing and prints nothing.
set -euo pipefail

PACKAGES=(
  # toolchain
  cmake ninja-build g++ pkg-config ccache git
  # libraries
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libssl-dev libcjose-dev libjansson-dev libmongoc-dev libbson-dev libhiredis-dev
  libcpp-httplib-dev libcurl4-openssl-dev libyaml-cpp-dev nlohmann-json3-dev
  libtomlplusplus-dev libcli11-dev libre2-dev libfmt-dev libsnappy-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # servers the integration tests start themselves
  redis-server influxdb prometheus
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Packaged servers must not start as system services: tests start their own.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
