#!/usr/bin/python3
"""The scenario days (tools/scenario_days.py) against vantra-plant: per day
the mean |outlet - 220 degC| of the plant's true outlet from minute 15 to the
end, for vantra-control (run twice), the plain controller
(tools/plain_controller.py), perfect knowledge (vantra --exact on the
plant's own pv.txt, state, bias and sun, run open loop by vantra-plant
--schedule; on a day longer than the 3-hour horizon a chain of hourly plans,
each from the plant's true state then on its own table), the closed-loop
floor (vantra-control given the plant's own pv.txt and sun as its pv.txt and
forecast, outages and noise as on the day) and the nominal plan (the
controller's pv.txt and forecast, no bias, open loop), then the ratios.

Days run concurrently (they mostly wait for the plant's clock), every
program on one engine thread (VANTRA_THREADS=1).
"""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenario_days  # noqa: E402
from scenario_days import DAYS, HOUR  # noqa: E402

ROOT = scenario_days.ROOT
KINDS_ALL = ["vantra-control", "vantra-control-2", "plain", "perfect", "floor", "nominal"]
DEFAULT_KINDS = ["vantra-control", "vantra-control-2", "plain", "perfect", "floor"]
# The README's table (tools/readme_figures.py): the first four days, these kinds.
SCENARIOS = [(d["name"], d["what"]) for d in DAYS[:4]]
KINDS = ["vantra-control", "plain", "perfect", "nominal"]
CHAIN = HOUR  # how long each plan of a chain is followed, s
ENV = dict(os.environ, VANTRA_THREADS="1")


def trace(folder):
    rows = {}
    with open(os.path.join(folder, "plant-trace.txt")) as f:
        for line in f:
            if not line.startswith("#"):
                t, outlet = map(float, line.split()[:2])
                rows[t] = outlet
    return rows


def measure(d, rows, perfect=None):
    """Mean |outlet - 220| from minute 15 to the end; on a masked day only
    where perfect knowledge's outlet lies within 220 +- 2."""
    a, b = d["start"] + 900.0, d["start"] + 60.0 * d["minutes"]
    dev = [abs(v - 220.0) for t, v in rows.items() if a <= t <= b and
           (perfect is None or abs(perfect.get(t, 0.0) - 220.0) <= 2.0)]
    return sum(dev) / len(dev) if dev else float("nan")


def faults(d):
    args = ["--bias", str(d["bias"])]
    if d["drop"]:
        args += ["--drop-at", str(d["drop"][0]), "--drop-for", str(d["drop"][1])]
    if d["nan"]:
        args += ["--nan-at", str(d["nan"][0]), "--nan-for", str(d["nan"][1])]
    if d["sun_noise"]:
        args += ["--irradiance-noise", str(d["sun_noise"])]
    return args


def plant_cmd(build, folder, start, *args):
    return [os.path.join(build, "bin", "vantra-plant"), "-C", folder, "--port", "0", "--start",
            str(start)] + list(args)


def lay_out(d, work, other, own):
    """The plant's folder, and `other` beside it with the plant's own pv.txt
    and sun when `own`, else the controller's; both paths."""
    plant, second = os.path.join(work, "plant"), os.path.join(work, other)
    os.makedirs(plant)
    os.makedirs(second)
    scenario_days.write_plant(d, plant)
    (scenario_days.write_plant if own else scenario_days.write_controller)(d, second)
    return plant, second


def closed(build, d, work, kind, control=None):
    plant, loop = lay_out(d, work, "loop", kind == "floor")
    proc = subprocess.Popen(plant_cmd(build, plant, d["start"], "--speed", str(d["speed"]), "--minutes",
                                      str(d["minutes"] + 1), *faults(d)),
                            stdout=subprocess.PIPE, text=True, env=ENV)
    port = int(proc.stdout.readline().rsplit(":", 1)[1])
    until = str(d["start"] + 60.0 * d["minutes"])
    if kind == "plain":
        cmd = ["/usr/bin/python3", os.path.join(ROOT, "tools", "plain_controller.py"), loop,
               f"127.0.0.1:{port}", until]
    else:
        cmd = [control or os.path.join(build, "bin", "vantra-control"), "-C", loop, "--plant",
               f"127.0.0.1:{port}", "--clock", "plant", "--until", until]
    env = dict(ENV, PYTHONPATH=os.path.join(build, "python"))
    try:
        subprocess.run(cmd, env=env, check=True, stderr=subprocess.DEVNULL)
    finally:
        proc.terminate()
        proc.wait()
    return plant, loop


def plan_from(build, d, source, state, at, bias):
    """vantra --exact on `source`'s pv.txt and its table from `at` (3 hours),
    from the state in `state`; the folder of the plan."""
    plan = os.path.join(os.path.dirname(state), f"plan-{int(at)}")
    os.makedirs(plan)
    shutil.copy(os.path.join(source, "pv.txt"), plan)
    with open(os.path.join(source, "extinp.txt")) as f, \
            open(os.path.join(plan, "extinp.txt"), "w") as out:
        out.writelines(l for l in f if at <= float(l.split()[0]) <= at + scenario_days.HORIZON)
    shutil.copy(state, os.path.join(plan, "state.txt"))
    subprocess.run([os.path.join(build, "bin", "vantra"), "--exact", "-C", plan, "--state",
                    "state.txt"], check=True, stdout=subprocess.DEVNULL, env=ENV)
    return plan


