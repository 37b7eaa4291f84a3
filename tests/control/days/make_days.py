#!/usr/bin/python3
"""Writes the scenario days of the plant tests and the guide's table.

clear/extinp.txt: the bundled day's sun without its clouds (a quadratic
through its clear rows), its ambient and inlet, every 15 s from 11:00 for
4 hours (an hour run and the 3-hour horizon after it). cloud/extinp.txt:
the same with three clouds the forecast does not have: 20 % for 3 minutes
from minute 18, 60 % for 7 minutes from minute 28, 30 % for 2 minutes from
minute 48, each with a minute's ramp either side. The pv.txt files: the
bundled model with heat loss (lines 5, 6) +10 %; the heat-transfer
polynomial's constant (line 7) 8 % lower; optics (line 1) -5 %, heat loss
+15 % and line 7 -10 %.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
BUNDLED = os.path.join(HERE, "..", "..", "..", "examples", "passing-clouds")
START = 39600.0
CLOUDS = [(18, 3, 0.2), (28, 7, 0.6), (48, 2, 0.3)]  # minute, minutes, depth
MODELS = {"loss10": {4: 1.10, 5: 1.10}, "transfer": {6: 0.92},
          "mixed": {0: 0.95, 4: 1.15, 5: 1.15, 6: 0.90}}


def solve3(a, b):
    m = [row[:] + [v] for row, v in zip(a, b)]
    for i in range(3):
        m[i] = [v / m[i][i] for v in m[i]]
        for k in range(3):
            if k != i:
                f = m[k][i]
                m[k] = [vk - f * vi for vk, vi in zip(m[k], m[i])]
    return [row[3] for row in m]


def cover(t):
    m, f = (t - START) / 60.0, 1.0
    for s, d, depth in CLOUDS:
        if s - 1 <= m < s:
            f -= depth * (m - (s - 1))
        elif s <= m < s + d:
            f -= depth
        elif s + d <= m < s + d + 1:
            f -= depth * (s + d + 1 - m)
    return f


def main():
    rows = [list(map(float, l.split())) for l in open(os.path.join(BUNDLED, "extinp.txt"))]
    clear = [r for r in rows if r[1] >= 870.0]
    xs = [(r[0] - 45000.0) / 3600.0 for r in clear]
    a = [[sum(x ** (i + j) for x in xs) for j in range(3)] for i in range(3)]
    b = [sum(r[1] * x ** i for x, r in zip(xs, clear)) for i in range(3)]
    c = solve3(a, b)

    def column(t, k):
        for p, q in zip(rows, rows[1:]):
            if p[0] <= t <= q[0]:
                return p[k] + (t - p[0]) / (q[0] - p[0]) * (q[k] - p[k])
        return rows[-1][k]

    days = {"clear": lambda t: 1.0, "cloud": cover}
    for name, f in days.items():
        os.makedirs(os.path.join(HERE, name), exist_ok=True)
        with open(os.path.join(HERE, name, "extinp.txt"), "w") as out:
            for k in range(4 * 240 + 1):
                t = START + 15.0 * k
                x = (t - 45000.0) / 3600.0
                sun = c[0] + c[1] * x + c[2] * x * x
                out.write(f"{t:.1f} {sun * f(t):.2f} {column(t, 2):.2f} {column(t, 3):.2f}\n")
    pv = [float(l) for l in open(os.path.join(BUNDLED, "pv.txt")) if l.strip()]
    for name, factors in MODELS.items():
        os.makedirs(os.path.join(HERE, name), exist_ok=True)
        with open(os.path.join(HERE, name, "pv.txt"), "w") as out:
            for i, v in enumerate(pv):
                out.write(f"{v * factors.get(i, 1.0):.10g}\n")


if __name__ == "__main__":
    main()
