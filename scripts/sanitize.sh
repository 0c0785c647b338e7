#!/usr/bin/env bash
# Builds and tests the tree under the sanitizers and ends non-zero on any report:
#   address   address + undefined behaviour over the whole suite (build dir build-asan)
#   thread    thread, over the tests labelled "concurrency" (build dir build-tsan)
# Usage: scripts/sanitize.sh [address|thread|all] [extra ctest arguments]
# Reports of every process, spawned servers and death-test children included, go to
# <build dir>/sanitizer-logs; any file there fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
MODE=${1:-all}
shift || true
export CCACHE_DIR=${CCACHE_DIR:-$ROOT/.cache/ccache}

status=0

# run <build dir> <sanitizers> <build target> <ctest arguments...>
run() {
  local dir=$1 list=$2 target=$3
  shift 3
  echo "== -fsanitize=$list in $dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZERRA_SANITIZE="$list" >/dev/null || return 1
  cmake --build "$dir" -j "$JOBS" --target "$target" || return 1
  local logs=$ROOT/$dir/sanitizer-logs
  rm -rf "$logs" && mkdir -p "$logs"
  local rc=0
  (cd "$dir" &&
    ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:detect_stack_use_after_return=1" \
      UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1" \
      TSAN_OPTIONS="log_path=$logs/tsan:suppressions=$ROOT/scripts/tsan.supp:second_deadlock_stack=1:ignore_noninstrumented_modules=1" \
      ctest -j "$JOBS" --output-on-failure "$@") || rc=1
  if [ -n "$(ls -A "$logs")" ]; then
    echo "== sanitizer reports in $logs:"
    for f in "$logs"/*; do
      echo "-- $f"
      cat "$f"
    done
    rc=1
  fi
  return $rc
}

case $MODE in
  address | all) run build-asan address,undefined all "$@" || status=1 ;;&
  thread | all) run build-tsan thread zerra_concurrency_tests -L concurrency "$@" || status=1 ;;
  address) ;;
  *)
    echo "usage: $0 [address|thread|all] [ctest arguments]" >&2
    exit 2
    ;;
esac
if [ $status -eq 0 ]; then echo "== sanitizers: no reports"; else echo "== sanitizers: FAILED"; fi
exit $status
