#!/usr/bin/env bash
# The layer check on a small tree: the clean tree passes, and each fault added to it makes the
# check fail with the line that names it.
set -uo pipefail
CHECK=${1:?usage: check_layers_test.sh <check_layers.py>}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0

# A clean tree: two layers, a key catalogue and one owned key.
make_tree() {
  rm -rf "$WORK/tree" && mkdir -p "$WORK/tree/src/low" "$WORK/tree/src/high" "$WORK/tree/src/frame/store"
  cat > "$WORK/tree/LAYERS" <<'LAYERS'
low    low frame/store
high   high
[keys]
app.notes.v1       low
app.drafts.local   low
LAYERS
  printf 'inline constexpr std::string_view NOTES_KEY = "app.notes.v1";\n' > "$WORK/tree/src/frame/store/key_catalogue.h"
  printf '#include "frame/store/key_catalogue.h"\nauto a = read(keys::NOTES_KEY);\nauto b = read("app.notes.v1");\n' > "$WORK/tree/src/low/notes.cpp"
  printf '#include "low/notes.h"\n// "app.notes.v1" in a comment names nothing\n' > "$WORK/tree/src/high/screen.cpp"
  printf '#pragma once\n#include <string>\ninline constexpr const char* kNotesKey = keys::NOTES_KEY.data();\n' > "$WORK/tree/src/low/notes.h"
  # A key of the module's own, outside the catalogue; a setting's name that is no store key.
  printf 'inline constexpr const char* kDraftsKey = "app.drafts.local";\n' >> "$WORK/tree/src/low/notes.h"
  printf 'constexpr const char* kRegionKey = "APP_REGION";\n' >> "$WORK/tree/src/high/screen.cpp"
}

# name | file to write | its text | what the check must print
cases=(
  "an include of a higher layer|low/notes.h|#include \"high/screen.h\"|low/notes.h:1: low includes high/screen.h of high, a higher layer"
  "a file in no layer|extra/thing.cpp|int x;|extra/thing.cpp: belongs to no layer"
  "the key literal outside its owner|high/other.cpp|auto key = \"app.notes.v1\";|high/other.cpp:1: names the key \"app.notes.v1\", which only low may use"
  "the key constant outside its owner|high/other.cpp|auto key = keys::NOTES_KEY;|high/other.cpp:1: names the key \"app.notes.v1\", which only low may use"
  "a key declared twice|low/again.h|inline constexpr const char* kNotes = \"app.notes.v1\";|low/again.h:1: kNotes declares the key \"app.notes.v1\" again; use keys::NOTES_KEY"
  "a catalogue key with no owner|frame/store/key_catalogue.h|inline constexpr std::string_view DRAFTS_KEY = \"app.drafts.v1\";|the catalogue key \"app.drafts.v1\" (DRAFTS_KEY) has no owner under [keys]"
  "the owner's name for the key outside its owner|high/screen.cpp|auto key = read(kNotesKey);|high/screen.cpp:1: names the key \"app.notes.v1\" through kNotesKey, which only low may use"
  "a module's own key through its name outside the module|high/screen.cpp|auto key = read(kDraftsKey);|high/screen.cpp:1: names the key \"app.drafts.local\" through kDraftsKey, which only low may use"
  "a module's own key literal outside the module|high/other.cpp|auto key = \"app.drafts.local\";|high/other.cpp:1: names the key \"app.drafts.local\", which only low may use"
  "a store key declared with no owner|high/other.cpp|constexpr const char* kOtherKey = \"app.other.v1\";|high/other.cpp:1: kOtherKey declares the store key \"app.other.v1\", which has no owner under [keys]"
  "the key constant on a line marked as a field|high/other.cpp|auto key = keys::NOTES_KEY;  // a field, not the store key|high/other.cpp:1: names the key \"app.notes.v1\", which only low may use"
)

make_tree
printf '#pragma once\n' > "$WORK/tree/src/high/screen.h"
if ! out=$(python3 "$CHECK" "$WORK/tree/LAYERS" "$WORK/tree/src" 2>&1); then
  echo "FAIL: the clean tree was refused: $out"; failures=$((failures + 1))
fi

# A record field that happens to share the key's text passes when its line says so.
make_tree
printf '#pragma once\n' > "$WORK/tree/src/high/screen.h"
printf 'bool dark = input.value("app.notes.v1", false);  // a field, not the store key\n' > "$WORK/tree/src/high/other.cpp"
if ! out=$(python3 "$CHECK" "$WORK/tree/LAYERS" "$WORK/tree/src" 2>&1); then
  echo "FAIL: a marked field was refused: $out"; failures=$((failures + 1))
fi

for case in "${cases[@]}"; do
  IFS='|' read -r name file text expected <<< "$case"
  make_tree
  printf '#pragma once\n' > "$WORK/tree/src/high/screen.h"
  mkdir -p "$(dirname "$WORK/tree/src/$file")"
  printf '%s\n' "$text" >> "$WORK/tree/src/$file"
  # An appended line lands after what the file held: the expected line number counts from there.
  lines=$(wc -l < "$WORK/tree/src/$file")
  expected=${expected/:1:/:$lines:}
  out=$(python3 "$CHECK" "$WORK/tree/LAYERS" "$WORK/tree/src" 2>&1)
  status=$?
  if [[ $status -ne 1 ]]; then
    echo "FAIL: $name: the check exited $status"; failures=$((failures + 1))
  elif ! grep -qF -- "$expected" <<< "$out"; then
    echo "FAIL: $name: expected \"$expected\" in: $out"; failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
done
exit $((failures > 0))
