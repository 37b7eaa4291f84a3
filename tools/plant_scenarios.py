#!/usr/bin/python3
"""The scenario days against vantra-plant: each day's mean |outlet - 220 degC|
from minute 15 to 60 of the plant's true outlet, for vantra-control, the
plain controller (tools/plain_controller.py), the exact plan with perfect
knowledge (the plant's own pv.txt, state, bias and extinp.txt, run open loop
by vantra-plant --schedule) and the nominal plan (the controller's pv.txt and
forecast, no bias) run open loop on the plant.

    tools/plant_scenarios.py BUILD_DIR [SCENARIO ...] [--only KIND,...]

The days are tests/control/days (made by its make_days.py).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DAYS = os.path.join(ROOT, "tests", "control", "days")
BUNDLED = os.path.join(ROOT, "examples", "passing-clouds")
START = 39600.0
MINUTES = 60
SPEED = "20"

# name, the plant's pv.txt (a folder of DAYS, None: the bundled one), the
# plant's extinp.txt (a folder of DAYS; the controller's is always clear),
# bias W/m2, outage (minute, s), NaN outlet (minute, s), what the day is.
SCENARIOS = [
    ("loss10", "loss10", "clear", -100, (30, 120), (40, 120),
     "forecast right, heat loss +10 %, bias −100"),
    ("transfer", "transfer", "clear", 50, (30, 120), (40, 120),
     "forecast right, heat transfer a third lower, bias +50"),
    ("mixed", "mixed", "clear", 0, (30, 120), (40, 120),
     "forecast right, optics −5 %, heat loss +15 %, heat transfer −10 %"),
    ("cloud", None, "cloud", -100, (35, 150), (52, 90),
     "three clouds the forecast does not have, an outage as the big one ends, bias −100"),
]
KINDS = ["vantra-control", "plain", "perfect", "nominal"]


def lay_out(scenario, work):
    name, pv, ext, *_ = scenario
    plant, loop = os.path.join(work, "plant"), os.path.join(work, "loop")
    for d in (plant, loop):
        os.makedirs(d, exist_ok=True)
    shutil.copy(os.path.join(DAYS, pv, "pv.txt") if pv else os.path.join(BUNDLED, "pv.txt"),
                plant)
    shutil.copy(os.path.join(DAYS, ext, "extinp.txt"), plant)
    shutil.copy(os.path.join(BUNDLED, "pv.txt"), loop)
    shutil.copy(os.path.join(DAYS, "clear", "extinp.txt"), loop)
    return plant, loop


def mean_deviation(plant):
    d = []
    with open(os.path.join(plant, "plant-trace.txt")) as f:
        for line in f:
            if line.startswith("#"):
                continue
            t, outlet = map(float, line.split()[:2])
            if START + 900 <= t <= START + 60 * MINUTES:
                d.append(abs(outlet - 220.0))
    return sum(d) / len(d)


def start_plant(build, plant, args):
    proc = subprocess.Popen([os.path.join(build, "bin", "vantra-plant"), "-C", plant,
                             "--port", "0", "--minutes", str(MINUTES + 1)] + args,
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    return proc, int(line.rsplit(":", 1)[1])


def closed(build, scenario, work, kind, control=None):
    name, pv, ext, bias, drop, nan, _ = scenario
    plant, loop = lay_out(scenario, work)
    proc, port = start_plant(build, plant, [
        "--speed", SPEED, "--bias", str(bias), "--drop-at", str(drop[0]), "--drop-for",
        str(drop[1]), "--nan-at", str(nan[0]), "--nan-for", str(nan[1])])
    until = START + 60 * MINUTES
    if kind == "vantra-control":
        cmd = [control or os.path.join(build, "bin", "vantra-control"), "-C", loop, "--plant",
               f"127.0.0.1:{port}", "--clock", "plant", "--until", str(until)]
    else:
        cmd = ["/usr/bin/python3", os.path.join(ROOT, "tools", "plain_controller.py"), loop,
               f"127.0.0.1:{port}", str(until)]
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    subprocess.run(cmd, env=env, check=True, stderr=subprocess.DEVNULL)
    proc.terminate()
    proc.wait()
    return mean_deviation(plant)


def open_loop(build, scenario, work, kind):
    """The exact plan from the plant's state at the start, run open loop."""
    name, pv, ext, bias, *_ = scenario
    plant, loop = lay_out(scenario, work)
    # perfect: the plant's own model, bias and inputs; nominal: the
    # controller's, on a plant of its model without a bias.
    source = plant if kind == "perfect" else loop
    plan = os.path.join(work, "plan")
    os.makedirs(plan, exist_ok=True)
    for f in ("pv.txt", "extinp.txt"):
        shutil.copy(os.path.join(source, f), plan)
    state = os.path.join(plan, "state.txt")
    subprocess.run([os.path.join(build, "bin", "vantra-plant"), "-C", plan, "--port", "0",
                    "--speed", "1e6", "--minutes", "0.1", "--bias",
                    str(bias if kind == "perfect" else 0), "--state-at", str(START),
                    "--state-out", state], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(build, "bin", "vantra"), "--exact", "-C", plan, "--state",
                    "state.txt"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(build, "bin", "vantra-plant"), "-C", plant, "--port", "0",
                    "--speed", "1e6", "--minutes", str(MINUTES + 1), "--bias", str(bias),
                    "--noise", "0", "--schedule", os.path.join(plan, "vantra.dat")],
                   check=True, stdout=subprocess.DEVNULL)
    return mean_deviation(plant)


def run(build, scenario, kind, control=None):
    with tempfile.TemporaryDirectory() as work:
        if kind in ("perfect", "nominal"):
            return open_loop(build, scenario, work, kind)
        return closed(build, scenario, work, kind, control)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("scenarios", nargs="*")
    parser.add_argument("--only", default=",".join(KINDS))
    parser.add_argument("--control", help="another vantra-control to run")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    for s in SCENARIOS:
        if args.scenarios and s[0] not in args.scenarios:
            continue
        for kind in args.only.split(","):
            print(f"{s[0]} {kind}: {run(build, s, kind, args.control):.2f} degC", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
