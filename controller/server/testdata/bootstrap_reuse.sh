#!/usr/bin/env bash
set -euo pipefail

# ZERRA node bootstrap (node_id=3f2a9c1e-0000-4000-8000-00000000000a). Safe to re-run: installs pinned package
# versions, keeps the existing node credential and zerra.conf, and restarts zerrasn.

export DEBIAN_FRONTEND=noninteractive
apt update </dev/null
apt install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold ca-certificates curl gnupg openssl </dev/null
install -m 0755 -d /etc/apt/keyrings

# ── Node identity assertions ──────────────────────────────────────────────────
zerra_node_id='3f2a9c1e-0000-4000-8000-00000000000a'
zerra_cert=/etc/zerra/servicenode/cert/node.pem
zerra_installed=0
if dpkg-query -W -f='${Status}' zerrasn 2>/dev/null | grep -q 'install ok installed'; then
  zerra_installed=1
fi
zerra_abort() {
  echo "ERROR: $1" >&2
  echo "This host cannot be enrolled as node ${zerra_node_id} in its current state." >&2
  echo "To re-purpose it: run UnbindNode for the owning node on the controller, then on this host" >&2
  echo "  systemctl stop zerrasn; apt purge zerrasn <service debs>; rm -rf /etc/zerra/servicenode" >&2
  echo "and run this command again with a freshly minted token." >&2
  exit 1
}
zerra_cn=
zerra_serial=
if [ -f "$zerra_cert" ]; then
  zerra_subject=$(openssl x509 -in "$zerra_cert" -noout -subject -nameopt multiline 2>/dev/null || true)
  if [ -z "$zerra_subject" ]; then
    zerra_abort "cannot read the existing node certificate at $zerra_cert"
  fi
  zerra_cn=$(printf '%s\n' "$zerra_subject" | sed -n '/^[[:space:]]*commonName[[:space:]]*=/{s/^[[:space:]]*commonName[[:space:]]*=[[:space:]]*//;p;q;}')
  zerra_serial=$(openssl x509 -in "$zerra_cert" -noout -serial 2>/dev/null || true)
  zerra_serial=${zerra_serial#*=}
  zerra_serial=$(printf '%s' "$zerra_serial" | tr '[:lower:]' '[:upper:]' | sed 's/^0*//')
  zerra_serial=${zerra_serial:-0}
fi
zerra_expect_serial='FF'
if [ -z "$zerra_cn" ]; then
  zerra_abort "the controller already holds a certificate for this node and this host does not have it; UnbindNode on the controller, then re-run to re-key"
fi
if [ "$zerra_cn" != "$zerra_node_id" ]; then
  zerra_abort "this host is already enrolled as node $zerra_cn"
fi
if [ "$zerra_serial" != "$zerra_expect_serial" ]; then
  zerra_abort "this host holds certificate serial $zerra_serial, but the controller expects $zerra_expect_serial; UnbindNode on the controller, then re-run to re-key"
fi
echo "Node credential verified; this run installs packages only and leaves certificates untouched." >&2

rm -f /etc/apt/sources.list.d/zerra-*.sources
zerra_reuse=
for existing in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ "$existing" = /etc/apt/sources.list.d/zerra-79fc954bbcb6.sources ] && continue
  [ -f "$existing" ] || continue
  if grep -qsF -- 'https://repo.example/apt' "$existing" && grep -qsF -- 'stable' "$existing" && grep -qsF -- 'main' "$existing"; then
    zerra_reuse=$existing
    break
  fi
done
if [ -n "$zerra_reuse" ]; then
  printf '%s\n' 'Reusing existing apt source '"$zerra_reuse"' for https://repo.example/apt stable; leaving it untouched' >&2
else
  key_tmp=$(mktemp)
  curl --proto =https --proto-redir =https -fsSL 'https://repo.example/key.gpg' | gpg --dearmor --yes -o "$key_tmp"
  if [ -f /etc/apt/keyrings/zerra-79fc954bbcb6.gpg ] && cmp -s "$key_tmp" /etc/apt/keyrings/zerra-79fc954bbcb6.gpg; then
    echo "ZERRA APT key /etc/apt/keyrings/zerra-79fc954bbcb6.gpg already present; skipping" >&2
  else
    install -m 0644 "$key_tmp" /etc/apt/keyrings/zerra-79fc954bbcb6.gpg
  fi
  rm -f "$key_tmp"
  src_tmp=$(mktemp)
  cat > "$src_tmp" <<'EOF'
