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
  libboost1.81-dev libcpp-httplib-dev libcurl4-openssl-dev libyaml-cpp-dev nlohmann-json3-dev
  libtomlplusplus-dev libcli11-dev libre2-dev libfmt-dev libsnappy-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing (scripts/fuzz.sh): libstdc++ 12's std::expected needs clang 16
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
  # the development certificates of scripts/run.sh and the daemon's tests
  openssl
  # scripts/run.sh reads the state folder's configuration with it
  python3 python3-yaml
  # servers the integration tests start themselves
  redis-server influxdb prometheus
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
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
fi

# --- Protocol schema imports ----------------------------------------------------
# The management schema imports the published HTTP annotation schemas
# (google/api/annotations.proto, google/api/http.proto). A Debian package ships
# them among Go sources: only those two files are taken from it (apt-get download
# checks the package against the signed archive index); the package and its
# dependencies are not installed. CMake looks for them in PROTO_DIR.
PROTO_DIR=${ZERRA_PROTO_DIR:-/usr/local/share/zerra-protos}
GOOGLEAPIS_DEB=golang-github-gogo-googleapis-dev
GOOGLEAPIS_SRC=./usr/share/gocode/src/github.com/gogo/googleapis/google/api
if [ ! -f "$PROTO_DIR/google/api/annotations.proto" ] || [ ! -f "$PROTO_DIR/google/api/http.proto" ]; then
  tmp=$(mktemp -d)
  download() { (cd "$tmp" && apt-get download -qq -o APT::Sandbox::User=root "$GOOGLEAPIS_DEB" >/dev/null); }
  download 2>/dev/null || { $SUDO apt-get update -qq && download; }
  dpkg-deb --fsys-tarfile "$tmp"/"$GOOGLEAPIS_DEB"_*.deb |
    tar -x -C "$tmp" "$GOOGLEAPIS_SRC/annotations.proto" "$GOOGLEAPIS_SRC/http.proto"
  for f in annotations.proto http.proto; do
    $SUDO install -D -m 644 "$tmp/$GOOGLEAPIS_SRC/$f" "$PROTO_DIR/google/api/$f"
  done
  rm -rf "$tmp"
  echo "installed google/api/annotations.proto and http.proto into $PROTO_DIR"
fi
