#!/usr/bin/python3
"""test_code_blocks.py SOURCE_DIR BUILD_DIR PYTHON

Runs the code blocks of the README and the guide (docs/*.md) that can run
here, as a reader would copy them:

- every ```python block, the blocks of one page in order in one namespace (a
  page's later snippets use what its first ones defined), with BUILD_DIR's
  package on PYTHONPATH: a name a snippet uses but no snippet of its page
  defines, or a call that raises, fails;
- every ```sh block right after a line `<!-- test -->`, with bash -e, where
  build/release/ is BUILD_DIR and /tmp/ a scratch folder.

Both run in a scratch folder that holds the tree's examples/ and tools/, so
that a snippet writes nothing into the tree.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

MARKER = "<!-- test -->"
FENCE = re.compile(r"^(`{3,})\s*([\w+-]*)")

# Runs one page's snippets in one namespace; says which one failed.
RUNNER = r"""
import json, sys, traceback
namespace = {"__name__": "__main__"}
for where, code in json.load(open(sys.argv[1])):
    try:
        exec(compile(code, where, "exec"), namespace)
    except BaseException:
        traceback.print_exc()
        print(f"FAIL: the snippet at {where}")
        sys.exit(1)
"""


def blocks(path, name):
    """(language, marked, first line number, text) of each fenced block."""
    lines = open(path, encoding="utf-8").read().split("\n")
    found, i = [], 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        fence, language, start = m.group(1), m.group(2), i
        previous = next((l for l in reversed(lines[:start]) if l.strip()), "")
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith(fence):
            body.append(lines[i])
            i += 1
        found.append((language, previous.strip() == MARKER, f"{name}:{start + 2}",
                      "\n".join(body) + "\n"))
        i += 1
    return found


def pages(source_dir):
    guide = os.path.join(source_dir, "docs")
    yield os.path.join(source_dir, "README.md"), "README.md"
    for name in sorted(os.listdir(guide)):
        if name.endswith(".md"):
            yield os.path.join(guide, name), f"docs/{name}"


def scratch_tree(source_dir, scratch):
    tree = os.path.join(scratch, "tree")
    os.makedirs(os.path.join(tree, "build"))
    for name in ("examples", "tools", "tests"):
        os.symlink(os.path.join(source_dir, name), os.path.join(tree, name))
    return tree


def main():
    source_dir, build_dir, python = (os.path.abspath(a) for a in sys.argv[1:4])
    failures, ran = [], 0
    env = dict(os.environ, PYTHONPATH=os.path.join(build_dir, "python"), MPLBACKEND="Agg",
               PYTHONDONTWRITEBYTECODE="1")
    with tempfile.TemporaryDirectory() as scratch:
        tree = scratch_tree(source_dir, scratch)
        os.symlink(build_dir, os.path.join(tree, "build", "release"))
        for path, name in pages(source_dir):
            found = blocks(path, name)
            snippets = [(where, text) for language, _, where, text in found
                        if language == "python"]
            if snippets:
                listing = os.path.join(scratch, "snippets.json")
                with open(listing, "w") as f:
                    json.dump(snippets, f)
                run = subprocess.run([python, "-c", RUNNER, listing], cwd=tree, env=env,
                                     capture_output=True, text=True, timeout=300)
                ran += len(snippets)
                if run.returncode != 0:
                    failures.append(f"{name}'s Python snippets:\n{run.stdout}{run.stderr}")
            for language, marked, where, text in found:
                if not marked:
                    continue
                if language != "sh":
                    failures.append(f"{where}: {MARKER} before a block that is not sh")
                    continue
                work = tempfile.mkdtemp(dir=scratch)
                commands = text.replace("/tmp/", work + "/")
                run = subprocess.run(["bash", "-e", "-c", commands], cwd=tree, env=env,
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                     timeout=120)
                ran += 1
                if run.returncode != 0:
                    failures.append(f"the commands at {where} ended with exit status "
                                    f"{run.returncode}:\n{commands}\n{run.stdout}{run.stderr}")
    for failure in failures:
        print("FAIL:", failure)
    print(f"{ran} blocks run, {len(failures)} failed")
    return 1 if failures or not ran else 0


if __name__ == "__main__":
    sys.exit(main())
