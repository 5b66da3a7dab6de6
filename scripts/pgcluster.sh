#!/usr/bin/env bash
# Throwaway PostgreSQL 15 cluster for the integration tests, on a free
# loopback port, run as the unprivileged postgres user, with TLS and one role
# per authentication method.
#   scripts/pgcluster.sh start DIR   -> writes DIR/env (source it) and starts
#   scripts/pgcluster.sh stop DIR
# Roles (password "kwpass" unless trust): kw_trust (superuser, trust),
# kw_password (cleartext), kw_md5 (md5-stored), kw_scram (scram-sha-256),
# kw_ssl (hostssl only), kw_cert (client certificate), kw_reject (rejected).
set -euo pipefail

cmd=${1:?start|stop}
dir=${2:?cluster folder}
PGBIN=${PGBIN:-$(ls -d /usr/lib/postgresql/15/bin 2>/dev/null || dirname "$(command -v pg_ctl)")}

as_pg() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

if [ "$cmd" = stop ]; then
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_pg "$PGBIN/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  exit 0
fi

[ "$cmd" = start ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

rm -rf "$dir"
mkdir -p "$dir/certs" "$dir/sock"
dir=$(cd "$dir" && pwd)
certs="$dir/certs"

# Certificates: a CA, a server certificate for localhost/127.0.0.1/::1 and a
# client certificate for kw_cert.
(
  cd "$certs"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=kelpwire test CA" \
    -keyout ca.key -out ca.crt >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n' > server.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 \
    -extfile server.ext -out server.crt >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=kw_cert" -keyout client.key -out client.csr >/dev/null 2>&1
  openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 \
    -out client.crt >/dev/null 2>&1
  # A second CA that signed nothing: verification against it must fail.
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=other CA" \
    -keyout other-ca.key -out other-ca.crt >/dev/null 2>&1
  chmod 600 *.key
)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

if [ "$(id -u)" = 0 ]; then chown -R postgres: "$dir"; fi
as_pg "$PGBIN/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >/dev/null

listen="127.0.0.1"
if python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::1",0))' 2>/dev/null; then
  listen="127.0.0.1,::1"
fi

cat >> "$dir/data/postgresql.conf" <<CONF
listen_addresses = '$listen'
port = $port
unix_socket_directories = '$dir/sock'
ssl = on
ssl_cert_file = '$certs/server.crt'
ssl_key_file = '$certs/server.key'
ssl_ca_file = '$certs/ca.crt'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
log_min_messages = warning
CONF

cat > "$dir/data/pg_hba.conf" <<HBA
local   all  postgres                  trust
hostssl all  kw_ssl     127.0.0.1/32   trust
hostssl all  kw_ssl     ::1/128        trust
host    all  kw_ssl     all            reject
hostssl all  kw_cert    127.0.0.1/32   cert
hostssl all  kw_cert    ::1/128        cert
host    all  kw_cert    all            reject
host    all  kw_password all           password
host    all  kw_md5     all            md5
host    all  kw_scram   all            scram-sha-256
host    all  kw_reject  all            reject
host    all  all        127.0.0.1/32   trust
host    all  all        ::1/128        trust
HBA

as_pg "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null

psql_pg() { as_pg psql -h "$dir/sock" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 -q "$@"; }
psql_pg <<SQL
CREATE ROLE kw_trust SUPERUSER LOGIN;
SET password_encryption = 'md5';
CREATE ROLE kw_md5 LOGIN PASSWORD 'kwpass';
SET password_encryption = 'scram-sha-256';
CREATE ROLE kw_password LOGIN PASSWORD 'kwpass';
CREATE ROLE kw_scram LOGIN PASSWORD 'kwpass';
CREATE ROLE kw_ssl LOGIN PASSWORD 'kwpass';
CREATE ROLE kw_cert LOGIN;
CREATE ROLE kw_reject LOGIN PASSWORD 'kwpass';
CREATE DATABASE kwtest OWNER kw_trust;
GRANT ALL ON DATABASE kwtest TO PUBLIC;
SQL
psql_pg -d kwtest -c 'GRANT ALL ON SCHEMA public TO PUBLIC'

cat > "$dir/env" <<ENV
export KW_PGHOST=127.0.0.1
export KW_PGPORT=$port
export KW_PGDATA=$dir/data
export KW_PGCERTS=$certs
export KW_PGSOCK=$dir/sock
ENV
chmod 644 "$dir/env"
echo "test cluster on 127.0.0.1:$port ($dir)"
