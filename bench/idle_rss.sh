#!/bin/bash
# Resident memory of talmerd builds at idle: started, no rules, both stores on
# a private redis-server (port 6379 of 127.0.0.9), InfluxDB and the alerting
# service unreachable. Runs each build in turn, ROUNDS times, and prints VmRSS
# and VmHWM 6 s after the start.
#
#   bench/idle_rss.sh [--rounds N] TALMERD [TALMERD...]
set -eu
rounds=3
if [ "${1:-}" = "--rounds" ]; then rounds=$2; shift 2; fi
[ $# -ge 1 ] || { sed -n '2,7p' "$0"; exit 2; }
dir=$(mktemp -d)
rpid= tpid=
cleanup() {
  [ -n "$tpid" ] && kill -INT "$tpid" 2>/dev/null && wait "$tpid" 2>/dev/null
  [ -n "$rpid" ] && kill "$rpid" 2>/dev/null && wait "$rpid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
redis-server --bind 127.0.0.9 --port 6379 --save "" --appendonly no --dir "$dir" >/dev/null &
rpid=$!
for _ in $(seq 50); do redis-cli -h 127.0.0.9 ping >/dev/null 2>&1 && break; sleep 0.1; done
cat >"$dir/talmerd.conf" <<CONF
{"alerting": {"host": "127.0.0.10", "ssl_cert": "$dir/none.pem", "ssl_key": "$dir/none.key"},
 "check_store": {"host": "127.0.0.9", "prefix": "checks"},
 "state_store": {"host": "127.0.0.9", "prefix": "state"},
 "metrics": {"host": "127.0.0.1", "port": 9, "dbname": "x", "write_uri": "/write"},
 "influxdb": {"hostname": "127.0.0.1", "port": 9, "dbname": "x"},
 "tuning": {"worker_threads": 2}}
CONF
for round in $(seq "$rounds"); do
  for bin in "$@"; do
    "$bin" --config "$dir/talmerd.conf" >/dev/null 2>&1 &
    tpid=$!
    sleep 6
    rss=$(awk '/^VmRSS/ {print $2}' /proc/$tpid/status)
    hwm=$(awk '/^VmHWM/ {print $2}' /proc/$tpid/status)
    kill -INT "$tpid"; wait "$tpid" || true
    tpid=
    echo "round $round  $bin  VmRSS ${rss} kB  VmHWM ${hwm} kB"
  done
done
