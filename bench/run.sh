#!/usr/bin/env bash
# Benchmarks: start-up time and memory against a minimal GTK + WebKitGTK page, the store through
# the core against raw SQLite, one send and the memory steps of a reply, `ivra call` end to end,
# and the executable's size. Prints figures and ratios; nothing here passes or fails on a time.
set -euo pipefail
BUILD=${1:-build}
BIN="$BUILD/bin"
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"; [[ -n ${XVFB_PID:-} ]] && kill $XVFB_PID 2>/dev/null || true' EXIT

if [[ -z ${DISPLAY:-} ]]; then
  for n in $(seq 150 250); do [[ -e /tmp/.X11-unix/X$n ]] || break; done
  Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  export DISPLAY=":$n"
  sleep 1
fi

# Resident memory (kB) of a process and all its descendants (host plus web view processes).
tree_rss() {
  local pids=("$1") all=() pid
  while ((${#pids[@]})); do
    pid=${pids[0]}; pids=("${pids[@]:1}"); all+=("$pid")
    mapfile -t children < <(pgrep -P "$pid" || true)
    pids+=("${children[@]}")
  done
  local total=0 rss
  for pid in "${all[@]}"; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${rss:-0}))
  done
  echo "$total"
}

# Starts a program, waits for its first-paint file, lets it idle, measures memory, stops it.
measure() {
  local label=$1; shift
  local file="$OUT/$label.paint"
  rm -f "$file"
  IVRA_BENCH_FIRST_PAINT_FILE="$file" IVRA_DATA_DIR="$OUT/data-$label" "$@" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 1 300); do [[ -s $file ]] && break; sleep 0.1; done
  sleep 3
  local rss; rss=$(tree_rss "$pid")
  kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
  echo "$(cat "$file" 2>/dev/null || echo nan) $rss"
}

runs=5
app_times=(); base_times=(); app_mem=(); base_mem=()
for i in $(seq 1 $runs); do
  read -r t m < <(measure base "$BIN/ivra_baseline_webview"); base_times+=("$t"); base_mem+=("$m")
  # A person who has been onboarded: the launch screen, then the tabs.
  mkdir -p "$OUT/data-app"
  IVRA_DATA_DIR="$OUT/data-app" "$BIN/ivra" call store.setItem '["bj.onboarding.completed","1"]' >/dev/null
  read -r t m < <(measure app "$BIN/ivra"); app_times+=("$t"); app_mem+=("$m")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
at=$(median "${app_times[@]}"); bt=$(median "${base_times[@]}")
am=$(median "${app_mem[@]}"); bm=$(median "${base_mem[@]}")
echo "start-up to first paint (median of $runs): ivra ${at} ms, baseline ${bt} ms, ratio $(awk "BEGIN {printf \"%.2f\", $at/$bt}")"
echo "memory once idle, all processes (median of $runs): ivra $((am / 1024)) MiB, baseline $((bm / 1024)) MiB, ratio $(awk "BEGIN {printf \"%.2f\", $am/$bm}")"

"$BIN/ivra_store_bench" "$OUT/store"
"$BIN/ivra_send_bench" "$OUT/send"
"$BIN/ivra_memory_bench" "$OUT/memory"
"$BIN/ivra_mirror_bench" "$OUT/mirror"
"$BIN/ivra_stream_bench"
"$BIN/ivra_sync_bench"

bash "$(dirname "$0")/cli_start.sh" "$BUILD"

cp "$BIN/ivra" "$OUT/ivra.stripped" && strip "$OUT/ivra.stripped"
echo "executable size, stripped: $(( $(stat -c %s "$OUT/ivra.stripped") / 1024 )) KiB (unstripped $(( $(stat -c %s "$BIN/ivra") / 1024 )) KiB); window library $(( $(stat -c %s "$BIN/libivra_window.so") / 1024 )) KiB"
