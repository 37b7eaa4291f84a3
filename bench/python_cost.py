"""vantra.cost(..., gradient=True) from Python against the same call in C++.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/python_cost.py \
        build/bench/bench/vantra_bench [rounds]

Takes turns: one round of the C++ benchmark (BM_ExactCost/gradient:1, the
kept CostGradient on the bundled example's start schedule), then one of
Python's timeit on the same call through the package, so that a disturbance
of the shared machine hits both alike. Prints the medians over the rounds
and their ratio, of the wall time and of the CPU time of the calling thread
(the steadier figure when other work shares the cores).
"""

import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import vantra

bench = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 15
p, ext = vantra.read_day(Path(__file__).resolve().parents[1] / "examples" / "passing-clouds")
u = np.full(180, 0.004)
vantra.cost(u, p, ext, gradient=True)  # the kept evaluator in place, as C++ has it

def python_round(calls=300):
    """Wall and CPU milliseconds per call."""
    wall, cpu = time.perf_counter(), time.thread_time()
    for _ in range(calls):
        vantra.cost(u, p, ext, gradient=True)
    return ((time.perf_counter() - wall) / calls * 1e3, (time.thread_time() - cpu) / calls * 1e3)


cpp, py = [], []
for _ in range(rounds):
    out = subprocess.run([bench, "--benchmark_filter=BM_ExactCost/gradient:1$",
                          "--benchmark_format=json", "--benchmark_min_time=0.3"],
                         capture_output=True, text=True, check=True).stdout
    b = json.loads(out)["benchmarks"][0]
    cpp.append((b["real_time"], b["cpu_time"]))  # ms
    py.append(python_round())
for i, what in enumerate(["wall", "cpu"]):
    c, q = statistics.median(x[i] for x in cpp), statistics.median(x[i] for x in py)
    print(f"{what}: C++ {c:.3f} ms (fastest {min(x[i] for x in cpp):.3f}), Python {q:.3f} ms "
          f"(fastest {min(x[i] for x in py):.3f}), Python/C++ {q / c:.3f}")
