#!/usr/bin/env python3
"""Fails on a dead relative link in the repository's Markdown files.

usage: check_links.py ROOT

Checks every *.md file under ROOT (hidden directories and build trees, those
holding a CMakeCache.txt, left out):

- each relative link, [text](target), ![alt](target), [id]: target and an
  HTML href or src: its path must exist inside ROOT, and its #anchor must be a
  heading (or an <a id=...>/<a name=...>) of the Markdown file it names, or a
  line (#L12, #L12-L20) of any other file;
- each code span that names a repository path (`src/agent/`, `cmake/tests.cmake`;
  its first component an existing top-level directory of ROOT, globs allowed):
  it must exist.

Links with a scheme (https:, mailto:) are not followed. Fenced code blocks and
HTML comments are neither links nor paths. Prints one line per dead link,
"FILE:LINE: TARGET: WHY", and exits with 1 when there is any.
"""

import glob
import os
import re
import sys
import unicodedata

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
SETEXT_UNDERLINE = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
HTML_ANCHOR = re.compile(r"""<a\s[^>]*\b(?:id|name)\s*=\s*["']([^"']+)["']""", re.IGNORECASE)
HTML_LINK = re.compile(r"""<(?:a|img)\s[^>]*\b(?:href|src)\s*=\s*["']([^"']+)["']""",
                       re.IGNORECASE)
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:[ \t]*<?([^>\s]+)>?")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
LINE_ANCHOR = re.compile(r"^L(\d+)(?:-L(\d+))?$")


def markdown_files(root):
    for directory, subdirectories, files in os.walk(root):
        subdirectories[:] = sorted(
            d for d in subdirectories
            if not d.startswith(".")
            and not os.path.exists(os.path.join(directory, d, "CMakeCache.txt")))
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(directory, name)


def strip_comments(text):
    """HTML comments blanked out, their line breaks kept so line numbers hold."""
    return re.sub(r"<!--.*?-->", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text,
                  flags=re.DOTALL)


def prose_lines(text):
    """(line number, line) outside fenced code blocks and HTML comments."""
    fence = None
    for number, line in enumerate(strip_comments(text).split("\n"), start=1):
        opened = FENCE.match(line)
        if fence is None:
            if opened:
                fence = opened.group(1)
                continue
            yield number, line
        elif opened and opened.group(1)[0] == fence[0] and len(opened.group(1)) >= len(fence):
            fence = None


def heading_text(raw):
    """What a heading renders as: code spans, links and emphasis reduced to their text."""
    text = CODE_SPAN.sub(lambda m: m.group(2).strip(), raw)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"<[^>]+>", "", text)
    return text


def slug(text):
    """The anchor a heading gets: lower case, punctuation dropped, spaces as hyphens."""
    text = heading_text(text).strip().lower()
    kept = []
    for char in text:
        category = unicodedata.category(char)
        if char in " -_" or category[0] in "LN" or category == "Mn":
            kept.append(char)
    return "".join(kept).replace(" ", "-")


def anchors_of(path):
    with open(path, encoding="utf-8") as file:
        text = file.read()
    anchors = set()
    seen = {}
    previous = ""
    for _, line in prose_lines(text):
        anchors.update(HTML_ANCHOR.findall(line))
        heading = ATX_HEADING.match(line)
        if heading:
            title = heading.group(2)
        elif (SETEXT_UNDERLINE.match(line) and previous.strip()
              and not previous.lstrip().startswith(("|", "-", "*", "+", ">"))):
            title = previous.strip()
        else:
            title = None
        if title is not None:
            base = slug(title)
            count = seen.get(base, 0)
            seen[base] = count + 1
            anchors.add(base if count == 0 else f"{base}-{count}")
        previous = line
    return anchors


def link_targets(line):
    """The targets of the links on one line of prose (code spans are no links)."""
    prose = CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)
    targets = []
    for match in re.finditer(r"\]\(", prose):
        start = match.end()
        rest = prose[start:]
        if rest.startswith("<"):
            end = rest.find(">")
            if end > 0:
                targets.append(rest[1:end])
            continue
        depth = 0
        target = ""
        for char in rest:
            if char == "(":
                depth += 1
            elif char == ")":
                if depth == 0:
                    break
                depth -= 1
            elif char in " \t" and depth == 0:
                break  # a title follows
            target += char
        targets.append(target)
    definition = REFERENCE_DEFINITION.match(prose)
    if definition:
        targets.append(definition.group(1))
    targets.extend(HTML_LINK.findall(prose))
    return targets


def inside(root, path):
    return os.path.commonpath([root, path]) == root


def check_target(root, source, target, anchor_cache):
    """Why target, linked from source, is dead; None when it is not."""
    if not target or SCHEME.match(target) or target.startswith("//"):
        return None
    path, _, anchor = target.partition("#")
    path = path.split("?", 1)[0]
    if path:
        base = root if path.startswith("/") else os.path.dirname(source)
        resolved = os.path.normpath(os.path.join(base, path.lstrip("/")))
        if not inside(root, resolved):
            return "leaves the repository"
        if not os.path.exists(resolved):
            return "no such file or directory"
    else:
        resolved = source
    if not anchor:
        return None
    if os.path.isdir(resolved):
        return f"#{anchor} names a directory"
    if resolved.endswith(".md"):
        if resolved not in anchor_cache:
            anchor_cache[resolved] = anchors_of(resolved)
        if anchor not in anchor_cache[resolved]:
            return f"no heading or anchor #{anchor} in {os.path.relpath(resolved, root)}"
        return None
    lines = LINE_ANCHOR.match(anchor)
    if not lines:
        return f"#{anchor} in a file that is not Markdown (only #L<n> lines are checked there)"
    with open(resolved, "rb") as file:
        count = file.read().count(b"\n")
    last = int(lines.group(2) or lines.group(1))
    if last > count:
        return f"#{anchor}: the file has {count} lines"
    return None


def check_code_path(root, span, top_level):
    """Why a code span that names a repository path is dead; None when it is not one or exists."""
    if " " in span or "/" not in span or span.startswith(("/", ".", "~")):
        return None
    if span.split("/", 1)[0] not in top_level:
        return None
    if re.search(r"[<>{}$@]", span):
        return None  # a placeholder or a variable, not a path
    matches = glob.glob(os.path.join(root, span))
    if not matches:
        return "no such file or directory"
    return None


def main(arguments):
    if len(arguments) != 2:
        print("usage: check_links.py ROOT", file=sys.stderr)
        return 2
    root = os.path.realpath(arguments[1])
    top_level = {name for name in os.listdir(root)
                 if os.path.isdir(os.path.join(root, name))
                 and not os.path.exists(os.path.join(root, name, "CMakeCache.txt"))}
    anchor_cache = {}
    dead = []
    files = list(markdown_files(root))
    links = 0
    for source in files:
        with open(source, encoding="utf-8") as file:
            text = file.read()
        shown = os.path.relpath(source, root)
        for number, line in prose_lines(text):
            for target in link_targets(line):
                links += 1
                why = check_target(root, source, target, anchor_cache)
                if why:
                    dead.append(f"{shown}:{number}: {target}: {why}")
            for span in CODE_SPAN.finditer(line):
                why = check_code_path(root, span.group(2).strip(), top_level)
                if why:
                    dead.append(f"{shown}:{number}: `{span.group(2).strip()}`: {why}")
    for line in dead:
        print(line)
    if dead:
        print(f"{len(dead)} dead link(s) or path(s) in {len(files)} Markdown files")
        return 1
    print(f"{links} links in {len(files)} Markdown files: none dead")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
