#!/usr/bin/env python3
"""Checks the relative links of the README and of doc/*.md: every [text](path) and
[text](path#anchor) must name a file of the tree and, with an anchor, one of its headings
(anchors as GitHub makes them). Links in code (fenced blocks, `spans`) and to other sites
are left alone. Prints each broken link and exits 1 when there is one.

Usage: scripts/doc_links.py [ROOT]   (default: the tree this script is in)
"""
import os
import re
import sys

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))


def strip_code(text):
    text = re.sub(r"^(```|~~~).*?^\1[^\n]*$", "", text, flags=re.S | re.M)
    text = re.sub(r"^(    |\t).*$", "", text, flags=re.M)  # indented code
    return re.sub(r"(`+)(?:(?!\1).)+?\1", "", text, flags=re.S)


def anchors(path):
    """The anchors of a Markdown file's headings, duplicates numbered as GitHub numbers them."""
    seen = {}
    out = set()
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"^(```|~~~).*?^\1[^\n]*$", "", text, flags=re.S | re.M)
    for line in text.splitlines():
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        a = m.group(1).strip().lower()
        a = re.sub(r"[^\w\- ]", "", a)  # keeps letters, digits, _ and -, drops the rest
        a = a.replace(" ", "-")
        n = seen.get(a, 0)
        seen[a] = n + 1
        out.add(a if n == 0 else f"{a}-{n}")
    return out


def files():
    yield os.path.join(root, "README.md")
    doc = os.path.join(root, "doc")
    if os.path.isdir(doc):
        for name in sorted(os.listdir(doc)):
            if name.endswith(".md"):
                yield os.path.join(doc, name)


broken = 0
checked = 0
for md in files():
    with open(md, encoding="utf-8") as f:
        text = strip_code(f.read())
    for m in re.finditer(r"\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)", text):
        target = m.group(1)
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, mailto: ...
            continue
        checked += 1
        path, _, anchor = target.partition("#")
        dest = os.path.normpath(os.path.join(os.path.dirname(md), path)) if path else md
        where = os.path.relpath(md, root)
        if not os.path.exists(dest):
            print(f"{where}: ({target}): no file {os.path.relpath(dest, root)}")
            broken += 1
        elif anchor and (not dest.endswith(".md") or anchor not in anchors(dest)):
            print(f"{where}: ({target}): no heading #{anchor} in {os.path.relpath(dest, root)}")
            broken += 1

print(f"doc_links: {checked} relative links, {broken} broken")
sys.exit(1 if broken else 0)
