"""vantra.cost(..., gradient=True) from Python against the same call in C++.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/python_cost.py \
        build/bench/bench/vantra_bench [rounds]

Takes turns: one round of the C++ benchmark (BM_ExactCost/gradient:1, the
kept CostGradient on the bundled example's start schedule), then one of
Python's timeit on the same call through the package, so that a disturbance
of the shared machine hits both alike. Prints the medians over the rounds
and their ratio.
"""

import json
import statistics
import subprocess
import sys
import timeit
from pathlib import Path

import numpy as np

import vantra

bench = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 15
p, ext = vantra.read_day(Path(__file__).resolve().parents[1] / "examples" / "passing-clouds")
u = np.full(180, 0.004)
vantra.cost(u, p, ext, gradient=True)  # the kept evaluator in place, as C++ has it

cpp, py = [], []
for _ in range(rounds):
    out = subprocess.run([bench, "--benchmark_filter=BM_ExactCost/gradient:1$",
                          "--benchmark_format=json", "--benchmark_min_time=0.3"],
                         capture_output=True, text=True, check=True).stdout
    cpp.append(json.loads(out)["benchmarks"][0]["real_time"])  # ms
    calls = 300
    py.append(timeit.timeit(lambda: vantra.cost(u, p, ext, gradient=True), number=calls) / calls
              * 1e3)
c, q = statistics.median(cpp), statistics.median(py)
print(f"C++ {c:.3f} ms (fastest {min(cpp):.3f}), Python {q:.3f} ms (fastest {min(py):.3f}), "
      f"Python/C++ {q / c:.3f}")
