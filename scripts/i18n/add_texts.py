#!/usr/bin/env python3
"""Merges a fragment of English texts into en.json, safely when several people edit at once.

Usage: add_texts.py FRAGMENT_JSON [EN_JSON]

The fragment is a nested object shaped like en.json. New keys are added; a key that already
holds the same value is left alone; a key that holds a different value is reported and the file
is not changed (exit 1), so an existing text is never overwritten by accident. The file is
rewritten in its committed form (sorted keys, two-space indentation, UTF-8, final newline)
while holding an exclusive lock on it.
"""
import fcntl
import json
import os
import sys


def merge(target, fragment, path, conflicts):
    for key, value in fragment.items():
        where = f"{path}.{key}" if path else key
        if key not in target:
            target[key] = value
        elif isinstance(target[key], dict) and isinstance(value, dict):
            merge(target[key], value, where, conflicts)
        elif target[key] != value:
            conflicts.append(where)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    table_path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "..", "resources", "i18n", "en.json")
    with open(sys.argv[1], encoding="utf-8") as handle:
        fragment = json.load(handle)
    with open(table_path, "r+", encoding="utf-8") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        table = json.load(handle)
        conflicts = []
        merge(table, fragment, "", conflicts)
        if conflicts:
            print("already present with a different text: " + ", ".join(conflicts), file=sys.stderr)
            return 1
        handle.seek(0)
        handle.truncate()
        handle.write(json.dumps(table, indent=2, ensure_ascii=False, sort_keys=True) + "\n")
        handle.flush()
        os.fsync(handle.fileno())
    return 0


if __name__ == "__main__":
    sys.exit(main())
