#!/usr/bin/env bash
# Builds the controller and starts it on its embedded development defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.cache/ccache}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target zerrac zerracli zerractl
exec "$BUILD_DIR/controller/zerrac" "$@"
