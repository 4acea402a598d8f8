#!/usr/bin/env python3
"""Every relative link of README.md and docs/*.md points at a file or folder
of the source tree (and a #section at a heading of the page it names), and
every path of the tree a page names in backticks (`src/text/`,
`tools/gen-api/*.hpp.in`) exists. Run from anywhere; exit 1 with one line per
fault."""
import glob
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
# The folders of the tree: a backticked word starting with one of them is a
# path of this tree (build/ and the install prefix's bin/, lib/ are not).
TREE = ("bench", "cmake", "docs", "examples", "fuzz", "include", "python", "scripts", "src", "tests", "tools", ".ci")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
CODE = re.compile(r"`([^`\n]+)`")
PATH = re.compile(r"^(?:%s)/[A-Za-z0-9_./*+-]*$" % "|".join(re.escape(t) for t in TREE))


def slug(heading):
    """The anchor GitHub gives a heading: lower case, punctuation dropped, blanks as '-'."""
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    seen, out = {}, set()
    fence = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                fence = not fence
            if fence:
                continue
            m = re.match(r"^#{1,6} (.*)$", line)
            if m:
                s = slug(m.group(1))
                n = seen.get(s, 0)
                seen[s] = n + 1
                out.add(s if n == 0 else "%s-%d" % (s, n))
    return out


def prose(path):
    """The page's lines outside fenced blocks, with their numbers."""
    fence = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith("```"):
                fence = not fence
                continue
            if not fence:
                yield number, line


def check(page):
    faults = []
    here = os.path.dirname(page)
    name = os.path.relpath(page, ROOT)
    for number, line in prose(page):
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target):  # https:, mailto:
                continue
            file, _, section = target.partition("#")
            dest = os.path.normpath(os.path.join(here, file)) if file else page
            if not os.path.exists(dest):
                faults.append("%s:%d: link to %s: no such file" % (name, number, target))
            elif section and dest.endswith(".md") and section not in anchors(dest):
                faults.append("%s:%d: link to %s: no such section" % (name, number, target))
        for word in CODE.findall(line):
            if PATH.match(word) and not glob.glob(os.path.join(ROOT, word)):
                faults.append("%s:%d: `%s`: no such path" % (name, number, word))
    return faults


def main():
    pages = [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
    faults = [fault for page in pages for fault in check(page)]
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("%d pages: every link and named path exists" % len(pages))
    return 0


if __name__ == "__main__":
    sys.exit(main())
