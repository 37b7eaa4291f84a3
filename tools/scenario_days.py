"""The scenario library: days for vantra-control against vantra-plant, each
described as data, and what a runner needs to lay one out.

A day: when it starts and how many plant minutes it runs; the plant's model
(factors on lines of the bundled pv.txt, 0-based); the plant's sun (a clear
sky with shadows: minute after the start, minutes, depth, ramp minutes; or
broken clouds drawn from a seed); the controller's forecast (the clear sky
times a share); the faults (an irradiance bias the sensors do not see, the
PLC gone, a NaN outlet, the outlet's and the irradiance sensor's noise).
The first four are the days of tests/control/days, kept as those files.
"""
import math
import os
import random

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DAYS_DIR = os.path.join(ROOT, "tests", "control", "days")
BUNDLED = os.path.join(ROOT, "examples", "passing-clouds")

HOUR = 3600.0
HORIZON = 3 * HOUR

# The clear sky of the generated days: no sun before 07:20 or after 18:40,
# 920 W/m2 at 12:30 (about the bundled day's around noon).
SUNRISE, SUNSET, PEAK = 7 * HOUR + 1200.0, 18 * HOUR + 2400.0, 920.0


def clear_sun(t):
    if not SUNRISE < t < SUNSET:
        return 0.0
    return PEAK * math.sin(math.pi * (t - SUNRISE) / (SUNSET - SUNRISE)) ** 0.5


def ambient(t):
    return 18.0 + 10.0 * max(0.0, math.sin(math.pi * (t - 6 * HOUR) / (15 * HOUR)))


def inlet(t):
    return 150.0 + 4.0 * max(0.0, math.sin(math.pi * (t - 7 * HOUR) / (12 * HOUR)))


def broken_clouds(seed, first, last, depth=(0.4, 0.7), minutes=(1.0, 3.0), every=(3.0, 6.0),
                  ramp=0.5):
    """Shadows from minute `first` to `last`: each `minutes` long and
    `depth` deep, one starting every `every` minutes (uniform draws)."""
    r = random.Random(seed)
    shadows, m = [], first
    while m < last:
        shadows.append((round(m, 2), round(r.uniform(*minutes), 2), round(r.uniform(*depth), 3),
                        ramp))
        m += r.uniform(*every)
    return shadows


def day(name, what, start=11 * HOUR, minutes=60, model=None, shadows=(), forecast_share=1.0,
        bias=0.0, drop=None, nan=None, sun_noise=0.0, speed=20, mask=False, table=None,
        fine=None):
    """One day as data. `table`: the folders of tests/control/days that hold
    its plant's pv.txt and extinp.txt (the first days); `fine`: the span, s,
    where the tables have a row every 30 s instead of 60 (a long day's clouds
    within the 1030 rows of a table); `mask`: the measure only on the minutes
    perfect knowledge holds 220 +- 2 degC (a day whose sun does not always
    allow it)."""
    return dict(name=name, what=what, start=start, minutes=minutes, model=model or {},
                shadows=list(shadows), forecast_share=forecast_share, bias=bias, drop=drop,
                nan=nan, sun_noise=sun_noise, speed=speed, mask=mask, table=table, fine=fine)


