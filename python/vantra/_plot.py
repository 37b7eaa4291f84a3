"""The figure of tools/plot_vantra.m, drawn with matplotlib."""

from __future__ import annotations

import math

import numpy as np

_COLOURS = ["b", "r", (0.0, 0.6, 0.0), "m", "c", "k"]


def _label(name, run):
    if len(run.history) == 0 and math.isnan(run.cost):
        return f"{name} (no time.dat)"
    return f"{name}: final cost {run.cost:.6g}"


def draw(runs, file, labels):
    if not runs:
        raise ValueError("runs: at least one run required")
    if len(runs) > len(_COLOURS):
        raise ValueError(f"runs: {len(runs)} runs; at most {len(_COLOURS)} in one figure")
    labels = [r.name for r in runs] if labels is None else list(labels)
    if len(labels) != len(runs):
        raise ValueError(f"labels: {len(labels)} labels for {len(runs)} runs")
    if file is None:
        import matplotlib.pyplot as plt

        fig = plt.figure(figsize=(8, 9))
    else:
        # No pyplot: no display needed, and the caller's backend stays as it is.
        from matplotlib.figure import Figure

        fig = Figure(figsize=(8, 9))
    many = len(runs) > 1
    flow_colours = _COLOURS if many else ["b"]
    outlet_colours = _COLOURS if many else ["r"]
    flow_ax, outlet_ax, cost_ax = fig.subplots(3, 1)

    hours = runs[0].times[[0, -1]] / 3600
    for k, run in enumerate(runs):
        flow_ax.step(run.times / 3600, np.append(run.schedule, run.schedule[-1]), where="post",
                     color=flow_colours[k])
    for bound in (0.002, 0.012):
        flow_ax.plot(hours, [bound, bound], "k--")
    flow_ax.set_ylim(0, 0.014)
    flow_ax.set_ylabel("flow (m$^3$/s)")
    flow_ax.set_title("Flow schedules and bounds" if many else "Flow schedule and bounds")

    for k, run in enumerate(runs):
        outlet_ax.plot(run.times / 3600, run.temperatures[:, 31], color=outlet_colours[k],
                       label=_label(labels[k], run))
    outlet_ax.plot(hours, [220, 220], "k--")
    outlet_ax.set_ylabel("outlet (°C)")
    outlet_ax.set_xlabel("time of day (h)")
    if many:
        # Below the set-point, after the warm-up: the free corner.
        outlet_ax.legend(loc="lower right")
        outlet_ax.set_title("Outlet temperatures and set-point")
    else:
        outlet_ax.set_title("Outlet temperature and set-point")

    if all(len(run.history) == 0 for run in runs):
        cost_ax.text(0.5, 0.5, "no time.dat", ha="center")
        cost_ax.set_axis_off()
    else:
        for k, run in enumerate(runs):
            if len(run.history):
                cost_ax.semilogy(np.arange(1, len(run.history) + 1), run.history, ".-",
                                 color=flow_colours[k])
        cost_ax.set_xlabel("iteration")
        cost_ax.set_ylabel("cost after the iteration")
    fig.tight_layout()
    if file is not None:
        fig.savefig(file, dpi=100)
    return fig
