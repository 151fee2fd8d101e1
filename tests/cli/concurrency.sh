#!/usr/bin/env bash
# Two processes on one data folder: every send and every remembered line that `ivra call`
# acknowledged is in the store afterwards. Bounded: stops sending after 15 s.
set -euo pipefail
IVRA=${1:?path to the ivra executable}
DATA=$(mktemp -d)
trap 'rm -rf "$DATA"' EXIT
export IVRA_DATA_DIR="$DATA/data"
fail() { echo "FAIL: $*" >&2; exit 1; }
"$IVRA" call store.getItem '["warm-up"]' >/dev/null

EACH=${IVRA_CONCURRENCY_EACH:-40}
deadline=$((SECONDS + 15))
writer() {
  local name=$1 acked=0
  for ((i = 0; i < EACH && SECONDS < deadline; i++)); do
    if "$IVRA" call conversation.sendMessage "[\"shared\", \"$name message $i\"]" >/dev/null 2>>"$DATA/$name.err"; then
      echo "$name message $i" >>"$DATA/$name.sent"
    fi
    if "$IVRA" call memory.rememberIvraMemoryAcrossChats "[\"$name keeps fact $i\"]" >/dev/null 2>>"$DATA/$name.err"; then
      echo "$name keeps fact $i" >>"$DATA/$name.remembered"
    fi
  done
}
touch "$DATA"/{a,b}.{sent,remembered,err}
writer a & first=$!
writer b & second=$!
wait $first $second

stored=$("$IVRA" call conversation.loadThreadMessages '["shared"]')
memory=$("$IVRA" call memory.loadIvraContinuityMeta '[]')
acked=$(cat "$DATA"/a.sent "$DATA"/b.sent | wc -l)
remembered=$(cat "$DATA"/a.remembered "$DATA"/b.remembered | wc -l)
(( acked >= 4 )) || fail "only $acked sends were acknowledged: $(head -c 400 "$DATA"/a.err)"
lost=0
while IFS= read -r line; do
  [[ $stored == *"\"$line\""* ]] || { echo "lost send: $line" >&2; lost=$((lost + 1)); }
done < <(cat "$DATA"/a.sent "$DATA"/b.sent)
while IFS= read -r line; do
  [[ $memory == *"$line"* ]] || { echo "lost memory: $line" >&2; lost=$((lost + 1)); }
done < <(cat "$DATA"/a.remembered "$DATA"/b.remembered)
(( lost == 0 )) || fail "$lost of $acked sends and $remembered memories acknowledged but not stored"
echo "concurrency: $acked sends and $remembered memories from two processes, none lost"