Types: deb
URIs: https://repo.example/apt
Suites: stable
Components: main
Architectures: amd64
Signed-By: /etc/apt/keyrings/zerra-79fc954bbcb6.gpg
EOF
  if [ -f /etc/apt/sources.list.d/zerra-79fc954bbcb6.sources ] && cmp -s "$src_tmp" /etc/apt/sources.list.d/zerra-79fc954bbcb6.sources; then
    echo "ZERRA APT source /etc/apt/sources.list.d/zerra-79fc954bbcb6.sources already present; skipping" >&2
  else
    install -m 0644 "$src_tmp" /etc/apt/sources.list.d/zerra-79fc954bbcb6.sources
  fi
  rm -f "$src_tmp"
  for existing in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ "$existing" = /etc/apt/sources.list.d/zerra-79fc954bbcb6.sources ] && continue
    [ -f "$existing" ] || continue
    if grep -qsF -- 'https://repo.example/apt' "$existing" && grep -qsF -- 'stable' "$existing"; then
      printf '%s\n' 'Removing conflicting apt source '"$existing"' for https://repo.example/apt stable' >&2
      rm -f "$existing"
    fi
  done
fi
zerra_reuse=
for existing in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ "$existing" = /etc/apt/sources.list.d/zerra-6b7536f19e13.sources ] && continue
  [ -f "$existing" ] || continue
  if grep -qsF -- 'https://beta.example/apt' "$existing" && grep -qsF -- 'stable' "$existing" && grep -qsF -- 'main' "$existing"; then
    zerra_reuse=$existing
    break
  fi
done
if [ -n "$zerra_reuse" ]; then
  printf '%s\n' 'Reusing existing apt source '"$zerra_reuse"' for https://beta.example/apt stable; leaving it untouched' >&2
else
  key_tmp=$(mktemp)
  curl --proto =https --proto-redir =https -fsSL 'https://repo.example/key.gpg' | gpg --dearmor --yes -o "$key_tmp"
  if [ -f /etc/apt/keyrings/zerra-6b7536f19e13.gpg ] && cmp -s "$key_tmp" /etc/apt/keyrings/zerra-6b7536f19e13.gpg; then
    echo "ZERRA APT key /etc/apt/keyrings/zerra-6b7536f19e13.gpg already present; skipping" >&2
  else
    install -m 0644 "$key_tmp" /etc/apt/keyrings/zerra-6b7536f19e13.gpg
  fi
  rm -f "$key_tmp"
  src_tmp=$(mktemp)
  cat > "$src_tmp" <<'EOF'
Types: deb
URIs: https://beta.example/apt
Suites: stable
Components: main
Architectures: amd64
Signed-By: /etc/apt/keyrings/zerra-6b7536f19e13.gpg
EOF
  if [ -f /etc/apt/sources.list.d/zerra-6b7536f19e13.sources ] && cmp -s "$src_tmp" /etc/apt/sources.list.d/zerra-6b7536f19e13.sources; then
    echo "ZERRA APT source /etc/apt/sources.list.d/zerra-6b7536f19e13.sources already present; skipping" >&2
  else
    install -m 0644 "$src_tmp" /etc/apt/sources.list.d/zerra-6b7536f19e13.sources
  fi
  rm -f "$src_tmp"
  for existing in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ "$existing" = /etc/apt/sources.list.d/zerra-6b7536f19e13.sources ] && continue
    [ -f "$existing" ] || continue
    if grep -qsF -- 'https://beta.example/apt' "$existing" && grep -qsF -- 'stable' "$existing"; then
      printf '%s\n' 'Removing conflicting apt source '"$existing"' for https://beta.example/apt stable' >&2
      rm -f "$existing"
    fi
  done
fi
apt update </dev/null
apt install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold 'zerrasn=1.2' 'alpha-agent=2.1.3' 'beta-agent=2.1.3-4' </dev/null

install -m 0755 -d /etc/zerra/servicenode/cert
cat > /etc/zerra/servicenode/cert/controller-ca.crt <<'EOF'
-----BEGIN CERTIFICATE-----
Q0E=
-----END CERTIFICATE-----
EOF

install -m 0755 -d /etc/zerra/servicenode/config
if [ "$zerra_installed" = 1 ] && [ -f /etc/zerra/servicenode/config/zerra.conf ]; then
  echo "zerra.conf already present; leaving existing config untouched" >&2
else
  cat > /etc/zerra/servicenode/config/zerra.conf <<'EOF'
general:
  node_name: "edge-01"
controller:
  address: "[::1]:52762"
certificate:
  server_ca: /etc/zerra/servicenode/cert/controller-ca.crt
  node_cert: /etc/zerra/servicenode/cert/node.pem
  node_key: /etc/zerra/servicenode/cert/node.key
EOF
fi
systemctl enable zerrasn
systemctl restart zerrasn
