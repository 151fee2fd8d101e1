#!/usr/bin/env python3
"""Checks the core's sources against the declared order of its layers and owners of its keys.

Usage: check_layers.py [LAYERS file] [source folder]   (defaults: core/LAYERS, core/src)

The LAYERS file lists the layers bottom to top, one a line: the layer's name, then the folders
or file stems (paths under the source folder, without extension) that belong to it. The longest
matching path decides a file's layer. A file may include files of its own layer and of the layers
listed before it, never of a layer listed after it; a file that belongs to no layer is reported.

After a line "[keys]", each line names a store key and the path of its owning module: only files
under that path (and the key catalogue) may name the key, either as the literal or as its
catalogue constant, or as a name that a header of the owner declares for it (an alias such as
`inline constexpr const char* kNotesKey = keys::NOTES_KEY.data();`), used by a file that includes
that header. A key that a module declares for itself (not in the catalogue) is listed there
too, and the name its owner declares for it is checked the same way. Every key of the catalogue
has exactly one owner, and an owner lies inside a layer. Everywhere, a constant declared with the
literal of a catalogue key outside the catalogue is reported: a key is declared once; and a
constant named as a key (`kSomethingKey`, `SOMETHING_KEY`, or a `...KeyPrefix`) whose text reads
like a store key (starting with a lower-case letter) is reported unless its key has an owner. A
line that uses the same text as a field of a record (not as the key) says so with the comment
"// a field, not the store key".

Prints one line per fault and exits 1 when there is any; prints a summary and exits 0 otherwise.
"""
import os
import re
import sys

CATALOGUE = "frame/store/key_catalogue"
FIELD_MARK = "// a field, not the store key"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
STRING = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
CONSTANT = re.compile(r'\b([A-Za-z_]\w*)\s*(?:=\s*|\(\s*|\{\s*)"((?:[^"\\\n]|\\.)*)"\s*[)}]?\s*;')
KEY_NAME = re.compile(r"^(k[A-Z]\w*Key(Prefix)?|[A-Z][A-Z0-9_]*_KEY(_PREFIX)?)$")
STORE_KEY_TEXT = re.compile(r"^[a-z][A-Za-z0-9_.:-]*$")
ALIAS = re.compile(r'\b([A-Za-z_]\w*)\s*(?:=\s*|\(\s*|\{\s*)(?:std::string(?:_view)?\s*[({]\s*)?keys::([A-Z][A-Z0-9_]*)\b')


