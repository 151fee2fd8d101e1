#!/usr/bin/env bash
# `ivra call` from a second process: writes persist in the data folder, errors exit non-zero
# with a message, and a damaged store is reported and left untouched.
set -euo pipefail
IVRA=${1:?path to the ivra executable}
DATA=$(mktemp -d)
trap 'rm -rf "$DATA"' EXIT
export IVRA_DATA_DIR="$DATA/data"
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ $("$IVRA" call store.setItem '["greeting","héllo \"you\""]') == "null" ]] || fail "setItem did not answer null"
[[ $("$IVRA" call store.getItem '["greeting"]') == '"héllo \"you\""' ]] || fail "getItem did not read the value back"
[[ $("$IVRA" call store.multiGet '[["missing","greeting"]]') == '[["missing",null],["greeting","héllo \"you\""]]' ]] ||
  fail "multiGet order or nulls wrong"
[[ $("$IVRA" call frame.isAllowedKey '["thought_chat:abc"]') == "true" ]] || fail "isAllowedKey"

# A pinned clock reaches the rules.
IVRA_NOW=1700000000000 "$IVRA" call frame.registerAppOpen >/dev/null
[[ $("$IVRA" call store.getItem '["rate.firstOpen.v1"]') == '"1700000000000"' ]] || fail "IVRA_NOW not used"

set +e
err=$("$IVRA" call no.such '[]' 2>&1 >/dev/null); status=$?
set -e
[[ $status -eq 1 && $err == *"not_found"* ]] || fail "unknown operation: status $status, message '$err'"
set +e
"$IVRA" call store.getItem 'not json' >/dev/null 2>&1; status=$?
set -e
[[ $status -eq 2 ]] || fail "bad params should be a usage error (2), got $status"

# A damaged store: clear message, nothing replaced.
export IVRA_DATA_DIR="$DATA/broken"
mkdir -p "$IVRA_DATA_DIR"
head -c 9000 /dev/urandom > "$IVRA_DATA_DIR/store.sqlite3"
before=$(sha256sum "$IVRA_DATA_DIR/store.sqlite3")
set +e
err=$("$IVRA" call store.getItem '["x"]' 2>&1 >/dev/null); status=$?
set -e
[[ $status -eq 1 && $err == *"store.sqlite3"* ]] || fail "damaged store: status $status, message '$err'"
[[ $(sha256sum "$IVRA_DATA_DIR/store.sqlite3") == "$before" ]] || fail "the damaged store was changed"
# The cloud double answers its test-control endpoints only when started for tests.
DOUBLE="$(dirname "$IVRA")/ivra-cloud-double"
if [[ -x "$DOUBLE" ]]; then
  control_status() {
    local out="$DATA/double-$RANDOM.out"
    "$DOUBLE" "$@" >"$out" &
    local pid=$!
    for _ in $(seq 50); do grep -q listening "$out" && break; sleep 0.1; done
    local url
    url=$(sed -n 's/^listening //p' "$out")
    node -e 'fetch(process.argv[1] + "/__control/requests").then((r) => console.log(r.status), () => console.log("down"))' "$url"
    kill "$pid"; wait "$pid" 2>/dev/null || true
  }
  [[ $(control_status --port 0) == 404 ]] || fail "the double's control endpoints answer without --test-control"
  [[ $(control_status --port 0 --test-control) == 200 ]] || fail "the double's control endpoints are missing with --test-control"
fi
echo "cli: all checks passed"
