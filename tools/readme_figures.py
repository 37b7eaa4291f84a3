#!/usr/bin/python3
"""Runs what the guide's figures come from and writes them into it.

    tools/readme_figures.py BUILD_DIR            # every run (the closed loops take minutes)
    tools/readme_figures.py --cheap BUILD_DIR    # vantra-estimate on the shipped log only
    tools/readme_figures.py --check BUILD_DIR    # change nothing: exit 1 on any difference
    tools/readme_figures.py --plant BUILD_DIR    # the days against vantra-plant only

Each run's output is kept in docs/figures/NAME.txt; the blocks of the guide's
pages (docs/*.md) and of the README between
<!-- figures:NAME begin --> and <!-- figures:NAME end --> are made from those
files alone, so a block never holds a number that no run printed. --check runs
the cheap cases again into a scratch folder and compares them with the kept
output (wall times aside), and compares every block with what the kept output
gives. The closed loops (Octave, the plug-ins and vantra --exact every minute)
and the guide's hour against vantra-plant (a minute of wall time) run only
without --cheap and --check.

BUILD_DIR is a build with the programs and the Octave plug-ins
(-DVANTRA_BUILD_GATEWAYS=ON); --vantra and --estimator name the programs when
they are elsewhere. The days against vantra-plant (tools/plant_scenarios.py,
about 3 minutes each at 20 times real time) run without --cheap and --check,
or alone with --plant; they need BUILD_DIR's vantra-plant, vantra-control and
Python package (-DVANTRA_BUILD_PYTHON=ON).
"""
import argparse
import concurrent.futures
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plant_scenarios  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIGURES = os.path.join(ROOT, "docs", "figures")
README = os.path.join(ROOT, "README.md")
GUIDE = os.path.join(ROOT, "docs")
HOUR_PAGE = os.path.join(GUIDE, "control.md")


def pages():
    """The README and the guide's pages: the files whose blocks are made here
    (docs/incoming/ is no page yet)."""
    return [README] + sorted(os.path.join(GUIDE, name) for name in os.listdir(GUIDE)
                             if name.endswith(".md"))
DAY = "examples/passing-clouds"

# The closed-loop cases: name, closed_loop's options (Octave syntax), the
# figure it draws into docs/ (or None).
CLOSED_LOOPS = [
    ("closed-loop", "'Disturbance', 0.8", "closed_loop.png"),
    ("exact-model", "'Disturbance', 1", None),
    ("estimated", "'Bias', -100, 'Noise', 0.2, 'Estimate', true", "closed_loop_estimated.png"),
    ("estimated-w10", "'Bias', -100, 'Noise', 0.2, 'Estimate', true, 'Window', 10", None),
    ("estimated-w30", "'Bias', -100, 'Noise', 0.2, 'Estimate', true, 'Window', 30", None),
    ("x08", "'Disturbance', 0.8, 'Noise', 0.2, 'Estimate', true", "closed_loop_estimated_x08.png"),
    ("x08-w10", "'Disturbance', 0.8, 'Noise', 0.2, 'Estimate', true, 'Window', 10", None),
    ("x08-w15", "'Disturbance', 0.8, 'Noise', 0.2, 'Estimate', true, 'Window', 15", None),
    ("x08-w30", "'Disturbance', 0.8, 'Noise', 0.2, 'Estimate', true, 'Window', 30", None),
]

# After each closed loop, the outlet of every loop over two stretches (the
# 10 s samples): from minute 7 (the first fitted bias at minute 5 settled in)
# to the cloud at 11:44, and from minute 15 to the end; and the estimated bias
# from its first fit to the cloud and after.
STRETCHES = r"""
loops = {'closed', r.fine.outlet};
if isfield(r.fine, 'truth_outlet'), loops(end + 1, :) = {'true state', r.fine.truth_outlet}; end
loops(end + 1, :) = {'open', r.fine.open_outlet};
t = r.fine.t;
stretch = {'minute 7 to 11:44', t >= t(1) + 420 & t < 42240; 'from minute 15', t >= t(1) + 900};
for s = 1:rows(stretch)
  for l = 1:rows(loops)
    o = loops{l, 2}(stretch{s, 2});
    d = abs(o - 220);
    printf('%s, %s: outlet %.2f to %.2f degC, |outlet-220| mean %.2f max %.2f degC\n', ...
           loops{l, 1}, stretch{s, 1}, min(o), max(o), mean(d), max(d));
  end
end
if isfield(r, 'estimate')
  m = (r.t(1:end - 1) - r.t(1)) / 60;
  for s = {{'minute 5 to 11:44', m >= 5 & r.t(1:end - 1) < 42240}, {'from 11:44', r.t(1:end - 1) >= 42240}}
    b = r.estimate(s{1}{2}, 33);
    printf('estimated irradiance bias, %s: %.1f to %.1f W/m^2\n', s{1}{1}, min(b), max(b));
  end
  w = r.estimate_wall(2:end);
  printf('estimate wall times: %.3f to %.3f s\n', min(w), max(w));
end
% The costs' last digits depend on the BLAS behind ode45.
printf('Octave %s, BLAS: %s\n', version(), version('-blas'));
"""


