#!/usr/bin/python3
"""test_help_texts.py SOURCE_DIR BIN_DIR

Each program's --help against its page of the guide: the same usage, every
option of the section's table named, with the default the table gives, and
the exit statuses. A newcomer reads one or the other and must learn the same.
"""
import os
import re
import subprocess
import sys

# program, its page of the guide and the heading of its section there
SECTIONS = [
    ("vantra-control", "docs/control.md", "# vantra-control"),
    ("vantra-plant", "docs/plant.md", "## Commissioning with vantra-plant"),
]


def section(page, heading):
    """The lines under heading up to the next heading of its level or above
    (a line of a code block that starts with # is no heading)."""
    lines = page.split("\n")
    start = lines.index(heading)
    level = len(heading.split(" ")[0])
    fenced = False
    for i in range(start + 1, len(lines)):
        if lines[i].startswith("```"):
            fenced = not fenced
        marks = lines[i].split(" ")[0]
        if not fenced and marks and set(marks) == {"#"} and len(marks) <= level:
            return lines[start + 1:i]
    return lines[start + 1:]


def words(text):
    return " ".join(text.split())


def main():
    source_dir, bin_dir = sys.argv[1], sys.argv[2]
    failures = []
    for program, page, heading in SECTIONS:
        with open(os.path.join(source_dir, page), encoding="utf-8") as f:
            lines = section(f.read(), heading)
        run = subprocess.run([os.path.join(bin_dir, program), "--help"], capture_output=True,
                             text=True, timeout=30)
        if run.returncode != 0 or run.stderr:
            failures.append(f"{program} --help: exit status {run.returncode}, {run.stderr!r}")
            continue
        help_text = words(run.stdout)
        # The usage: the first indented block of the section, the help's first lines.
        first = next(i for i, l in enumerate(lines) if l.startswith("    " + program))
        block = []
        for l in lines[first:]:
            if not l.startswith("    "):
                break
            block.append(l)
        usage = words(" ".join(block))
        help_usage = words(run.stdout.split("\n\n")[0].replace("usage:", "", 1))
        if not help_usage.startswith(usage):
            failures.append(f"{program}: {page}'s usage\n  {usage}\nis not the help's\n  "
                            f"{help_usage}")
        for row in lines:
            if not row.startswith("| `-"):
                continue
            cells = row.split(" | ")
            for option in re.findall(r"`(-[-\w]+)", cells[0]):
                if not re.search(r"(^|[ ,])" + re.escape(option) + r"\b", help_text):
                    failures.append(f"{program} --help does not name {option}")
            default = re.search(r"default:? [^;),:|]+", cells[1])
            if default and words(default.group(0)) not in help_text:
                failures.append(f"{program} --help does not say '{default.group(0)}' "
                                f"for {cells[0]}")
        if "Exit status" not in help_text:
            failures.append(f"{program} --help gives no exit status")
    for f in failures:
        print("FAIL:", f)
    print(f"{len(failures)} failed checks")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
