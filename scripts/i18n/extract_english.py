#!/usr/bin/env python3
"""Collects key/English pairs quoted in the product document and merges them into en.json.

Usage: extract_english.py DOCUMENT EN_JSON [--dry-run]

Recognised forms: "Text" (`key` ...), `key` ("Text" ...), `key` "Text". Keys whose first
segment is not a known table root are reported on standard error for a person to place, and
entries already in en.json are never overwritten: the committed table is the product, this is
only a helper for keeping it complete.
"""
import json
import re
import sys

ROOTS = {
    "ivra", "settings", "auth", "notifications", "profile", "resources", "alerts", "support_screen",
    "onboarding", "common", "languageScreen", "tabs", "app_lock", "security_wizard", "emotions",
}
KEY = r"[a-zA-Z_][a-zA-Z0-9_]*(?:\.[a-zA-Z0-9_]+)+"
PATTERNS = [
    ("before", re.compile(r'"([^"\n]*)"\s*\(`(' + KEY + r')`')),
    ("after", re.compile(r'`(' + KEY + r')`\s*\("([^"\n]*)"')),
    ("after", re.compile(r'`(' + KEY + r')`\s*"([^"\n]*)"')),
]
PLACEHOLDER = re.compile(r"\{\{\s*(\w+)\s*\}\}|(?<!%)\{(\w+)\}")


def normalise_placeholders(text):
    return PLACEHOLDER.sub(lambda m: "%{" + (m.group(1) or m.group(2)) + "}", text)


def pairs(document):
    found = {}
    for line_number, line in enumerate(document.splitlines(), 1):
        for order, pattern in PATTERNS:
            for match in pattern.finditer(line):
                text, key = match.groups() if order == "before" else match.groups()[::-1]
                found.setdefault(key, (normalise_placeholders(text), line_number))
    return found


def insert(table, key, text):
    node = table
    parts = key.split(".")
    for part in parts[:-1]:
        child = node.setdefault(part, {})
        if not isinstance(child, dict):
            return f"'{key}': '{part}' is a text, not a group"
        node = child
    leaf = parts[-1]
    if isinstance(node.get(leaf), dict):
        return f"'{key}' is a group, not a text"
    node.setdefault(leaf, text)
    return None


def main():
    document_path, table_path = sys.argv[1], sys.argv[2]
    with open(document_path, encoding="utf-8") as handle:
        document = handle.read()
    try:
        with open(table_path, encoding="utf-8") as handle:
            table = json.load(handle)
    except FileNotFoundError:
        table = {}
    for key, (text, line_number) in sorted(pairs(document).items()):
        if key.split(".")[0] not in ROOTS:
            print(f"line {line_number}: relative or unknown key {key} = {text!r}", file=sys.stderr)
            continue
        problem = insert(table, key, text)
        if problem:
            print(f"line {line_number}: conflict: {problem}", file=sys.stderr)
    if "--dry-run" not in sys.argv:
        with open(table_path, "w", encoding="utf-8") as handle:
            json.dump(table, handle, ensure_ascii=False, indent=2, sort_keys=True)
            handle.write("\n")


if __name__ == "__main__":
    main()
