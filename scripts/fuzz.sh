#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address + undefined behaviour
# sanitizers, build dir build-fuzz) and fuzzes each for a while, several side by
# side, each with a 2 GB memory limit and 2 s per input. Ends non-zero when any
# target finds an input that crashes, hangs, leaks or breaks its invariant.
#
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target ...]   (default: every target)
# Environment: JOBS build parallelism (default nproc), PARALLEL targets at once
# (default 4), CLANG the C++ compiler (default clang++-16), NICE a nice level for
# the fuzzing runs (default 0).
#
# Seeds are read from fuzz/corpus/<target>/ and never changed; what a run learns
# and what it finds go to build-fuzz/fuzz-runs/<target>/ (corpus/, crash-*,
# timeout-*, leak-*, oom-*, log).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_EACH=${1:-60}
shift || true
JOBS=${JOBS:-$(nproc)}
PARALLEL=${PARALLEL:-4}
CLANG=${CLANG:-clang++-16}
NICE=${NICE:-0}
BUILD=$ROOT/build-fuzz
export CCACHE_DIR=${CCACHE_DIR:-$ROOT/.cache/ccache}

# libstdc++ 12's std::expected needs clang 16 or newer.
if ! command -v "$CLANG" >/dev/null; then
  echo "fuzz.sh: $CLANG not found (scripts/install-deps.sh installs clang-16, libfuzzer-16-dev and libclang-rt-16-dev)" >&2
  exit 2
fi
CC_FOR=${CLANG/clang++/clang}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CC_FOR" -DCMAKE_CXX_COMPILER="$CLANG" \
  -DZERRA_SANITIZE=address,undefined -DZERRA_FUZZ=ON >/dev/null || exit 2
cmake --build "$BUILD" -j "$JOBS" --target zerra_fuzz || exit 2

TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for d in "$ROOT"/fuzz/corpus/*/; do TARGETS+=("$(basename "$d")"); done
fi

# fuzz_one <target>: runs it and leaves its exit status in <run dir>/status.
fuzz_one() {
  local t=$1 run=$BUILD/fuzz-runs/$1
  rm -rf "$run" && mkdir -p "$run/corpus"
  (cd "$run" && nice -n "$NICE" "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 \
    -timeout=2 -print_final_stats=1 -artifact_prefix="$run/" "$run/corpus" "$ROOT/fuzz/corpus/$t" \
    >"$run/log" 2>&1)
  echo $? >"$run/status"
}

echo "== fuzzing ${#TARGETS[@]} targets, ${SECONDS_EACH}s each, $PARALLEL at once"
running=0
for t in "${TARGETS[@]}"; do
  if [ ! -x "$BUILD/fuzz/fuzz_$t" ]; then
    echo "fuzz.sh: no target $t" >&2
    exit 2
  fi
  fuzz_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$PARALLEL" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-20s %12s  %s\n' target executions result
for t in "${TARGETS[@]}"; do
  run=$BUILD/fuzz-runs/$t
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log" | tail -1)
  if [ "$(cat "$run/status")" = 0 ]; then
    result=clean
  else
    status=1
    result="FOUND: $(ls "$run" | grep -E '^(crash|timeout|leak|oom|slow-unit)-' | head -1) (see $run/log)"
  fi
  printf '%-20s %12s  %s\n' "$t" "${execs:-?}" "$result"
done
exit $status
