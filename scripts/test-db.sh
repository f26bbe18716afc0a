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
#   scripts/test-db.sh start-cluster DIR
#                                  start a 3-node Galera cluster whose nodes
#                                  live in DIR/node1..3; DIR/env exports
#                                  KAVREL_TEST_CLUSTER_{HOST,USER,PASSWORD},
#                                  KAVREL_TEST_CLUSTER_PORT1..3 and
#                                  KAVREL_TEST_CLUSTER_SOCKET1..3
#   scripts/test-db.sh stop-cluster DIR
#                                  stop the three nodes
#   scripts/test-db.sh start-node DIR N
#                                  start node N of a stopped cluster again
#                                  (it joins the others by incremental
#                                  transfer)
#
# The server listens on 127.0.0.1 only, on a free port, and on a socket in
# DIR. It never reads the machine's option files and never touches another
# server. Root logs in over the socket without a password; the login user
# "kavrel" has a password and may use the loopback address. The login
# "kavrel_tool" is the one the code under test uses: it may only read,
# insert and delete in the tests' databases (kt_*), as the README asks of
# the tool's login.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop|start-tls|tls-files|start-cluster|stop-cluster DIR, or start-node DIR N" >&2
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
CREATE USER IF NOT EXISTS 'kavrel_tool'@'127.0.0.1' IDENTIFIED BY '$password-tool';
CREATE USER IF NOT EXISTS 'kavrel_tool'@'localhost' IDENTIFIED BY '$password-tool';
ALTER USER 'kavrel_tool'@'127.0.0.1' IDENTIFIED BY '$password-tool';
ALTER USER 'kavrel_tool'@'localhost' IDENTIFIED BY '$password-tool';
GRANT SELECT, INSERT, DELETE ON \`kt\\_%\`.* TO 'kavrel_tool'@'127.0.0.1';
GRANT SELECT, INSERT, DELETE ON \`kt\\_%\`.* TO 'kavrel_tool'@'localhost';
SQL
  cat >"$dir/env" <<ENV
export KAVREL_TEST_DB_HOST=127.0.0.1
export KAVREL_TEST_DB_PORT=$port
export KAVREL_TEST_DB_SOCKET=$sock
export KAVREL_TEST_DB_USER=kavrel
export KAVREL_TEST_DB_PASSWORD=$password
export KAVREL_TEST_DB_TOOL_USER=kavrel_tool
export KAVREL_TEST_DB_TOOL_PASSWORD=$password-tool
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

# --- a 3-node Galera cluster on loopback -----------------------------------
#
# Each node has its own data folder, SQL port, socket, group-communication
# port and incremental-transfer port, all on 127.0.0.1. Node 1 is bootstrapped
# alone, gets the users, shut down cleanly, and its data folder is copied to
# seed nodes 2 and 3, so no full state transfer is ever needed: the seeds
# catch up by incremental transfer, and the state-transfer method is the
# SQL-port one (mysqldump), which then only signals and needs no port of
# its own. Buffer pools and the write-set cache are kept small: the
# machine the tests run on is shared.

galera_provider() {
  local p
  for p in /usr/lib/galera/libgalera_smm.so /usr/lib/libgalera_smm.so \
    /usr/lib/x86_64-linux-gnu/galera/libgalera_smm.so; do
    if [ -f "$p" ]; then
      echo "$p"
      return
    fi
  done
  echo "test-db: libgalera_smm.so not found; install the galera-4 package" >&2
  exit 1
}

# Starts node $1 of the cluster in $dir; with $2 = new, it bootstraps a new
# cluster. Ports come from $dir/ports, written by start_cluster.
start_node() {
  local n=$1 mode=${2:-join}
  local node="$dir/node$n"
  # shellcheck disable=SC1091
  . "$dir/ports"
  local sqlVar="sql$n" gcommVar="gcomm$n" istVar="ist$n"
  local sql=${!sqlVar} gcomm=${!gcommVar} ist=${!istVar}
  local peers="gcomm://127.0.0.1:$gcomm1,127.0.0.1:$gcomm2,127.0.0.1:$gcomm3"
  local newCluster=()
  if [ "$mode" = new ]; then
    peers="gcomm://"
    newCluster=(--wsrep-new-cluster)
  fi
  # shellcheck disable=SC2086
  mariadbd --no-defaults --datadir="$node/data" --socket="$node/mysqld.sock" --port="$sql" \
    --bind-address=127.0.0.1 --user="$(id -un)" --pid-file="$node/mysqld.pid" \
    --log-error="$node/error.log" --innodb-buffer-pool-size=32M \
    --innodb-log-file-size=16M --innodb-flush-log-at-trx-commit=2 --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --performance-schema=OFF --max-connections=60 \
    --wsrep-on=ON --wsrep-provider="$(galera_provider)" --wsrep-cluster-name=kavrel-test \
    --wsrep-cluster-address="$peers" --wsrep-node-address="127.0.0.1:$gcomm" \
    --wsrep-node-name="node$n" --wsrep-sst-method=mysqldump --wsrep-sst-auth=root: \
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$gcomm;ist.recv_addr=127.0.0.1:$ist;gcache.size=32M;evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S;evs.install_timeout=PT4S;pc.wait_prim_timeout=PT10S" \
    --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 \
    "${newCluster[@]+"${newCluster[@]}"}" $extra_server_args >/dev/null 2>&1 &
  echo $! >"$node/mysqld.launcher"
  wait_ready "$node"
}

# Waits until the node in $1 answers and is a synced member of the primary
# component.
wait_ready() {
  local node=$1 i=0 state
  while :; do
    state=$(mariadb --no-defaults --socket="$node/mysqld.sock" --user=root -N -B \
      -e "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME='WSREP_LOCAL_STATE_COMMENT'" 2>/dev/null || true)
    [ "$state" = Synced ] && return 0
    i=$((i + 1))
    if [ $i -ge 600 ] || ! kill -0 "$(cat "$node/mysqld.launcher")" 2>/dev/null; then
      echo "test-db: cluster node $node did not start; its log:" >&2
      tail -30 "$node/error.log" >&2 || true
      exit 1
    fi
    sleep 0.1
  done
}

start_cluster() {
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local n
  {
    for n in 1 2 3; do
      echo "sql$n=$(free_port)"
      echo "gcomm$n=$(free_port)"
      echo "ist$n=$(free_port)"
    done
  } >"$dir/ports"
  mkdir -p "$dir/node1"
  mariadb-install-db --no-defaults --datadir="$dir/node1/data" --user="$(id -un)" \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 ||
    { cat "$dir/install.log" >&2; echo "test-db: creating the data folder failed" >&2; exit 1; }
  start_node 1 new
  local password="kavrel-test-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  mariadb --no-defaults --socket="$dir/node1/mysqld.sock" --user=root <<SQL
CREATE USER IF NOT EXISTS 'kavrel'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS 'kavrel'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'kavrel'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'kavrel'@'localhost' WITH GRANT OPTION;
SQL
  stop_node 1
  # A clean shutdown leaves grastate.dat with the cluster's id and seqno,
  # so the copies join by incremental transfer (nothing to transfer).
  for n in 2 3; do
    mkdir -p "$dir/node$n"
    cp -a "$dir/node1/data" "$dir/node$n/data"
  done
  sed -i 's/^safe_to_bootstrap: .*/safe_to_bootstrap: 1/' "$dir/node1/data/grastate.dat"
  start_node 1 new
  start_node 2
  start_node 3
  # shellcheck disable=SC1091
  . "$dir/ports"
  cat >"$dir/env" <<ENV
export KAVREL_TEST_CLUSTER_HOST=127.0.0.1
export KAVREL_TEST_CLUSTER_USER=kavrel
export KAVREL_TEST_CLUSTER_PASSWORD=$password
export KAVREL_TEST_CLUSTER_DIR=$dir
export KAVREL_TEST_CLUSTER_PORT1=$sql1
export KAVREL_TEST_CLUSTER_PORT2=$sql2
export KAVREL_TEST_CLUSTER_PORT3=$sql3
export KAVREL_TEST_CLUSTER_SOCKET1=$dir/node1/mysqld.sock
export KAVREL_TEST_CLUSTER_SOCKET2=$dir/node2/mysqld.sock
export KAVREL_TEST_CLUSTER_SOCKET3=$dir/node3/mysqld.sock
ENV
}

# Stops node $1 cleanly (killing it after 10 s).
stop_node() {
  local node="$dir/node$1" pid=
  [ -d "$node" ] || return 0
  [ -f "$node/mysqld.pid" ] && pid=$(cat "$node/mysqld.pid")
  [ -z "$pid" ] && [ -f "$node/mysqld.launcher" ] && pid=$(cat "$node/mysqld.launcher")
  mariadb-admin --no-defaults --socket="$node/mysqld.sock" --user=root shutdown >/dev/null 2>&1 || true
  if [ -n "$pid" ]; then
    local i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$node/mysqld.pid"
}

stop_cluster() {
  [ -d "$dir" ] || return 0
  # The last node to leave stays bootstrappable; order does not matter here.
  local n
  for n in 3 2 1; do
    stop_node "$n"
  done
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  start-tls) start_tls ;;
  tls-files) tls_files ;;
  start-cluster) start_cluster ;;
  stop-cluster) stop_cluster ;;
  start-node)
    dir=$(cd "$dir" && pwd)
    start_node "${3:?node number}"
    ;;
  *) echo "usage: $0 start|stop|start-tls|tls-files|start-cluster|stop-cluster DIR, or start-node DIR N" >&2; exit 2 ;;
esac
