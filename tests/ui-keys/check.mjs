#!/usr/bin/env node
// Every text key the page's source names must have an English text: scans ui/src for
// t("key") / t('key') calls and labelKey / titleKey strings and looks each key up in
// resources/i18n/en.json. Keys built at run time (template strings, variables) are not seen.
// Usage: node check.mjs [source root]; exits 1 with the list of missing keys.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const CALL = /(?<![\w$])t\(\s*(["'])((?:(?!\1)[^\\\n])+)\1/g;
const NAMED = /\b(?:labelKey|titleKey)\s*[:=]\s*\{?\s*(["'])((?:(?!\1)[^\\\n])+)\1/g;

export function keysIn(source) {
  const found = [];
  for (const pattern of [CALL, NAMED]) {
    for (const match of source.matchAll(pattern)) {
      const line = source.slice(0, match.index).split("\n").length;
      found.push({ key: match[2], line });
    }
  }
  return found;
}

export function textAt(table, key) {
  let node = table;
  for (const part of key.split(".")) {
    if (!node || typeof node !== "object" || Array.isArray(node) || !(part in node)) return undefined;
    node = node[part];
  }
  return node;
}

function sourceFiles(folder) {
  const files = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) files.push(...sourceFiles(path));
    else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) && !name.endsWith(".d.ts")) files.push(path);
  }
  return files;
}

export function missingKeys(root) {
  const english = JSON.parse(readFileSync(join(root, "resources/i18n/en.json"), "utf8"));
  const missing = [];
  let seen = 0;
  for (const file of sourceFiles(join(root, "ui/src"))) {
    for (const { key, line } of keysIn(readFileSync(file, "utf8"))) {
      seen++;
      const text = textAt(english, key);
      // A list or record is read whole by its screen; only a blank or absent entry is missing.
      const present = typeof text === "string" ? text.trim() !== "" : text !== undefined && text !== null;
      if (!present) missing.push(`${key}  (${relative(root, file)}:${line})`);
    }
  }
  return { missing, seen };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "../.."));
  const { missing, seen } = missingKeys(root);
  if (missing.length > 0) {
    console.error(`${missing.length} text key(s) used in ui/src have no English text in resources/i18n/en.json:`);
    for (const entry of missing) console.error(`  ${entry}`);
    process.exit(1);
  }
  console.log(`ui-keys: all ${seen} text key uses in ui/src have an English text`);
}