DAYS = [
    day("loss10", "forecast right, heat loss +10 %, bias −100", bias=-100, drop=(30, 120),
        nan=(40, 120), table=("loss10", "clear")),
    day("transfer", "forecast right, heat transfer a third lower, bias +50", bias=50,
        drop=(30, 120), nan=(40, 120), table=("transfer", "clear")),
    day("mixed", "forecast right, optics −5 %, heat loss +15 %, heat transfer −10 %",
        drop=(30, 120), nan=(40, 120), table=("mixed", "clear")),
    day("cloud", "three clouds the forecast does not have, an outage as the big one ends, "
        "bias −100", bias=-100, drop=(35, 150), nan=(52, 90), table=(None, "cloud")),
    day("afternoon", "a forecast 10 % too sunny all afternoon, heat transfer a third lower",
        start=14 * HOUR, model={6: 0.92}, forecast_share=1.10, bias=30),
    day("haze", "haze: 20 % less sun for 30 minutes, heat loss +8 %, bias −60",
        model={4: 1.08, 5: 1.08}, shadows=[(18, 30, 0.2, 2)], bias=-60),
    day("big-cloud", "a 7-minute 60 % cloud and two smaller, optics −4 %, heat loss +8 %, "
        "the PLC gone 3 minutes as the big cloud ends",
        model={0: 0.96, 4: 1.08, 5: 1.08}, shadows=[(14, 2, 0.25, 1), (26, 7, 0.6, 1),
                                                   (47, 3, 0.35, 1)],
        bias=-80, drop=(33, 180)),
    day("broken", "broken clouds: 40–70 % shadows of 1–3 minutes every 3–6 minutes, "
        "heat loss +8 %", model={4: 1.08, 5: 1.08}, shadows=broken_clouds(23, 15, 58),
        bias=-40),
    day("whole-day", "07:00–19:00, broken clouds 11:00–13:00, the PLC gone 3 minutes among "
        "them, heat loss +8 %", start=7 * HOUR, minutes=720,
        model={4: 1.08, 5: 1.08}, shadows=broken_clouds(5, 240, 360), bias=-40,
        drop=(310, 180), speed=60, mask=True, fine=(10 * HOUR + 3300, 13 * HOUR + 300)),
    day("bound", "too much sun: optics +8 %, mirrors 100 W/m2 cleaner than the sensors say, "
        "the flow at its upper bound, a 5-minute 40 % cloud", start=12 * HOUR, model={0: 1.08},
        shadows=[(30, 5, 0.4, 1)], bias=100),
    day("noisy", "the irradiance sensor noisy by 60 W/m2 a sample, heat loss +10 %, bias −50",
        model={4: 1.10, 5: 1.10}, bias=-50, sun_noise=60),
    day("noisy-cloud", "the irradiance sensor noisy by 70 W/m2 a sample, a 5-minute 50 % "
        "cloud, optics −4 %", model={0: 0.96}, shadows=[(30, 5, 0.5, 1)], sun_noise=70),
    day("cold", "a cold start before sunrise without memory, 07:00 for two hours",
        start=7 * HOUR, minutes=120, speed=40, mask=True, model={4: 1.05, 5: 1.05}),
]


def cover(d, t):
    """The share of the clear sky the plant sees at `t`."""
    m, f = (t - d["start"]) / 60.0, 1.0
    for s, length, depth, ramp in d["shadows"]:
        if s - ramp <= m < s:
            f -= depth * (m - (s - ramp)) / ramp
        elif s <= m < s + length:
            f -= depth
        elif s + length <= m < s + length + ramp:
            f -= depth * (s + length + ramp - m) / ramp
    return max(f, 0.0)


def times(d):
    """The tables' times: every 15 s over the run and the horizon after it,
    or for a long day every 60 s (30 s within `fine`)."""
    end = d["start"] + 60.0 * d["minutes"] + HORIZON
    if d["fine"] is None:
        n = int(round((end - d["start"]) / 15.0))
        return [d["start"] + 15.0 * k for k in range(n + 1)]
    out, t = [], d["start"]
    a, b = d["fine"]
    # A long day's horizon after sunset is dark: two hours of it are enough.
    end = min(end, SUNSET + 2 * HOUR + 1200.0)
    while t <= end:
        out.append(t)
        t += 30.0 if a <= t < b else 60.0
    return out


def table_text(rows):
    return "".join(f"{t:.1f} {s:.2f} {a:.2f} {i:.2f}\n" for t, s, a, i in rows)


def plant_rows(d):
    return [(t, clear_sun(t) * cover(d, t), ambient(t), inlet(t)) for t in times(d)]


def forecast_rows(d):
    return [(t, clear_sun(t) * d["forecast_share"], ambient(t), inlet(t)) for t in times(d)]


def model_text(factors):
    pv = [float(l) for l in open(os.path.join(BUNDLED, "pv.txt")) if l.strip()]
    return "".join(f"{v * factors.get(i, 1.0):.10g}\n" for i, v in enumerate(pv))


def write_plant(d, folder):
    """The plant's pv.txt and extinp.txt into `folder`."""
    if d["table"]:
        model, ext = d["table"]
        pv = os.path.join(DAYS_DIR, model, "pv.txt") if model else os.path.join(BUNDLED, "pv.txt")
        text = open(pv).read()
        table = open(os.path.join(DAYS_DIR, ext, "extinp.txt")).read()
    else:
        text, table = model_text(d["model"]), table_text(plant_rows(d))
    with open(os.path.join(folder, "pv.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(folder, "extinp.txt"), "w") as f:
        f.write(table)


def write_controller(d, folder):
    """The controller's pv.txt (the bundled one) and forecast into `folder`."""
    if d["table"]:
        table = open(os.path.join(DAYS_DIR, "clear", "extinp.txt")).read()
    else:
        table = table_text(forecast_rows(d))
    with open(os.path.join(BUNDLED, "pv.txt")) as src, \
            open(os.path.join(folder, "pv.txt"), "w") as f:
        f.write(src.read())
    with open(os.path.join(folder, "extinp.txt"), "w") as f:
        f.write(table)


def by_name(name):
    return next(d for d in DAYS if d["name"] == name)
