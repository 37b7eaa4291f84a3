#!/usr/bin/python3
"""Draw a vantra-control run against vantra-plant: the loop's true outlet
(vantra-plant's trace) and the controller's estimate of it, the setpoints
written and the flow applied, and the estimated irradiance bias.

    tools/plot_control.py PLANT_DIR CONTROL_DIR OUT.png [--bias W] [--settle MIN]

PLANT_DIR holds vantra-plant's plant-trace.txt, CONTROL_DIR the
controller's control.log. --bias draws the plant's true bias for comparison;
--settle (default 15) is the minute from which the title's mean |outlet -
220| counts.
"""
import argparse
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def read_trace(path):
    rows = []
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            t, outlet, flow, _ = line.split()[:4]
            rows.append((float(t), float(outlet), float(flow)))
    return rows


def read_control_log(path):
    rows = []
    with open(path) as f:
        for line in f:
            v = line.split()
            if len(v) < 10:
                continue
            setpoint = math.nan if v[1] == "none" else float(v[1])
            rows.append((float(v[0]), setpoint, float(v[2]), float(v[3]), v[9]))
    return rows


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("plant_dir")
    p.add_argument("control_dir")
    p.add_argument("png")
    p.add_argument("--bias", type=float, default=None)
    p.add_argument("--settle", type=float, default=15.0)
    a = p.parse_args()
    trace = read_trace(f"{a.plant_dir}/plant-trace.txt")
    log = read_control_log(f"{a.control_dir}/control.log")
    t0 = trace[0][0]
    minutes = [(r[0] - t0) / 60 for r in trace]
    settled = [abs(r[1] - 220) for r, m in zip(trace, minutes) if a.settle <= m <= 60]
    mean = sum(settled) / len(settled) if settled else math.nan
    lm = [(r[0] - t0) / 60 for r in log]

    fig, ax = plt.subplots(3, 1, figsize=(8, 8), sharex=True)
    ax[0].plot(minutes, [r[1] for r in trace], label="outlet (plant, true)")
    ax[0].plot(lm, [r[2] for r in log], ".", label="outlet estimated at each period")
    ax[0].axhline(220, color="gray", lw=0.8, ls="--")
    ax[0].set_ylabel("°C")
    ax[0].legend(loc="upper right")
    ax[0].set_title(f"vantra-control against vantra-plant: mean |outlet − 220| "
                    f"from minute {a.settle:g}: {mean:.2f} °C")
    ax[1].step(lm, [r[1] for r in log], where="post", label="setpoint written")
    ax[1].plot(minutes, [r[2] for r in trace], label="flow applied (plant)")
    ax[1].set_ylabel("m³/s")
    ax[1].legend(loc="upper right")
    ax[2].plot(lm, [r[3] for r in log], ".-", label="irradiance bias estimated")
    if a.bias is not None:
        ax[2].axhline(a.bias, color="gray", lw=0.8, ls="--", label="the plant's")
    ax[2].set_ylabel("W/m²")
    ax[2].set_xlabel("plant minutes")
    ax[2].legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(a.png, dpi=90)


if __name__ == "__main__":
    main()