def programs(args):
    def find(given, names):
        if given:
            return os.path.abspath(given)
        for name in names:
            path = os.path.join(args.build, name)
            if os.access(path, os.X_OK):
                return os.path.abspath(path)
        sys.exit(f"readme_figures: none of {', '.join(names)} in {args.build}")
    vantra = find(args.vantra, ["bin/vantra", "optimizer/vantra"])
    estimator = find(args.estimator, ["bin/vantra-estimate", "estimator/vantra-estimate",
                                      "optimizer/vantra-estimate"])
    return vantra, estimator


def run_estimate(estimator, scratch):
    """vantra-estimate on the shipped log, as the guide runs it."""
    for name in ("pv.txt", "plant.log"):
        shutil.copy(os.path.join(ROOT, DAY, name), scratch)
    out = subprocess.run([estimator, "--window", "30", "plant.log"], cwd=scratch,
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"readme_figures: vantra-estimate exited with {out.returncode}\n{out.stderr}")
    return out.stdout


def run_closed_loop(name, options, png, vantra, estimator, mex_dir):
    figure = f", 'Png', '{os.path.join(ROOT, 'docs', png)}'" if png else ", 'Plot', false"
    call = (f"addpath('{ROOT}/tools', '{mex_dir}'); graphics_toolkit gnuplot; "
            f"r = closed_loop('{DAY}', 'Minutes', 60, {options}, 'Vantra', '{vantra}', "
            f"'Estimator', '{estimator}', 'Verbose', false{figure});" + STRETCHES)
    started = time.monotonic()
    out = subprocess.run(["octave-cli", "--norc", "--quiet", "--no-history", "--eval", call],
                         cwd=ROOT, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"readme_figures: closed loop {name} failed\n{out.stdout}\n{out.stderr}")
    return (out.stdout.lstrip("\n") +
            f"octave-cli wall time: {time.monotonic() - started:.1f} s, load average "
            f"{os.getloadavg()[0]:.1f}\n")


HOUR_SECTION = "## An hour against vantra-plant"


def clock(t):
    t = int(t)
    return f"{t // 3600:02d}:{t // 60 % 60:02d}:{t % 60:02d}"


def run_hour(build):
    """The guide's hour against vantra-plant, its commands as written there
    with BUILD_DIR's programs, a scratch folder instead of /tmp and its
    picture into docs/; the irradiance bias
    that control.log shows from the first fit with a bias (minute 5) to the
    cloud at 11:44, and after it."""
    with open(HOUR_PAGE) as f:
        section = f.read().split(HOUR_SECTION, 1)[1]
    block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    with tempfile.TemporaryDirectory() as scratch:
        commands = block.replace("/tmp/", scratch + "/").replace(
            "build/release/", os.path.abspath(build) + "/").replace(
            " control_hour.png", " " + os.path.join(ROOT, "docs", "control_hour.png"))
        started = time.monotonic()
        out = subprocess.run(["bash", "-e", "-c", commands], cwd=ROOT, capture_output=True,
                             text=True)
        if out.returncode != 0:
            sys.exit(f"readme_figures: the hour's commands failed\n{out.stdout}\n{out.stderr}")
        rows = []
        with open(os.path.join(scratch, "loop", "control.log")) as f:
            for line in f:
                words = line.split()
                if len(words) >= 10 and words[3] != "nan":
                    rows.append((float(words[0]), float(words[3])))
    text = "".join(f"{clock(t)} irradiance bias {b:.1f} W/m^2\n" for t, b in rows)
    return text + (f"wall time: {time.monotonic() - started:.1f} s, load average "
                   f"{os.getloadavg()[0]:.1f}\n")


def kept(name):
    with open(os.path.join(FIGURES, name + ".txt")) as f:
        return f.read()


def summary(name):
    """closed_loop's printed table, from its title to its last line."""
    lines = kept(name).splitlines()
    first = next(i for i, l in enumerate(lines) if re.match(r"\d+ min from ", l))
    last = max(i for i, l in enumerate(lines) if re.match(r"(solves|estimates): ", l))
    return lines[first:last + 1]


def settled(name):
    """The "from min 15" column of each loop: name -> degC as printed."""
    rows = {}
    for line in summary(name):
        m = re.match(r"(.{26}) +\S+ +\S+ degC +(\S+) degC +\S+ min$", line)
        if m:
            rows[m.group(1).strip()] = m.group(2)
    return rows


