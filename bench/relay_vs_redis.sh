#!/usr/bin/env bash
# Relay deposit rates beside a Redis server with appendfsync always (one synced append per write,
# the same durability as the journal), measured in one run on loopback:
#   - 1 and 16 clients on kept connections, relay and Redis interleaved in shuffled slices;
#   - the latency of every deposit while 16 clients grow a store from 0 to 1 GiB (1 KiB and
#     16 KiB deposits);
#   - one connection per request with 1 MiB, 100 MiB and 1 GiB already stored, for the journal
#     store and the whole-file snapshot store.
# Redis runs before and after the relay figures so that drift of the disk's sync latency shows.
#
# usage: bench/relay_vs_redis.sh [build-dir]     (default build-rel; needs relay_bench built)
set -euo pipefail
BUILD=${1:-build-rel}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH="$ROOT/$BUILD/bench/relay_bench"
[ -x "$BENCH" ] || { echo "build relay_bench first: ninja -C $BUILD relay_bench" >&2; exit 1; }

if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
  apt-get install -y --no-install-recommends redis-server redis-tools >/dev/null
fi

TMP=${TMPDIR:-/tmp}
free_kib=$(df -Pk "$TMP" | awk 'NR==2 {print $4}')
if [ "$free_kib" -lt $((4 * 1024 * 1024)) ]; then
  echo "need 4 GiB free under $TMP for the 1 GiB runs" >&2
  exit 1
fi

DIR=$(mktemp -d "$TMP/redis-bench-XXXXXX")
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
redis-server --bind 127.0.0.1 --port "$PORT" --dir "$DIR" --appendonly yes --appendfsync always \
  --save '' --daemonize no --logfile "$DIR/log" &
REDIS=$!
trap 'kill $REDIS 2>/dev/null; wait $REDIS 2>/dev/null; rm -rf "$DIR"' EXIT
for _ in $(seq 100); do redis-cli -h 127.0.0.1 -p "$PORT" ping >/dev/null 2>&1 && break; sleep 0.05; done

redis_benchmark() {
  echo "redis-benchmark, appendfsync always, SET 1 KiB, one client ($1):"
  redis-benchmark -h 127.0.0.1 -p "$PORT" -t set -d 1024 -n 2000 -c 1 -r 1000000 -q $2 2>/dev/null |
    tr '\r' '\n' | grep -v '^$' | tail -1
}

redis_benchmark "kept connection" ""
redis_benchmark "new connection per request" "-k 0"
# The relay setups and Redis in interleaved slices: the ratio does not depend on the disk's drift.
"$BENCH" --concurrency --redis-port "$PORT"
"$BENCH" --growth 1
"$BENCH" --growth 1 --blob 16384
"$BENCH" --large --redis-port "$PORT" journal
"$BENCH" --large snapshot
redis_benchmark "kept connection" ""
redis_benchmark "new connection per request" "-k 0"
