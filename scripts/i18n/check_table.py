#!/usr/bin/env python3
"""Checks en.json against the product document.

Usage: check_table.py DOCUMENT EN_JSON

Reports, and exits 1 when any is found:
- a table that is not in its committed form (sorted keys, two-space indentation, UTF-8, final newline);
- placeholders written as {{name}} instead of %{name};
- dotted keys quoted in backticks in the document whose first segment is a table root (or that
  continue a key quoted earlier on the same line, such as `guidedPrograms.cta.review`,
  `cta.continue`) and that the table does not hold, neither at the root nor as the end of a
  longer path.
Keys that are record fields rather than texts (for example `recap.updatedAt`) show up as missing
too; a person decides which of those matter.
"""
import json
import re
import sys

KEY = re.compile(r"`([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z0-9_]+)+)`")


def lookup(table, key):
    node = table
    for part in key.split("."):
        if isinstance(node, dict) and part in node:
            node = node[part]
        else:
            return None
    return node


def paths(node, prefix=""):
    if isinstance(node, dict):
        for name, child in node.items():
            path = f"{prefix}.{name}" if prefix else name
            yield path
            yield from paths(child, path)


def resolve(table, key, earlier, all_paths):
    """The key itself, the key read relative to a key quoted before it on the same line, or a
    relative key that ends a path of the table (the document often names a group once in prose)."""
    if lookup(table, key) is not None:
        return key
    parts = key.split(".")
    for previous in reversed(earlier):
        base = previous.split(".")
        for cut in range(len(base), 0, -1):
            candidate = ".".join(base[:cut] + parts)
            if lookup(table, candidate) is not None:
                return candidate
    suffix = "." + key
    return next((path for path in all_paths if path.endswith(suffix)), None)


def main():
    document_path, table_path = sys.argv[1], sys.argv[2]
    with open(document_path, encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    with open(table_path, encoding="utf-8") as handle:
        text = handle.read()
    table = json.loads(text)
    problems = []
    if text != json.dumps(table, ensure_ascii=False, indent=2, sort_keys=True) + "\n":
        problems.append("table is not in its committed form (sorted keys, indent 2, final newline)")
    for match in re.finditer(r"\{\{\s*\w+\s*\}\}", text):
        problems.append(f"placeholder style {match.group(0)}")
    roots = set(table)
    all_paths = list(paths(table))
    for number, line in enumerate(lines, 1):
        earlier = []
        for match in KEY.finditer(line):
            key = match.group(1)
            found = resolve(table, key, earlier, all_paths)
            if found is None:
                if key.split(".")[0] in roots or earlier:
                    problems.append(f"line {number}: {key} is not in the table")
            else:
                earlier.append(found)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
