#!/usr/bin/env bash
# Starts or stops a private MariaDB server for tests, benchmarks and the demo.
#
#   scripts/test-db.sh start DIR   start a server whose files all live in DIR
#                                  (created when missing); writes DIR/env with
#                                  the KAVREL_TEST_DB_* variables to source
#   scripts/test-db.sh stop DIR    stop that server
#   scripts/test-db.sh start-tls DIR
#                                  as start, and the server offers TLS with a
#                                  certificate for 127.0.0.1 signed by a CA
#                                  made in DIR/tls (see tls-files); DIR/env
#                                  also names the CA files
#   scripts/test-db.sh tls-files DIR
#                                  only make, in DIR/tls, a CA (ca.pem), a
#                                  server certificate for IP 127.0.0.1 that it
#                                  signed (server.pem, server-key.pem) and a
#                                  second CA that signed nothing (other-ca.pem)
#
# The server listens on 127.0.0.1 only, on a free port, and on a socket in
# DIR. It never reads the machine's option files and never touches another
# server. Root logs in over the socket without a password; the login user
# "kavrel" has a password and may use the loopback address.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop|start-tls|tls-files DIR" >&2
  exit 2
fi

extra_server_args=${KAVREL_TEST_DB_SERVER_ARGS:-}
# Server options that start-tls adds (kept apart so that paths may hold spaces).
tls_server_args=()

# A port on 127.0.0.1 that nothing listens on: asked of the kernel when
# python3 is at hand, else a random one that refuses a connection.
free_port() {
  if command -v python3 >/dev/null 2>&1; then
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
    return
  fi
  local port i
  for i in $(seq 1 100); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  echo "test-db: found no free port" >&2
  exit 1
}

start() {
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local data="$dir/data" sock="$dir/mysqld.sock" port
  port=$(free_port)
  if [ ! -d "$data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$data" --user="$(id -un)" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 ||
      { cat "$dir/install.log" >&2; echo "test-db: creating the data folder failed" >&2; exit 1; }
  fi
  # shellcheck disable=SC2086
  mariadbd --no-defaults --datadir="$data" --socket="$sock" --port="$port" \
    --bind-address=127.0.0.1 --user="$(id -un)" --pid-file="$dir/mysqld.pid" \
    --log-error="$dir/error.log" --innodb-buffer-pool-size=256M \
    --innodb-flush-log-at-trx-commit=2 --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    $extra_server_args ${tls_server_args[@]+"${tls_server_args[@]}"} >/dev/null 2>&1 &
  echo $! >"$dir/mysqld.launcher"
  local i=0
  until mariadb-admin --no-defaults --socket="$sock" --user=root ping >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -ge 300 ] || ! kill -0 "$(cat "$dir/mysqld.launcher")" 2>/dev/null; then
      echo "test-db: the server did not start; its log:" >&2
      tail -20 "$dir/error.log" >&2 || true
      exit 1
    fi
    sleep 0.1
  done
  local password="kavrel-test-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  mariadb --no-defaults --socket="$sock" --user=root <<SQL
CREATE USER IF NOT EXISTS 'kavrel'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS 'kavrel'@'localhost' IDENTIFIED BY '$password';
ALTER USER 'kavrel'@'127.0.0.1' IDENTIFIED BY '$password';
ALTER USER 'kavrel'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'kavrel'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'kavrel'@'localhost' WITH GRANT OPTION;
SQL
  cat >"$dir/env" <<ENV
export KAVREL_TEST_DB_HOST=127.0.0.1
export KAVREL_TEST_DB_PORT=$port
export KAVREL_TEST_DB_SOCKET=$sock
export KAVREL_TEST_DB_USER=kavrel
export KAVREL_TEST_DB_PASSWORD=$password
ENV
}

stop() {
  [ -d "$dir" ] || return 0
  local sock="$dir/mysqld.sock" pid=
  [ -f "$dir/mysqld.pid" ] && pid=$(cat "$dir/mysqld.pid")
  [ -z "$pid" ] && [ -f "$dir/mysqld.launcher" ] && pid=$(cat "$dir/mysqld.launcher")
  mariadb-admin --no-defaults --socket="$sock" --user=root shutdown >/dev/null 2>&1 || true
  if [ -n "$pid" ]; then
    local i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
}

# Makes the TLS files in DIR/tls with openssl: short-lived certificates and
# unencrypted keys, good for tests only.
tls_files() {
  mkdir -p "$dir/tls"
  local tls
  tls=$(cd "$dir/tls" && pwd)
  local log="$tls/openssl.log"
  local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  local ca_ext=(-addext "basicConstraints=critical,CA:TRUE"
    -addext "keyUsage=critical,keyCertSign,cRLSign")
  {
    openssl req -x509 "${key[@]}" -days 2 -subj "/CN=kavrel test CA" "${ca_ext[@]}" \
      -keyout "$tls/ca-key.pem" -out "$tls/ca.pem" &&
      openssl req "${key[@]}" -subj "/CN=127.0.0.1" \
        -keyout "$tls/server-key.pem" -out "$tls/server.csr" &&
      printf '%s\n' "subjectAltName=IP:127.0.0.1" "basicConstraints=CA:FALSE" \
        "keyUsage=digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" \
        >"$tls/server.ext" &&
      openssl x509 -req -days 2 -in "$tls/server.csr" -CA "$tls/ca.pem" \
        -CAkey "$tls/ca-key.pem" -CAcreateserial -extfile "$tls/server.ext" \
        -out "$tls/server.pem" &&
      openssl req -x509 "${key[@]}" -days 2 -subj "/CN=kavrel other test CA" "${ca_ext[@]}" \
        -keyout "$tls/other-ca-key.pem" -out "$tls/other-ca.pem"
  } >"$log" 2>&1 || { cat "$log" >&2; echo "test-db: making the TLS files failed" >&2; exit 1; }
}

start_tls() {
  tls_files
  local tls
  tls=$(cd "$dir/tls" && pwd)
  tls_server_args=(--ssl-cert="$tls/server.pem" --ssl-key="$tls/server-key.pem" --ssl-ca="$tls/ca.pem")
  start
  cat >>"$dir/env" <<ENV
export KAVREL_TEST_DB_TLS_CA=$tls/ca.pem
export KAVREL_TEST_DB_TLS_OTHER_CA=$tls/other-ca.pem
ENV
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  start-tls) start_tls ;;
  tls-files) tls_files ;;
  *) echo "usage: $0 start|stop|start-tls|tls-files DIR" >&2; exit 2 ;;
esac
