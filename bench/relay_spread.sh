#!/usr/bin/env bash
# The relay's load goals measured several times in interleaved rounds, for a machine whose other
# work makes one run say little: each round runs, one after the other,
#   - relay_bench --concurrency beside a fresh Redis server (appendfsync always): 1 and 16 clients;
#   - relay_bench --growth 0.5: 16 clients grow a journal store to 512 MiB with 1 KiB deposits;
#   - relay_bench --big-queue beside a fresh Redis server: 8 clients peek a full 64 MiB queue while
#     another token's deposits are timed, for a journal relay and a relay on that Redis.
# Each Redis starts empty (its own folder, appendonly, appendfsync always, no snapshots), so that
# no round inherits the data or the append-only rewrites of another. The machine's processors and
# load average are printed before every step.
#
# usage: bench/relay_spread.sh [build-dir] [rounds] [steps]
#   defaults: build-rel, 5, "concurrency growth big-queue" (a subset runs only those steps)
set -euo pipefail
BUILD=${1:-build-rel}
ROUNDS=${2:-5}
STEPS=" ${3:-concurrency growth big-queue} "
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH="$ROOT/$BUILD/bench/relay_bench"
[ -x "$BENCH" ] || { echo "build relay_bench first: ninja -C $BUILD relay_bench" >&2; exit 1; }
command -v redis-server >/dev/null || { echo "needs redis-server (scripts/setup --test)" >&2; exit 1; }

TMP=${TMPDIR:-/tmp}
REDIS=
DIR=
stop_redis() {
  if [ -n "$REDIS" ]; then kill "$REDIS" 2>/dev/null || true; wait "$REDIS" 2>/dev/null || true; fi
  if [ -n "$DIR" ]; then rm -rf "$DIR"; fi
  REDIS= DIR=
}
trap stop_redis EXIT
start_redis() {
  DIR=$(mktemp -d "$TMP/redis-spread-XXXXXX")
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  redis-server --bind 127.0.0.1 --port "$PORT" --dir "$DIR" --appendonly yes --appendfsync always \
    --save '' --daemonize no --logfile "$DIR/log" &
  REDIS=$!
  for _ in $(seq 100); do redis-cli -h 127.0.0.1 -p "$PORT" ping >/dev/null 2>&1 && break; sleep 0.05; done
}
machine() { echo "-- $1: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%H:%M:%S) UTC"; }

for round in $(seq "$ROUNDS"); do
  echo "== round $round of $ROUNDS"
  if [[ $STEPS == *" concurrency "* ]]; then
    machine concurrency
    start_redis
    "$BENCH" --concurrency --redis-port "$PORT"
    stop_redis
  fi
  if [[ $STEPS == *" growth "* ]]; then
    machine growth
    "$BENCH" --growth 0.5
  fi
  if [[ $STEPS == *" big-queue "* ]]; then
    machine big-queue
    start_redis
    "$BENCH" --big-queue "127.0.0.1:$PORT"
    stop_redis
  fi
done