def open_loop(build, d, work, kind):
    """The exact plan from the plant's true state, run open loop; over a day
    longer than the horizon, a chain of them an hour apart."""
    # perfect: the plant's own model, bias and sun; nominal: the controller's,
    # on a plant of its model without a bias.
    plant, source = lay_out(d, work, "source", kind == "perfect")
    bias = d["bias"] if kind == "perfect" else 0.0
    fast = ["--speed", "1e6", "--noise", "0"]
    state = os.path.join(work, "state-0.txt")
    subprocess.run(plant_cmd(build, source, d["start"], *fast, "--minutes", "0.1", "--bias", str(bias),
                             "--state-at", str(d["start"]), "--state-out", state),
                   check=True, stdout=subprocess.DEVNULL, env=ENV)
    end = d["start"] + 60.0 * d["minutes"]
    rows, at, k = {}, d["start"], 0
    while at < end:
        plan = plan_from(build, d, source, state, at, bias)
        # Each plan of a chain followed for an hour, the last to the end.
        length = CHAIN if end - at > scenario_days.HORIZON else end - at
        nxt = os.path.join(work, f"state-{k + 1}.txt")
        last = at + length >= end
        args = [*fast, "--minutes", str(length / 60.0 + (1 if last else 0)), "--bias",
                str(d["bias"]), "--schedule", os.path.join(plan, "vantra.dat")]
        if k > 0:
            args += ["--state-in", state]
        if not last:
            args += ["--state-at", str(at + length), "--state-out", nxt]
        subprocess.run(plant_cmd(build, plant, at, *args), check=True, stdout=subprocess.DEVNULL,
                       env=ENV)
        rows.update(trace(plant))
        state, at, k = nxt, at + length, k + 1
    with open(os.path.join(plant, "plant-trace.txt"), "w") as f:
        f.write("# time outlet\n")
        f.writelines(f"{t:.1f} {v:.4f}\n" for t, v in sorted(rows.items()))
    return plant, None


def run_kind(build, d, kind, control=None, keep=None):
    """The plant's trace of one run, as {time: true outlet}."""
    with tempfile.TemporaryDirectory() as work:
        if kind in ("perfect", "nominal"):
            plant, loop = open_loop(build, d, work, kind)
        else:
            plant, loop = closed(build, d, work, kind, control)
        if keep:
            dest = os.path.join(keep, d["name"], kind)
            shutil.rmtree(dest, ignore_errors=True)
            shutil.copytree(plant, os.path.join(dest, "plant"))
            if loop:
                shutil.copytree(loop, os.path.join(dest, "loop"))
        return trace(plant)


def run(build, scenario, kind, control=None):
    """One day's (a SCENARIOS row or a day's name) figure of one kind."""
    d = scenario_days.by_name(scenario[0] if isinstance(scenario, tuple) else scenario)
    rows = run_kind(build, d, kind, control)
    perfect = run_kind(build, d, "perfect") if d["mask"] and kind != "perfect" else None
    return measure(d, rows, perfect if d["mask"] else None)


def ratio(a, b):
    return f"{a / b:.2f}" if b and b == b and a == a else "–"


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="days: " + ", ".join(d["name"] for d in DAYS))
    parser.add_argument("build", metavar="BUILD",
                        help="a build folder with bin/vantra, bin/vantra-control, "
                             "bin/vantra-plant and python/ (the package, for the plain controller)")
    parser.add_argument("scenarios", metavar="SCENARIO", nargs="*",
                        help="the days to run (default: all)")
    parser.add_argument("--only", metavar="KIND,...", default=",".join(DEFAULT_KINDS),
                        help="the runs of each day, of " + ", ".join(KINDS_ALL) +
                             " (default: %(default)s)")
    parser.add_argument("--control", metavar="PROGRAM",
                        help="another vantra-control to run in place of BUILD's")
    parser.add_argument("--jobs", type=int, default=8,
                        help="runs at a time (default 8; each mostly waits)")
    parser.add_argument("--keep", metavar="DIR",
                        help="keep each run's folders (trace, control.log) in DIR/DAY/KIND")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    kinds = args.only.split(",")
    for k in kinds:
        if k not in KINDS_ALL:
            parser.error(f"--only: unknown kind {k!r}")
    names = {d["name"] for d in DAYS}
    for s in args.scenarios:
        if s not in names:
            parser.error(f"unknown day {s!r}")
    days = [d for d in DAYS if not args.scenarios or d["name"] in args.scenarios]
    # A masked day's measure needs perfect knowledge's trace.
    cases = [(d, k) for d in days for k in
             (kinds if not d["mask"] or "perfect" in kinds else kinds + ["perfect"])]
    # The long days first: they take the longest.
    cases.sort(key=lambda c: -c[0]["minutes"] / c[0]["speed"])
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {(d["name"], k): pool.submit(run_kind, build, d, k, args.control, args.keep)
                   for d, k in cases}
        traces = {c: f.result() for c, f in futures.items()}
    results = {}
    for d in days:
        perfect = traces.get((d["name"], "perfect")) if d["mask"] else None
        for k in kinds:
            results[d["name"], k] = measure(d, traces[d["name"], k], perfect)
            print(f"{d['name']} {k}: {results[d['name'], k]:.2f} degC", flush=True)
    print()
    head = [k for k in kinds]
    print("| day | " + " | ".join(head) + " | control / perfect | control / floor |")
    print("|---" * (len(head) + 3) + "|")
    for d in days:
        cells = [f"{results[d['name'], k]:.2f}" for k in kinds]
        c = [results.get((d["name"], k)) for k in ("vantra-control", "vantra-control-2")]
        c = max(v for v in c if v is not None) if any(v is not None for v in c) else float("nan")
        print(f"| {d['what']} | " + " | ".join(cells) +
              f" | {ratio(c, results.get((d['name'], 'perfect'), float('nan')))}"
              f" | {ratio(c, results.get((d['name'], 'floor'), float('nan')))} |")
    print(f"\nload average {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
