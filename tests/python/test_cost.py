"""cost, its gradient and simulate against the program and its numbers."""

import subprocess

import numpy as np
import pytest
import scipy.optimize

import vantra
from conftest import EXAMPLE, GOLDEN, e_field

RAMP = 0.002 + 0.01 * (np.arange(180) / 179) ** 2
RAMP[[6, 99]] = [0.0005, 0.015]  # outside the optimizer's bounds, evaluated as given


def test_start_schedule_costs_the_programs_iteration_0(day):
    first = next(line for line in (GOLDEN / "console.txt").read_text().splitlines()
                 if line.split()[:1] == ["0"])
    assert e_field(vantra.cost(day.u0, day.p, day.ext)) == first.split()[1]


@pytest.mark.parametrize("u", [np.full(180, 0.004), RAMP], ids=["start", "ramp"])
def test_simulate_and_cost_are_the_programs_simulation(day, model_probe, u):
    done = subprocess.run([model_probe, "cost", str(EXAMPLE)], capture_output=True, text=True,
                          check=True, input=" ".join(f"{v:.17g}" for v in u))
    lines = done.stdout.splitlines()
    J_ref = float(lines[0].split()[1])
    X_ref = np.array([line.split() for line in lines[1:]], dtype=float)
    times, X = vantra.simulate(u.tolist(), day.p, day.ext)
    J, g = vantra.cost(u, day.p, day.ext, gradient=True)
    assert J == J_ref and vantra.cost(u, day.p, day.ext) == J_ref
    assert np.array_equal(X, X_ref)
    assert np.array_equal(times, day.ext[0, 0] + 60.0 * np.arange(181))
    assert g.shape == (180,) and np.all(np.isfinite(g))


def test_a_state_of_148_is_the_default_start(day):
    J = vantra.cost(RAMP, day.p, day.ext)
    assert vantra.cost(RAMP, day.p, day.ext, state=[148.0] * 32) == J
    assert vantra.cost(RAMP, day.p, day.ext, state=[148.0] * 32 + [0, 0, 0]) == J
    warm = vantra.cost(RAMP, day.p, day.ext, state=[200.0] * 32 + [50, 0, 0])
    _, X = vantra.simulate(RAMP, day.p, day.ext, state=[200.0] * 32)
    assert warm != J and np.all(X[0] == 200.0)


@pytest.mark.parametrize("u", [np.full(180, 0.004), RAMP], ids=["start", "ramp"])
def test_gradient_against_central_differences(day, u):
    J, g = vantra.cost(u, day.p, day.ext, gradient=True)
    h = 1e-7
    for k in [0, 1, 44, 89, 99, 134, 178, 179]:
        up, um = u.copy(), u.copy()
        up[k] += h
        um[k] -= h
        fd = (vantra.cost(up, day.p, day.ext) - vantra.cost(um, day.p, day.ext)) / (2 * h)
        assert abs(fd - g[k]) <= 1e-6 * abs(g[k]) + 1e-9 * np.max(np.abs(g)), k


def test_scipy_lbfgsb_reaches_the_exact_modes_cost(day):
    exact = vantra.optimize(day.p, day.ext, method="exact")
    J0 = vantra.cost(day.u0, day.p, day.ext)
    lo, span = vantra.LOWER_FLOW, vantra.UPPER_FLOW - vantra.LOWER_FLOW

    def scaled(s):  # flows mapped onto [0, 1], the cost onto order 1
        J, g = vantra.cost(lo + span * s, day.p, day.ext, gradient=True)
        return J / J0, g * (span / J0)

    s0 = (day.u0 - lo) / span
    found = scipy.optimize.minimize(scaled, s0, jac=True, method="L-BFGS-B",
                                    bounds=[(0, 1)] * 180,
                                    options={"maxiter": 1000, "ftol": 1e-12, "gtol": 1e-9})
    assert found.fun * J0 == pytest.approx(exact.cost, rel=1e-5)
