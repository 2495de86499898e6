#!/usr/bin/env bash
# Relay processes on a Redis Cluster beside a relay on its own journal: starts three Redis
# primaries on loopback (appendonly, appendfsync always: every acknowledged write synced), makes
# them a cluster, and runs relay_bench --redis-relays against it (16 clients, 1 KiB deposits on
# kept connections; one relay process, then two sharing the clients).
#
# usage: bench/relay_redis_cluster.sh [build-dir]     (default build-rel; needs relay_bench built)
set -euo pipefail
BUILD=${1:-build-rel}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH="$ROOT/$BUILD/bench/relay_bench"
[ -x "$BENCH" ] || { echo "build relay_bench first: ninja -C $BUILD relay_bench" >&2; exit 1; }
command -v redis-server >/dev/null || { echo "needs redis-server (scripts/setup --test)" >&2; exit 1; }

DIR=$(mktemp -d "${TMPDIR:-/tmp}/redis-cluster-bench-XXXXXX")
PIDS=()
trap 'kill "${PIDS[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$DIR"' EXIT
SEEDS=()
for i in 0 1 2; do
  port=$((30000 + RANDOM % 20000))
  mkdir -p "$DIR/$i"
  redis-server --bind 127.0.0.1 --port "$port" --dir "$DIR/$i" --cluster-enabled yes \
    --cluster-config-file "$DIR/$i/nodes.conf" --appendonly yes --appendfsync always --save '' \
    --daemonize no --logfile "$DIR/$i/log" &
  PIDS+=($!)
  SEEDS+=("127.0.0.1:$port")
done
for s in "${SEEDS[@]}"; do
  until redis-cli -p "${s##*:}" ping >/dev/null 2>&1; do sleep 0.05; done
done
redis-cli --cluster create "${SEEDS[@]}" --cluster-replicas 0 --cluster-yes >/dev/null
for s in "${SEEDS[@]}"; do
  until redis-cli -p "${s##*:}" cluster info | grep -q 'cluster_state:ok'; do sleep 0.05; done
done
echo "cluster: ${SEEDS[*]} (appendfsync always)"
"$BENCH" --redis-relays "$(IFS=,; echo "${SEEDS[*]}")"