def code(lines):
    return ["```"] + lines + ["```"]


def windows_table():
    def closed(case):
        return settled(case)["closed loop, estimated"]

    def row(what, cases, truth_too):
        found = " / ".join(closed(c) for c in cases) + " °C"
        if truth_too:
            s = settled(cases[0])
            return (f"| {what} | {found} | {s['closed loop, true state']} °C | "
                    f"{s['open loop (first plan)']} °C |")
        return f"| {what} | {found} | | |"

    return [
        "| 60 min from 11:00, 0.2 °C noise | mean \\|outlet − 220\\| from minute 15: estimated"
        " | true state, no bias | open loop |",
        "|---|---|---|---|",
        row("plant bias −100 W/m², `'Window'` 5 (default)", ["estimated"], True),
        row("plant bias −100 W/m², `'Window'` 10 / 30", ["estimated-w10", "estimated-w30"], False),
        row("irradiance seen ×0.8, `'Window'` 5 (default)", ["x08"], True),
        row("irradiance seen ×0.8, `'Window'` 10 / 15 / 30", ["x08-w10", "x08-w15", "x08-w30"],
            False),
    ]


def number(name, pattern, group=1):
    """A figure of a kept output: the group of pattern's first match."""
    m = re.search(pattern, kept(name), re.M)
    if not m:
        sys.exit(f"readme_figures: docs/figures/{name}.txt: no line matches {pattern}")
    return float(m.group(group))


def hold(name):
    """Mean and largest |outlet - 220| of the closed loop from minute 7 to the cloud."""
    line = r"^closed, minute 7 to 11:44: .* mean (\S+) max (\S+) degC"
    return number(name, line, 1), number(name, line, 2)


def closed_loop_time():
    wall = number("closed-loop", r"^octave-cli wall time: (\S+) s")
    solve = number("closed-loop", r"^solves: (\S+) s")
    return [f"about {wall:.0f} s on two cores, {60 * solve:.0f} s of it in the 60 solves"]


def held(case):
    mean, largest = hold(case)
    return [f"within {largest:.2f} °C of 220 °C ({mean:.2f} °C on average)"]


def estimated_bias():
    line = r"^estimated irradiance bias, minute 5 to 11:44: (\S+) to (\S+) W"
    off = max(abs(number("estimated", line, g) + 100) for g in (1, 2))
    return [f"within {off:.0f} W/m²"]


def hour_bias():
    """From the kept hour: the first fit with a bias, how close the bias then
    stays to the plant's -100 W/m^2 until the cloud at 11:44, and its range
    after that."""
    rows = []
    for m in re.finditer(r"^(\d\d):(\d\d):(\d\d) irradiance bias (\S+) W", kept("hour"), re.M):
        rows.append((int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)),
                     float(m.group(4))))
    first_t, first_b = next((t, b) for t, b in rows if b != 0)
    settled = [b for t, b in rows if first_t + 120 <= t < 42240]
    after = [b for t, b in rows if t >= 42240 and b != 0]
    unbiased = sum(1 for t, b in rows if t >= 42240 and b == 0)
    off = max(abs(b + 100) for b in settled)
    return [f"first fitted at {clock(first_t)[:5]} ({first_b:.0f} W/m²), within "
            f"{off:.0f} W/m² of −100 from {clock(first_t + 120)[:5]} until the cloud at 11:44, "
            f"and from {min(after):.0f} to {max(after):.0f} W/m² after it"
            + (f" ({unbiased} period{'s' if unbiased > 1 else ''} without a bias)"
               if unbiased else "")]


def estimate_range():
    line = r"^estimate wall times: (\S+) to (\S+) s$"
    return [f"one estimate in {number('estimated', line, 1):.3f} to "
            f"{number('estimated', line, 2):.3f} s"]


def minute_cost():
    estimate = number("estimated", r"^estimates: (\S+) s each")
    solve = number("estimated", r"^solves: (\S+) s")
    return [f"{estimate:.3f} s and {solve:.2f} s on average"]


def plant_figures():
    """(day, kind) -> mean |outlet - 220| as printed."""
    found = {}
    for line in kept("plant-scenarios").splitlines():
        m = re.match(r"(\S+) (\S+): (\S+) degC$", line)
        if m:
            found[m.group(1), m.group(2)] = m.group(3)
    return found


def plant_table():
    """Per scenario day, the controllers and the open-loop plans side by side."""
    found = plant_figures()
    rows = ["| day (60 min from 11:00, 0.2 °C noise) | vantra-control | plain controller "
            "| perfect knowledge, open loop | nominal plan, open loop |", "|---|---|---|---|---|"]
    for name, *_, what in plant_scenarios.SCENARIOS:
        cells = [found.get((name, k), "–") for k in plant_scenarios.KINDS]
        rows.append(f"| {what} | " + " | ".join(cells) + " |")
    return rows


