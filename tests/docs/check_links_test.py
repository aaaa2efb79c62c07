#!/usr/bin/env python3
"""The link check against a small tree of its own: what it must find dead, and
what it must let pass. usage: check_links_test.py CHECK_LINKS_PY"""

import os
import subprocess
import sys
import tempfile

CHECKER = sys.argv[1]


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as file:
        file.write(text)


def run(root):
    ran = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
    return ran.returncode, ran.stdout.splitlines()


failures = []


def expect(name, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + name + (f": {detail}" if not condition else ""))
    if not condition:
        failures.append(name)


GOOD_README = """# Project

## Build settings
## The `OTA_CA_FILE` setting
## Tests
## Tests
## 更新记录

[settings](#build-settings), [ca](#the-ota_ca_file-setting), [second](#tests-1),
[record](#更新记录), [guide](docs/guide.md#see-it-work), [dir](src/),
[title](docs/guide.md "a title"), [line](src/main.cc#L2), [web](https://example.net/x#y),
[explicit](docs/guide.md#here), `src/main.cc`, `src/*.cc`, `src/<name>.cc`, `build/x`.

```sh
[not a link](missing.md) `src/missing.cc`
```
<!-- [not a link either](missing.md) -->
"""

GOOD_GUIDE = """# Guide

<a id="here"></a>
See it work
-----------

[back](../README.md#tests), [top](/README.md).
"""

with tempfile.TemporaryDirectory() as root:
    write(root, "README.md", GOOD_README)
    write(root, "docs/guide.md", GOOD_GUIDE)
    write(root, "src/main.cc", "int main() {\n  return 0;\n}\n")
    write(root, "build/CMakeCache.txt", "")
    write(root, "build/dead.md", "[in a build tree](nowhere.md)\n")
    code, lines = run(root)
    expect("a tree without dead links passes", code == 0 and len(lines) == 1, f"{code} {lines}")

    write(root, "docs/dead.md", "\n".join([
        "# Dead",
        "[gone](../missing.md)",
        "[no such heading](../README.md#no-such-heading)",
        "[no anchor here](#elsewhere)",
        "[past the end](../src/main.cc#L9)",
        "[outside](../../outside.md)",
        "![picture](img/none.png)",
        "[ref]: ../nothing.md",
        '<a href="gone.html">html</a>',
        "`src/agent/gone.cc` and `docs/nothing/`",
        "",
    ]))
    code, lines = run(root)
    expected = [
        "docs/dead.md:2: ../missing.md: no such file or directory",
        "docs/dead.md:3: ../README.md#no-such-heading: no heading or anchor #no-such-heading in README.md",
        "docs/dead.md:4: #elsewhere: no heading or anchor #elsewhere in docs/dead.md",
        "docs/dead.md:5: ../src/main.cc#L9: #L9: the file has 3 lines",
        "docs/dead.md:6: ../../outside.md: leaves the repository",
        "docs/dead.md:7: img/none.png: no such file or directory",
        "docs/dead.md:8: ../nothing.md: no such file or directory",
        "docs/dead.md:9: gone.html: no such file or directory",
        "docs/dead.md:10: `src/agent/gone.cc`: no such file or directory",
        "docs/dead.md:10: `docs/nothing/`: no such file or directory",
    ]
    expect("dead links fail the check", code == 1, str(code))
    expect("each dead link is named with its line and why", lines[:-1] == expected,
           "\n".join(lines))
    expect("the count is given", lines[-1:] == ["10 dead link(s) or path(s) in 3 Markdown files"],
           str(lines[-1:]))

    # A heading renamed leaves the links to its old anchor dead.
    write(root, "docs/dead.md", "# Dead\n")
    write(root, "README.md", GOOD_README.replace("## Build settings", "## Building"))
    code, lines = run(root)
    expect("a renamed heading kills the links to it", code == 1 and lines[0] ==
           "README.md:9: #build-settings: no heading or anchor #build-settings in README.md",
           str(lines))

sys.exit(1 if failures else 0)
