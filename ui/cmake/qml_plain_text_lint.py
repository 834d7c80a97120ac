#!/usr/bin/env python3
"""Fails on a Text, Label or TextEdit of the interface's QML whose text may
come from outside (anything but a fixed string) and that does not say
`textFormat: Text.PlainText`.

The default format (AutoText) renders whatever looks like markup as rich
text: an application or device named `<img src="http://...">Music` made a
view fetch that address, and tags can hide or restyle a name. A fixed
string (a literal, or qsTr of one) is ours and may stay as it is.

Usage: qml_plain_text_lint.py FILE_OR_FOLDER...   (exit 1 on a finding)
"""
import os
import re
import sys

ELEMENTS = ("Text", "Label", "TextEdit")
PLAIN = re.compile(r"^\s*(?:Text|Label|TextEdit)\.PlainText\s*;?\s*(?://.*)?$")
LITERAL = re.compile(r'^\s*(?:"(?:[^"\\\n]|\\.)*"|qsTr\(\s*"(?:[^"\\\n]|\\.)*"\s*\))\s*;?\s*(?://.*)?$')
OPENING = re.compile(r"(?<![\w.])(%s)\s*\{" % "|".join(ELEMENTS))


def blank_strings_and_comments(source):
    """The source with the insides of string literals and comments replaced
    by spaces (newlines kept), so that braces in them do not count."""
    out = []
    i, n = 0, len(source)
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            end = source.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("".join(ch if ch == "\n" else " " for ch in source[i:end]))
            i = end
        elif c in "\"'`":
            j = i + 1
            while j < n and source[j] != c:
                j += 2 if source[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + "".join(ch if ch == "\n" else " " for ch in source[i + 1 : j - 1]) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def top_level_lines(source, masked, start, end):
    """The lines of the block [start, end) that lie at its own depth, taken
    from the original source (nested objects left out)."""
    depth = 0
    keep = []
    for k in range(start, end):
        c = masked[k]
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        elif depth == 0:
            keep.append(source[k])
    return "".join(keep)


def binding(text, name):
    """The value after `name:` at the start of a statement, or None."""
    for statement in re.split(r"[\n;]", text):
        match = re.match(r"^\s*%s\s*:\s*(.*)$" % re.escape(name), statement)
        if match:
            return match.group(1)
    return None


def findings(path):
    with open(path, encoding="utf-8") as f:
        source = f.read()
    masked = blank_strings_and_comments(source)
    for match in OPENING.finditer(masked):
        start = match.end()
        depth, k = 1, start
        while k < len(masked) and depth:
            if masked[k] == "{":
                depth += 1
            elif masked[k] == "}":
                depth -= 1
            k += 1
        body = top_level_lines(source, masked, start, k - 1)
        text = binding(body, "text")
        fmt = binding(body, "textFormat")
        line = source.count("\n", 0, match.start()) + 1
        if fmt is not None and PLAIN.match(fmt):
            continue
        if fmt is None and text is not None and LITERAL.match(text):
            continue
        shown = "(set from elsewhere)" if text is None else text.strip()[:70]
        yield "%s:%d: %s with text %s needs textFormat: Text.PlainText" % (path, line, match.group(1), shown)


def qml_files(arguments):
    for argument in arguments:
        if os.path.isdir(argument):
            for folder, _, names in os.walk(argument):
                for name in sorted(names):
                    if name.endswith(".qml"):
                        yield os.path.join(folder, name)
        else:
            yield argument


def main(arguments):
    if not arguments:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    found = [line for path in qml_files(arguments) for line in findings(path)]
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
