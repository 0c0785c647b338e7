#!/usr/bin/env bash
# Prepares the state folder of a local development run (scripts/run.sh) and of the
# daemon's integration tests: a configuration in mode "dev", certificates made with
# openssl, the stand-ins' seed and secrets, and the folders for documents, minute
# files, logs, plug-ins and the web interface. Everything that exists is kept, so a
# later run reuses it; remove the folder (or a file in it) to make it anew.
#
#   scripts/dev-state.sh [FOLDER]          # default: .run
#
# With ECHO_PLUGIN (the path of the echo test plug-in, as scripts/run.sh sets it)
# the plug-in is copied into plugins/ and a new configuration and IAM seed carry
# its service "echo", so the first steps of the README can run a service operation.
#
# Ports of a new configuration (all on 127.0.0.1): GRPC_C_PORT (12762), GRPC_M_PORT
# (12766), RESTFUL_PORT (12760), MONGO_PORT (12717), IAM_PORT (12726).
set -euo pipefail

STATE=${1:-.run}
GRPC_C_PORT=${GRPC_C_PORT:-12762}
GRPC_M_PORT=${GRPC_M_PORT:-12766}
RESTFUL_PORT=${RESTFUL_PORT:-12760}
MONGO_PORT=${MONGO_PORT:-12717}
IAM_PORT=${IAM_PORT:-12726}

umask 077
mkdir -p "$STATE"
STATE=$(cd "$STATE" && pwd)
mkdir -p "$STATE"/{config,cert,secrets,mongo,tsdb,logs,plugins,www/zerra}
chmod 755 "$STATE"/www "$STATE"/www/zerra

# A secret of 24 random characters, written once.
secret() {
  [ -s "$1" ] || openssl rand -base64 18 | tr -d '\n' >"$1"
  chmod 600 "$1"
}
secret "$STATE/secrets/admin-password"
secret "$STATE/secrets/mongo-password"

# EC P-256 keys; certificates signed by `ca` (or self-signed without one).
key() { [ -s "$1" ] || openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca_cert() {  # out key subject
  [ -s "$1" ] && return 0
  openssl req -x509 -new -key "$2" -subj "/CN=$3" -days 3650 -sha256 -out "$1" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
leaf_cert() {  # out key subject ca-cert ca-key extensions
  [ -s "$1" ] && return 0
  local csr ext
  csr=$(mktemp) ext=$(mktemp)
  printf '%s\n' "$6" >"$ext"
  openssl req -new -key "$2" -subj "/CN=$3" -out "$csr"
  openssl x509 -req -in "$csr" -CA "$4" -CAkey "$5" -set_serial "0x$(openssl rand -hex 16)" -days 825 -sha256 \
    -extfile "$ext" -out "$1" 2>/dev/null
  rm -f "$csr" "$ext"
}
C=$STATE/cert
SERVER_EXT=$'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost'
CLIENT_EXT=$'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth'
key "$C/dev-ca.key" && ca_cert "$C/dev-ca.crt" "$C/dev-ca.key" "zerra development CA"
key "$C/server.key" && leaf_cert "$C/server.pem" "$C/server.key" "zerrac" "$C/dev-ca.crt" "$C/dev-ca.key" "$SERVER_EXT"
key "$C/node-ca.key" && ca_cert "$C/node.crt" "$C/node-ca.key" "zerra development node CA"
key "$C/iam-server.key" &&
  leaf_cert "$C/iam-server.pem" "$C/iam-server.key" "iam-standin" "$C/dev-ca.crt" "$C/dev-ca.key" "$SERVER_EXT"
key "$C/iam.key" && leaf_cert "$C/iam.pem" "$C/iam.key" "zerrac" "$C/dev-ca.crt" "$C/dev-ca.key" "$CLIENT_EXT"
chmod 600 "$C"/*.key

ECHO_PLUGIN=${ECHO_PLUGIN:-}
if [ -n "$ECHO_PLUGIN" ]; then
  install -m 644 "$ECHO_PLUGIN" "$STATE/plugins/echo.so"
fi

if [ ! -s "$STATE/iam-seed.yaml" ]; then
  {
    cat <<'SEED'
# The services of the IAM stand-in of a development run.
services:
  - name: zerra
    force_mfa: false
    login_methods: [username_password]
SEED
    [ -z "$ECHO_PLUGIN" ] || printf '  - name: echo\n    force_mfa: false\n    login_methods: [username_password]\n'
    echo 'accounts: []'
  } >"$STATE/iam-seed.yaml"
fi

[ -s "$STATE/www/zerra/index.html" ] || cat >"$STATE/www/zerra/index.html" <<'PAGE'
<!doctype html>
<html><head><meta charset="utf-8"><title>ZERRA Controller</title></head>
<body><h1>ZERRA Controller</h1>
<p>The web interface is not installed. The REST API answers under <code>/api/v1</code>.</p></body></html>
PAGE
chmod 644 "$STATE/www/zerra/index.html"

CONF=$STATE/config/zerra.conf
if [ ! -s "$CONF" ]; then
  cat >"$CONF" <<CONFIG
# A development configuration made by scripts/dev-state.sh: the MongoDB and IAM
# stand-ins on loopback, minute files for time series, everything in this folder.
mode: dev
api:
  grpc_c: "127.0.0.1:$GRPC_C_PORT"
  grpc_m: "127.0.0.1:$GRPC_M_PORT"
  restful: "127.0.0.1:$RESTFUL_PORT"
default_dbs:
  doc:
    provider: mongodb
    url: "127.0.0.1:$MONGO_PORT"
    username: zerra
    password: "$(cat "$STATE/secrets/mongo-password")"
    zerra_db: zerra
  ts:
    provider: tsfiledb
    url: "$STATE/tsdb"
    zerra_db: zerra
iam:
  host: 127.0.0.1
  port: $IAM_PORT
  mtls:
    enabled: true
    server_cert: "$C/dev-ca.crt"
    cert_pem: "$C/iam.pem"
    key_pem: "$C/iam.key"
admin:
  create_when_start: true
  name: zerra-supervisor
  password: "$(cat "$STATE/secrets/admin-password")"
servicenode:
  # Where the bootstrap scripts of enrolled nodes reach the node-facing server.
  advertise_address: "127.0.0.1:$GRPC_C_PORT"
  # A placeholder repository: the scripts of a development run are not run on a
  # real host (see "First steps" in the README), but they need one to be made.
  install:
    package: zerrasn
    apt_repo:
      uri: https://apt.zerra.invalid/debian
      gpg_key_url: https://apt.zerra.invalid/key.gpg
  mtls:
    server_ca: "$C/dev-ca.crt"
    server_cert: "$C/server.pem"
    server_key: "$C/server.key"
    node_ca: "$C/node.crt"
    node_ca_key: "$C/node-ca.key"
CONFIG
  if [ -n "$ECHO_PLUGIN" ]; then
    cat >>"$CONF" <<'CONFIG'
# The echo test plug-in (plugins/echo.so): a development service that answers
# every operation.
service:
  - name: echo
    install:
      package: zerra-echo
CONFIG
  fi
  chmod 600 "$CONF"
fi