def read_layers(path):
    layers, owners = [], []
    section = "layers"
    with open(path, encoding="utf-8") as handle:
        for number, raw in enumerate(handle, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line == "[keys]":
                section = "keys"
                continue
            words = line.split()
            if len(words) < 2:
                sys.exit(f"{path}:{number}: a line needs a name and at least one path")
            if section == "layers":
                layers.append((words[0], [w.strip("/") for w in words[1:]]))
            else:
                owners.append((words[0], words[1].strip("/")))
    return layers, owners


def layer_of(relative, layers):
    """The index of the layer a file belongs to, or None."""
    stem = os.path.splitext(relative)[0]
    best, best_length = None, -1
    for index, (_, paths) in enumerate(layers):
        for path in paths:
            if (stem == path or relative.startswith(path + "/")) and len(path) > best_length:
                best, best_length = index, len(path)
    return best


def under(relative, owner):
    stem = os.path.splitext(relative)[0]
    return stem == owner or relative.startswith(owner + "/")


def strip_comments(text):
    """The text with comments blanked out (line numbers kept), strings left as they are."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def main():
    layers_path = sys.argv[1] if len(sys.argv) > 1 else "core/LAYERS"
    root = sys.argv[2] if len(sys.argv) > 2 else "core/src"
    layers, owners = read_layers(layers_path)
    faults = []

    files = []
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if name.endswith((".h", ".cpp")):
                files.append(os.path.relpath(os.path.join(folder, name), root))
    files.sort()

    # The catalogue's constants and their literals.
    catalogue_constants = {}
    for relative in files:
        if os.path.splitext(relative)[0] == CATALOGUE:
            with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as handle:
                for name, literal in CONSTANT.findall(strip_comments(handle.read())):
                    catalogue_constants[literal] = name
    owned = {key: (owner, catalogue_constants.get(key)) for key, owner in owners}
    seen = set()
    for key, owner in owners:
        if key in seen:
            faults.append(f"{layers_path}: the key \"{key}\" has more than one owner")
        seen.add(key)
        if layer_of(owner + "/", layers) is None:
            faults.append(f"{layers_path}: the owner {owner} of \"{key}\" belongs to no layer")
    for literal, name in sorted(catalogue_constants.items()):
        if literal not in owned:
            faults.append(f"{layers_path}: the catalogue key \"{literal}\" ({name}) has no owner under [keys]")

    # Names that an owner's headers declare for its keys, and the header that declares each.
    constant_keys = {constant: key for key, (owner, constant) in owned.items() if constant}
    aliases = {}
    for relative in files:
        if not relative.endswith(".h"):
            continue
        with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as handle:
            for line in strip_comments(handle.read()).split("\n"):
                if not re.search(r"\b(const|constexpr)\b", line):
                    continue
                for name, constant in ALIAS.findall(line):
                    key = constant_keys.get(constant)
                    if key and under(relative, owned[key][0]):
                        aliases[name] = (key, owned[key][0], relative)
                # The owner's own declaration of a key the catalogue does not hold.
                for name, literal in CONSTANT.findall(line):
                    if literal in owned and owned[literal][1] is None and under(relative, owned[literal][0]):
                        aliases[name] = (literal, owned[literal][0], relative)

    checked_includes = 0
    for relative in files:
        source_layer = layer_of(relative, layers)
        if source_layer is None:
            faults.append(f"{relative}: belongs to no layer in {layers_path}")
            continue
        with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as handle:
            text = handle.read()
        code = strip_comments(text)
        raw_lines = text.split("\n")
        included = {match.group(1) for match in map(INCLUDE.match, code.split("\n")) if match}
        visible_aliases = [(name, key, owner) for name, (key, owner, header) in aliases.items()
                           if header in included and not under(relative, owner)]
        for number, line in enumerate(code.split("\n"), 1):
            include = INCLUDE.match(line)
            if include:
                target = include.group(1)
                if not os.path.exists(os.path.join(root, target)):
                    continue  # a header of another part of the project or of a library
                checked_includes += 1
                target_layer = layer_of(target, layers)
                if target_layer is None:
                    faults.append(f"{relative}:{number}: includes {target}, which belongs to no layer")
                elif target_layer > source_layer:
                    faults.append(f"{relative}:{number}: {layers[source_layer][0]} includes {target} of "
                                  f"{layers[target_layer][0]}, a higher layer")
                continue
            in_catalogue = os.path.splitext(relative)[0] == CATALOGUE
            if in_catalogue:
                continue
            declaration = re.search(r"\b(const|constexpr)\b", line)
            for name, literal in CONSTANT.findall(line) if declaration else []:
                if literal in catalogue_constants:
                    faults.append(f"{relative}:{number}: {name} declares the key \"{literal}\" again; use "
                                  f"keys::{catalogue_constants[literal]}")
                elif literal not in owned and KEY_NAME.match(name) and STORE_KEY_TEXT.match(literal):
                    faults.append(f"{relative}:{number}: {name} declares the store key \"{literal}\", which has no "
                                  f"owner under [keys]")
            field_only = number <= len(raw_lines) and FIELD_MARK in raw_lines[number - 1]
            for key, (owner, constant) in owned.items():
                if under(relative, owner):
                    continue
                named = not field_only and any(literal == key for literal in STRING.findall(line))
                named = named or (constant is not None and re.search(r"\b" + constant + r"\b", line))
                if named:
                    faults.append(f"{relative}:{number}: names the key \"{key}\", which only {owner} may use")
            for name, key, owner in visible_aliases:
                if re.search(r"\b" + name + r"\b", line):
                    faults.append(f"{relative}:{number}: names the key \"{key}\" through {name}, which only {owner} "
                                  f"may use")

    for fault in faults:
        print(fault)
    sys.stdout.flush()
    if faults:
        print(f"{len(faults)} fault(s) against {layers_path}", file=sys.stderr)
        return 1
    print(f"{len(files)} files, {checked_includes} includes and {len(owned)} owned keys follow {layers_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
