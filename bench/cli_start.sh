#!/usr/bin/env bash
# `ivra call store.getItem` against the sqlite3 command reading the same key of the same store,
# run alternately so that both see the same machine load. Prints the medians and their ratio.
# Usage: bench/cli_start.sh <build folder> [runs]
set -euo pipefail
BUILD=${1:-build}
RUNS=${2:-30}
IVRA="$BUILD/bin/ivra"
command -v sqlite3 >/dev/null || { echo "cli start-up: sqlite3 is not installed, skipped"; exit 0; }
DATA=$(mktemp -d)
trap 'rm -rf "$DATA"' EXIT
export IVRA_DATA_DIR="$DATA"
"$IVRA" call store.setItem '["bench.key","a value"]' >/dev/null
DB="$DATA/store.sqlite3"
[[ $(sqlite3 "$DB" "SELECT value FROM kv WHERE key = 'bench.key'") == "a value" ]] || { echo "the store is not where expected"; exit 1; }

# Microseconds one command takes, its output dropped.
micros() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

ivra_times=(); sqlite_times=()
for _ in $(seq 1 "$RUNS"); do
  ivra_times+=("$(micros "$IVRA" call store.getItem '["bench.key"]')")
  sqlite_times+=("$(micros sqlite3 "$DB" "SELECT value FROM kv WHERE key = 'bench.key'")")
done
im=$(median "${ivra_times[@]}"); sm=$(median "${sqlite_times[@]}")
awk -v i="$im" -v s="$sm" -v n="$RUNS" 'BEGIN {
  printf "ivra call store.getItem vs sqlite3 reading the same key (median of %d, side by side): ivra %.1f ms, sqlite3 %.1f ms, ratio %.2f\n", n, i / 1000, s / 1000, i / s }'
