#!/usr/bin/env bash
# Builds the controller and runs it locally on development defaults: the MongoDB
# and IAM stand-ins on loopback, then zerrac in the foreground, everything kept in
# a state folder of the checkout (STATE_DIR, default .run). Ctrl-C or SIGTERM stops
# zerrac, then the stand-ins; the script ends with zerrac's exit status.
#
# Settable: BUILD_DIR (build), BUILD_TYPE (RelWithDebInfo), JOBS, STATE_DIR, and the
# ports of a new state folder (see scripts/dev-state.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
JOBS=${JOBS:-$(nproc)}
STATE_DIR=${STATE_DIR:-.run}

scripts/install-deps.sh
if command -v ccache >/dev/null; then export CCACHE_DIR=${CCACHE_DIR:-$PWD/.cache/ccache}; fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target zerrac zerracli zerractl zerra-mongo-standin zerra-iam-standin \
  zerra-node-standin zerra_echo_plugin

BIN=$(cd "$BUILD_DIR" && pwd)
ECHO_PLUGIN=$BIN/testing/plugins/echo.so scripts/dev-state.sh "$STATE_DIR"
STATE=$(cd "$STATE_DIR" && pwd)
# Ports as the state folder's configuration has them (zerrac may have rewritten it).
CONF=$STATE/config/zerra.conf
conf_value() {
  local v
  v=$(scripts/conf-value.py "$CONF" "$1") || exit 1
  [ -n "$v" ] || { echo "$CONF has no $1" >&2; exit 1; }
  printf '%s\n' "$v"
}
MONGO_URL=$(conf_value default_dbs.doc.url)
MONGO_PORT=${MONGO_URL##*:}
IAM_PORT=$(conf_value iam.port)
RESTFUL=$(conf_value api.restful)

pids=()
stop_standins() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || echo "stand-in $pid ended with status $?" >&2; done
  pids=()
}
trap stop_standins EXIT
# Stopped before zerrac runs: the stand-ins go with the script.
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits until host:port takes connections, or the process $2 ends.
await_port() {
  for _ in $(seq 1 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

"$BIN/testing/mongo/zerra-mongo-standin" --port "$MONGO_PORT" --bind 127.0.0.1 --user zerra \
  --password-file "$STATE/secrets/mongo-password" --data "$STATE/mongo/zerra.data" \
  >>"$STATE/logs/mongo-standin.log" 2>&1 &
pids+=($!)
await_port "$MONGO_PORT" "${pids[0]}" || { echo "the MongoDB stand-in did not start: $STATE/logs/mongo-standin.log" >&2; exit 1; }

rm -f "$STATE/iam.port"
"$BIN/testing/iam/zerra-iam-standin" --listen "127.0.0.1:$IAM_PORT" --seed "$STATE/iam-seed.yaml" \
  --tls-cert "$STATE/cert/iam-server.pem" --tls-key "$STATE/cert/iam-server.key" \
  --client-ca "$STATE/cert/dev-ca.crt" --port-file "$STATE/iam.port" >>"$STATE/logs/iam-standin.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
  [ -s "$STATE/iam.port" ] && break
  kill -0 "${pids[1]}" 2>/dev/null || break
  sleep 0.1
done
[ -s "$STATE/iam.port" ] || { echo "the IAM stand-in did not start: $STATE/logs/iam-standin.log" >&2; exit 1; }

echo "state folder:            $STATE"
echo "administrator:           zerra-supervisor, password in $STATE/secrets/admin-password"
echo "REST API:                http://$RESTFUL/api/v1/info"
echo "logs:                    $STATE/logs/controller"

export ZERRA_LOG_DIR=$STATE/logs ZERRA_WEB_ROOT=$STATE/www ZERRA_PLUGIN_DIR=$STATE/plugins
(cd "$STATE" && exec "$BIN/controller/zerrac") &
zerrac=$!
trap 'kill -INT "$zerrac" 2>/dev/null || true' INT
trap 'kill -TERM "$zerrac" 2>/dev/null || true' TERM
status=0
while kill -0 "$zerrac" 2>/dev/null; do
  wait "$zerrac" && status=0 || status=$?
done
# A wait cut short by a signal answers above 128; ask once more for the real status.
if wait "$zerrac" 2>/dev/null; then status=0; else
  s=$?
  [ "$s" -ne 127 ] && status=$s
fi
trap - INT TERM
stop_standins
exit "$status"