def run_plant_scenarios(build):
    """Every day and kind; two closed loops at a time (they mostly wait)."""
    cases = [(s, k) for s in plant_scenarios.SCENARIOS for k in plant_scenarios.KINDS]
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        values = list(pool.map(lambda c: plant_scenarios.run(build, *c), cases))
    out = [f"{s[0]} {k}: {v:.2f} degC\n" for (s, k), v in zip(cases, values)]
    out.append(f"load average {os.getloadavg()[0]:.1f}\n")
    return "".join(out)


BLOCKS = {
    "plant-scenarios": plant_table,
    "plant-cloud": lambda: [plant_figures()["cloud", "vantra-control"] + " °C"],
    "closed-loop-time": closed_loop_time,
    "estimated-hold": lambda: held("estimated"),
    "estimated-bias": estimated_bias,
    "exact-model-hold": lambda: held("exact-model"),
    "estimate-range": estimate_range,
    "hour-bias": hour_bias,
    "minute-cost": minute_cost,
    "estimate-report": lambda: code(kept("estimate-report").splitlines()),
    "closed-loop": lambda: code(summary("closed-loop")),
    "closed-loop-estimated": lambda: code(summary("estimated")),
    "closed-loop-windows": windows_table,
}


def rewrite(text, page):
    """The page with every marked block made anew: whole lines when the
    begin marker ends its line, else text within the line. Unknown or
    unclosed markers are errors."""
    out, pos = [], 0
    for m in re.finditer(r"<!-- figures:([\w-]+) begin -->(\n?)", text):
        name, whole_lines = m.group(1), m.group(2)
        if name not in BLOCKS:
            sys.exit(f"readme_figures: {page}: unknown block {name}")
        end = text.find(f"<!-- figures:{name} end -->", m.end())
        if end < 0:
            sys.exit(f"readme_figures: {page}: block {name} has no end marker")
        out.append(text[pos:m.end()])
        # A block of lines, or figures within a line.
        out.append("\n".join(BLOCKS[name]()) + whole_lines)
        pos = end
    out.append(text[pos:])
    return "".join(out)


def without_wall_time(text):
    return re.sub(r"(Wall time: +)\S+ s", r"\1- s", text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--cheap", action="store_true")
    group.add_argument("--check", action="store_true")
    group.add_argument("--plant", action="store_true")
    parser.add_argument("--vantra")
    parser.add_argument("--estimator")
    args = parser.parse_args()
    vantra, estimator = programs(args)
    failed = False
    with tempfile.TemporaryDirectory() as scratch:
        report = run_estimate(estimator, scratch)
    if args.check:
        if without_wall_time(report) != without_wall_time(kept("estimate-report")):
            failed = True
            print("vantra-estimate on the shipped plant.log no longer prints what "
                  "docs/figures/estimate-report.txt holds:")
            sys.stdout.writelines(difflib.unified_diff(
                kept("estimate-report").splitlines(True), report.splitlines(True),
                "kept", "now"))
    else:
        os.makedirs(FIGURES, exist_ok=True)
        with open(os.path.join(FIGURES, "estimate-report.txt"), "w") as f:
            f.write(report)
        if not args.cheap:
            output = run_plant_scenarios(os.path.abspath(args.build))
            with open(os.path.join(FIGURES, "plant-scenarios.txt"), "w") as f:
                f.write(output)
        if not args.cheap and not args.plant:
            mex_dir = os.path.abspath(os.path.join(args.build, "gateways", "octave"))
            for name, options, png in CLOSED_LOOPS:
                print(f"closed loop {name} ...", flush=True)
                output = run_closed_loop(name, options, png, vantra, estimator, mex_dir)
                with open(os.path.join(FIGURES, name + ".txt"), "w") as f:
                    f.write(output)
            print("the hour against vantra-plant ...", flush=True)
            with open(os.path.join(FIGURES, "hour.txt"), "w") as f:
                f.write(run_hour(args.build))
    for path in pages():
        page = os.path.relpath(path, ROOT)
        with open(path) as f:
            text = f.read()
        made = rewrite(text, page)
        if made == text:
            continue
        if args.check:
            failed = True
            print(f"{page}'s figure blocks differ from what docs/figures gives "
                  "(tools/readme_figures.py --cheap BUILD_DIR rewrites them):")
            sys.stdout.writelines(difflib.unified_diff(
                text.splitlines(True), made.splitlines(True), page, "made"))
        else:
            with open(path, "w") as f:
                f.write(made)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
